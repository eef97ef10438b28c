#pragma once
// The way from a close or an exit request to the end of the process, without the window toolkit: the
// close decision of the program, the one exit handler run on the main loop, then the process's end.

#include <atomic>
#include <functional>

#include "app/handlers.hpp"

namespace zul::app {

class ExitPath {
  public:
    // post: runs a function on the main loop (callable from any thread, never waits);
    // exit_handler: the program's exit handler; terminate: ends the process with the code (flushes the
    // log first; never returns in the program).
    ExitPath(std::function<void(std::function<void()>)> post, std::function<void()> exit_handler,
             std::function<void(int)> terminate, std::function<CloseAction()> close_decision);

    // Any thread: asks for the exit with `code`; the first request runs the exit handler on the main loop
    // and then terminate(code); later requests change nothing.
    void request(int code);

    // Main thread: the user asked to close the window; true when it may close.
    bool close_requested();

    // Main thread: the last window is gone; the shell then asks for the exit (code 0).
    void last_window_closed();

  private:
    std::function<void(std::function<void()>)> m_post;
    std::function<void()> m_exit_handler;
    std::function<void(int)> m_terminate;
    std::function<CloseAction()> m_close_decision;
    std::atomic<bool> m_requested{false};
};

}  // namespace zul::app
