/*
 * Lets one caller run the exit handler however many threads ask, by moving an atomic state from
 * Idle, perhaps through Requested, to Running and then Done.
 */
#include "app/exit_path.hpp"

namespace zul::app {

ExitPath::ExitPath(std::function<void(std::function<void()>)> start, std::function<void()> exit_handler,
                   std::function<void(int)> terminate, std::function<CloseAction()> close_decision)
    : m_start(std::move(start)),
      m_exit_handler(std::move(exit_handler)),
      m_terminate(std::move(terminate)),
      m_close_decision(std::move(close_decision)) {}

bool ExitPath::run_once() {
    int expected = Requested;
    // A run may start from Requested or straight from Idle; Running and Done match neither, so a
    // late caller gets false.
    if (!m_state.compare_exchange_strong(expected, Running)) {
        expected = Idle;
        if (!m_state.compare_exchange_strong(expected, Running))
            return false;
    }
    m_exit_handler();
    {
        // Storing under the mutex keeps a waiter in end_now from missing Done between its test and
        // its sleep.
        std::lock_guard lock(m_mutex);
        m_state.store(Done);
    }
    m_done.notify_all();
    return true;
}

void ExitPath::request(int code) {
    int expected = Idle;
    if (!m_state.compare_exchange_strong(expected, Requested))
        return;
    m_start([this, code] {
        if (run_once())
            m_terminate(code);
    });
}

void ExitPath::end_now(int code) {
    if (!run_once()) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_state.load() == Done; });
    }
    m_terminate(code);
}

bool ExitPath::close_requested() {
    return m_close_decision() == CloseAction::Close;
}

void ExitPath::last_window_closed() {
    request(0);
}

}  // namespace zul::app
