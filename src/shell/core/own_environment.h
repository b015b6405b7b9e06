#pragma once
// Variables the program sets in its own environment for the libraries it
// uses, and the environment that the programs it starts get.
//
// Some libraries take settings from the environment only (GTK's use of
// OpenGL; WebKit's renderer and the JavaScript engine of the web view's
// processes, which inherit the environment). The program sets those once, at
// its start, before any other thread runs: the rest of the program reads its
// environment from any thread and relies on it never changing. The programs
// it starts for the user (the browser, the file manager) are the user's, not
// its own: they get the environment as it was before those changes.
#include <string>
#include <vector>

namespace kelvara {

// Sets `name` to `value` in the process's environment and remembers what it
// was before the first change. Only while no other thread runs.
void set_own_environment_variable(const std::string& name, const std::string& value);

// The process's environment as "NAME=value" entries, with every variable that
// set_own_environment_variable changed as it was before: its old value, or
// left out when it had none.
std::vector<std::string> environment_for_started_programs();

}  // namespace kelvara
