#pragma once
// The desktop application: the window "main" with its web view over GTK and WebKitGTK, the page bridge,
// the event delivery, the single-instance hand-over and the exit path.

#include <cstddef>

#include "app/test_hooks.hpp"

namespace zul::app {

// Stack size of the thread that builds the configuration.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
// Exit code when the configuration or the shell cannot be built.
inline constexpr int BUILD_FAILURE_EXIT = 101;
// The log file in the log folder (program_places).
inline constexpr const char* LOG_FILE_NAME = "Zulvane.log";
// Logged once when the window opens on a Wayland display: what the compositor, not the program, decides
// there.
inline constexpr const char* WAYLAND_LIMITS =
    "Running under Wayland: the window's icon is the desktop entry's (com.zul.app), not the program's own; "
    "the compositor places the window and decides whether it takes the focus when the program asks for it "
    "(after the folder picker, on a second start); the backdrop is a translucent tint with no blur";

// Builds the configuration, takes the single-instance guard (a second start hands over and ends with 0),
// starts logging, builds the shell and runs the event loop; never returns.  `hooks` is null in `zul`.
[[noreturn]] void run(int argc, const char* const* argv, const TestHookHandler* hooks);

}  // namespace zul::app
