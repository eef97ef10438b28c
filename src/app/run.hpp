#pragma once
// The desktop program's start: the configuration, the single-instance guard (a second start hands over),
// the log, the window toolkit, the application and its event loop.

#include <cstddef>

#include "app/test_hooks.hpp"

namespace zul::app {

// Stack size of the thread that builds the configuration.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
// Exit code when the configuration or the shell cannot be built.
inline constexpr int BUILD_FAILURE_EXIT = 101;
// The log file in the log folder (program_places).
inline constexpr const char* LOG_FILE_NAME = "Zulvane.log";

// Builds the configuration, takes the single-instance guard (a second start hands over and ends with 0),
// starts logging, builds the shell and runs the event loop; never returns.  `hooks` is null in `zul`.
[[noreturn]] void run(int argc, const char* const* argv, const TestHookHandler* hooks);

}  // namespace zul::app
