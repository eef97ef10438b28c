#include "app/exit_path.hpp"

namespace zul::app {

ExitPath::ExitPath(std::function<void(std::function<void()>)> post, std::function<void()> exit_handler,
                   std::function<void(int)> terminate, std::function<CloseAction()> close_decision)
    : m_post(std::move(post)),
      m_exit_handler(std::move(exit_handler)),
      m_terminate(std::move(terminate)),
      m_close_decision(std::move(close_decision)) {}

void ExitPath::request(int code) {
    if (m_requested.exchange(true))
        return;
    m_post([this, code] {
        m_exit_handler();
        m_terminate(code);
    });
}

bool ExitPath::close_requested() {
    return m_close_decision() == CloseAction::Close;
}

void ExitPath::last_window_closed() {
    request(0);
}

}  // namespace zul::app
