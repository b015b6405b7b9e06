#pragma once
// The program's one way out once the event loop has ended. Worker threads of
// the program run detached (tracker, focus monitor, tray refresh) and may
// still be asleep; returning from main would run static destructors under
// them. So the end flushes the standard streams and calls quick_exit, which
// runs no static destructors. With a restart requested, the program is
// executed anew in place of this process with the same arguments.
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

[[noreturn]] void end_process(int status, const std::optional<std::vector<std::string>>& restart_args = std::nullopt);

}  // namespace kelvara
