#pragma once
// The environment the desktop program gives itself and its web view's
// processes, for a small footprint. Set at the start, before GTK opens the
// display and before any thread runs; a variable the user has set (to any
// value) is left as the user set it. Programs the desktop program starts for
// the user get the user's environment (shell/own_environment.h).
//
// The web view draws without hardware acceleration (main_window.h), so:
// - WebKit's DMA-BUF renderer brings nothing but its cost:
//   WEBKIT_DISABLE_DMABUF_RENDERER=1.
// - With that renderer off, this process needs no OpenGL at all, yet GTK
//   opens GLX on the display and WebKit opens EGL to find the GPU's render
//   node for the web process, and either loads the OpenGL driver (with Mesa,
//   libLLVM too: about 10 MB of this process). GDK_GL=disable keeps GTK from
//   it; WEBKIT_WEB_RENDER_DEVICE_FILE names the render node from /dev/dri
//   instead (the first one), so that WebKit need not ask EGL. Without a
//   render node it names /dev/null: no device can be opened there, and the
//   web process goes on without one, as it does when EGL finds none. When
//   the user turns the DMA-BUF renderer on, neither is set (that renderer
//   draws through OpenGL here).
// - The page's script runs in JavaScriptCore's interpreter, without its JIT
//   compilers: JSC_useJIT=0 (about 7 MB over this process and the web
//   process; the page's script is small, and its start is no slower).
// - The page's heap is small: one marking thread is enough for its garbage
//   collections (JSC_numberOfGCMarkers=1), where by default every one wakes
//   a helper thread per core. For a heap this small, marking beside the
//   running script and sweeping in slices afterwards save no pause worth
//   having and cost wake-ups: each collection hands over to the collector
//   thread and back, and the sweeper comes back on timers of its own. With
//   both off (JSC_useConcurrentGC=0, JSC_sweepSynchronously=1) a collection
//   runs at once on the page's thread; the shown page's idle cost fell by
//   about a seventh in side-by-side runs.
// - WebKit's own allocator keeps a thread that wakes ten times a second to
//   hand memory back for as long as anything was allocated in the last ten
//   seconds, which the page's poll every 2 s always has: about half of the
//   web process's CPU time while the window is shown. The system allocator
//   (Malloc=1) has no such thread, and takes about 2 MB less. It gives up
//   WebKit's type-isolated heaps, a defence against script that exploits the
//   engine; the view runs no script but the program's own page (its policy
//   allows only the page's own hashed scripts, its navigation rules refuse
//   every other origin) and no JIT.
// Measured and left as they are: turning the accessibility bridge off
// (NO_AT_BRIDGE), fewer malloc arenas and JavaScriptCore's heap sizes saved
// no memory to speak of, and the bridge keeps the program usable with a
// screen reader.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

struct EnvironmentSetting {
    std::string name;
    std::string value;
    bool operator==(const EnvironmentSetting&) const = default;
};

// What to set, given the process's environment as it is (`current`) and the
// machine's render nodes (render_nodes()).
std::vector<EnvironmentSetting> desktop_environment(
    const std::function<std::optional<std::string>(const char*)>& current, const std::vector<std::string>& render_nodes);

// The DRM render nodes in `dri` ("renderD128" …) as full paths, lowest number first.
std::vector<std::string> render_nodes(const std::filesystem::path& dri = "/dev/dri");

}  // namespace kelvara
