#include "app/desktop_app.hpp"

#include <thread>
#include <utility>

#include "app/main_loop.hpp"
#include "app/process_end.hpp"
#include "app/shell_hooks.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

namespace {

// The requests to close that the page answers (its close-warning choices, its exit check): asked for
// before the page listens, they wait for it rather than being lost.
bool is_held_until_listened(std::string_view event) {
    return event == "close-requested" || event == "window-close-warning";
}

}  // namespace

DesktopApp::DesktopApp(AppContext context, const TestHookHandler* hooks)
    : m_context(std::move(context)),
      m_hooks(hooks),
      m_view(m_context, m_services, m_listeners),
      m_window(m_context, m_view,
               WindowHandlers{[this] { return m_exit.close_requested(); },
                              [this] { m_exit.last_window_closed(); }, [this] { on_quit_shortcut(m_app); }}),
      m_app{platform::linux_platform(), *this, m_window, m_tasks, &m_context},
      m_services{m_app.platform,
                 *this,
                 m_tasks,
                 m_app.runtime,
                 *m_context.permissions,
                 m_listeners,
                 m_window,
                 &m_window,
                 m_context.package.version_text,
                 m_verifier.get(),
                 &m_verified},
      // The exit runs on a thread of its own: while it waits for a running operation and relocks, the
      // window goes on answering and the page shows what the exit waits for.
      m_exit([](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
             [this] {
                 if (m_session_end)
                     m_session_end->exit_relock_starting();
                 // An exit that comes before the set-up (a signal while the program starts) runs
                 // without it: no window is made and no start-up recovery started to wait for.
                 (void)claim_start(StartClaim::Exit);
                 on_exit_requested(m_app, m_start_claim.load() != StartClaim::Exit);
                 if (m_session_end)
                     m_session_end->exit_relock_done();
             },
             [](int code) { end_process(code); }, [this] { return handle_window_close_requested(m_app); }) {
    m_listeners.on_listen([this](const std::string& event) { listened(event); });
}

void DesktopApp::emit(std::string_view event, const json& payload) {
    std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(m_held_mutex);
    if (!m_listeners.has_listener(event)) {
        // A close asked for before the page listens (in its first seconds) is kept for it; any other
        // event without a listener is dropped.
        if (is_held_until_listened(event)) {
            log::debug(log::TARGET_LIB, "Keeping \"{}\" until the page listens", event);
            m_held_events[std::string(event)] = std::move(text);
        }
        return;
    }
    m_view.send_event(std::string(event), std::move(text));
}

void DesktopApp::listened(const std::string& event) {
    std::lock_guard lock(m_held_mutex);
    auto held = m_held_events.find(event);
    if (held == m_held_events.end())
        return;
    m_view.send_event(held->first, std::move(held->second));
    m_held_events.erase(held);
}

void DesktopApp::hide_main_window() {
    post_main([this] { m_window.hide(); });
}

void DesktopApp::request_exit(int code) {
    // Claimed here, on the asking thread, so that the set-up posted behind an early signal sees it.
    (void)claim_start(StartClaim::Exit);
    m_exit.request(code);
}

bool DesktopApp::recent_user_verification() {
    return m_verified.recent();
}

void DesktopApp::evaluate(const std::string& function_body, OpDone done) {
    m_view.evaluate(function_body, std::move(done));
}

bool DesktopApp::claim_start(StartClaim who) {
    auto expected = StartClaim::None;
    return m_start_claim.compare_exchange_strong(expected, who);
}

void DesktopApp::watch_session_end() {
    m_session_end = toolkit::SessionEndWatch::start(std::string(APP_IDENTIFIER), [this] { request_exit(0); });
}

void DesktopApp::display_lost(const std::string& why) {
    log::warn(log::TARGET_LIB, "Lost the connection to the display ({}); exit requested", why);
    (void)claim_start(StartClaim::Exit);
    m_exit.end_now(0);
    end_process(0);
}

void DesktopApp::handle_instance_message(const json& message, InstanceRespond respond) {
    if (auto hand_over = read_hand_over(message)) {
        m_window.set_startup_id(hand_over->startup_id);
        if (!hand_over->startup_id.empty())
            log::info(log::TARGET_LIB, "Second start: presenting the window with the startup id {}",
                      hand_over->startup_id);
        // An instance on its way out says so, and the second start waits for it to end.
        const bool shown = on_second_instance(m_app, hand_over->args, hand_over->cwd);
        m_window.set_startup_id("");
        if (!shown)
            return respond(json{{"ok", SECOND_START_EXITING}});
        return respond(json{{"ok", nullptr}});
    }
    if (m_hooks != nullptr && (*m_hooks)(message, *this, respond))
        return;
    respond(json{{"err", INSTANCE_REQUEST_REFUSED}});
}

}  // namespace zul::app
