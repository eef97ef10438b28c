#pragma once
// The way from a close or an exit request to the end of the process, without the window toolkit: the
// close decision of the program, the one exit handler, then the process's end.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/shell_hooks.hpp"

namespace zul::app {

class ExitPath {
  public:
    // start: runs a function away from the caller (the program: on a thread of its own, so that the
    // window goes on being served while the exit handler waits and relocks; callable from any thread,
    // never waits); exit_handler: the program's exit handler; terminate: ends the process with the code
    // (flushes the log first; never returns in the program).
    ExitPath(std::function<void(std::function<void()>)> start, std::function<void()> exit_handler,
             std::function<void(int)> terminate, std::function<CloseAction()> close_decision);

    // Any thread: asks for the exit with `code`; the first request hands the exit handler and then
    // terminate(code) to `start`; later requests change nothing.
    void request(int code);

    // Any thread that must not go on (the display connection is gone): runs the exit handler on this
    // thread and then terminate(code), unless the handler already runs elsewhere, in which case it waits
    // until that run is over and then calls terminate(code) (in the program the other run has ended the
    // process by then).  A request handed to `start` that has not begun yet is run here instead.
    void end_now(int code);

    // Main thread: the user asked to close the window; true when it may close.
    bool close_requested();

    // Main thread: the last window is gone; the shell then asks for the exit (code 0).
    void last_window_closed();

  private:
    enum State : int { Idle, Requested, Running, Done };
    // Runs the handler when this caller is the one that moves the state to Running; false otherwise.
    bool run_once();

    std::function<void(std::function<void()>)> m_start;
    std::function<void()> m_exit_handler;
    std::function<void(int)> m_terminate;
    std::function<CloseAction()> m_close_decision;
    std::atomic<int> m_state{Idle};
    std::mutex m_mutex;
    std::condition_variable m_done;
};

}  // namespace zul::app
