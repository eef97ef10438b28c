#pragma once
// SIGTERM, SIGINT and SIGHUP as exit requests: a logout, `kill` or Ctrl+C then relocks like Quit does,
// instead of ending the process with folders unlocked.

#include <functional>

namespace zul::app::toolkit {

// The program's first step: from now on each of the three signals is only noted (and no longer blocked,
// should the starting process have inherited them blocked), so one that comes while the program starts
// does not end it by the default action; install_exit_signals then turns a noted signal into an exit
// request.  Call once, on the main thread, before any other thread starts.
void catch_early_exit_signals();

// From now on each of the three signals runs `request_exit` on the GLib main loop (the default main
// context), never inside the signal handler; a second signal while the exit runs asks again, which the
// exit handler treats as the same exit.  A signal noted since catch_early_exit_signals asks at once (on
// the loop, before anything posted after this call).  Call once, on the main thread, before the loop runs.
void install_exit_signals(std::function<void()> request_exit);

}  // namespace zul::app::toolkit
