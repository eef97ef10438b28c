#pragma once
// SIGTERM, SIGINT and SIGHUP as exit requests: a logout, `kill` or Ctrl+C then relocks like Quit does,
// instead of ending the process with folders unlocked.

#include <functional>

namespace zul::app::toolkit {

// From now on each of the three signals runs `request_exit` on the GLib main loop (the default main
// context), never inside the signal handler; a second signal while the exit runs asks again, which the
// exit handler treats as the same exit.  Call once, on the main thread, before the loop runs.
void install_exit_signals(std::function<void()> request_exit);

}  // namespace zul::app::toolkit
