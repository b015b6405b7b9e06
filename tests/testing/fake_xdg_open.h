#pragma once
// A stand-in for xdg-open, so that tests of the opener see what it was asked
// to open without a browser or file manager starting.
#include <filesystem>
#include <string>

namespace kelvara::testing {

// Writes the stand-in into `dir` and returns its path. Each run writes the
// arguments it got, one per line, to the path with ".out" added (whole, then
// renamed into place).
std::filesystem::path fake_xdg_open(const std::filesystem::path& dir);

// What the stand-in at `script` wrote, once it has run (5 seconds at the most;
// "" when it has not), taken away so that its next run can be told apart.
std::string fake_xdg_open_run(const std::filesystem::path& script);

}  // namespace kelvara::testing
