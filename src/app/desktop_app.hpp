#pragma once
// The running desktop application: the host that the commands and the handlers see (events to the page,
// hiding the window, the exit), the window "main" with its page, the bridge's services, the second
// start's hand-over and the test program's requests.  One per process, made after the toolkit is up and
// never destroyed.

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "app/app_handle.hpp"
#include "app/exit_path.hpp"
#include "app/instance.hpp"
#include "app/page_bridge.hpp"
#include "app/page_view.hpp"
#include "app/test_hooks.hpp"
#include "app/toolkit/session_end.hpp"
#include "app/window.hpp"
#include "commands/shell.hpp"
#include "commands/task_runtime.hpp"
#include "platform/user_verifier.hpp"

namespace zul::app {

class DesktopApp final : public commands::ShellHost, public TestHookHost {
  public:
    // `hooks`: the test program's requests on the instance socket, null in `zul`.  Makes no window yet.
    DesktopApp(AppContext context, const TestHookHandler* hooks);
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // ---- ShellHost; any thread.
    // Hands the event to the page when it listens to it; a close asked for before the page listens is
    // kept (the last one of each name) until it does, any other event without a listener is dropped.
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void hide_main_window() override;
    // Claims the start for the exit (so that a set-up not yet begun never runs) and asks for the exit.
    void request_exit(int code) override;
    bool recent_user_verification() override;

    // ---- TestHookHost; main thread.
    void evaluate(const std::string& function_body, OpDone done) override;
    BridgeServices& bridge() override { return m_services; }
    AppHandle& app() override { return m_app; }
    nlohmann::json window_state() override { return m_window.state(); }
    void request_close() override { m_window.request_close(); }

    // Who comes first of the set-up and an exit: true for the one that does.  An exit that wins runs
    // without the window and without start-up recovery.
    enum class StartClaim : int { None, Setup, Exit };
    bool claim_start(StartClaim who);

    // Main thread, once, after the set-up claimed the start: makes the window and loads the page.
    void create_window() { m_window.create(); }
    // From the set-up step on, the end of the desktop session is an exit request.
    void watch_session_end();
    // The window system is gone: the exit relock runs here and now (it needs no display), then the
    // process ends; any thread, never returns.
    [[noreturn]] void display_lost(const std::string& why);
    // One request on the instance socket: a second start's hand-over (the window is shown, or the answer
    // says this instance is exiting), else the test program's request, else the refusal.
    void handle_instance_message(const nlohmann::json& message, InstanceRespond respond);

  private:
    // The page now listens to `event`: what was kept for it is delivered.
    void listened(const std::string& event);

    AppContext m_context;
    const TestHookHandler* m_hooks;
    commands::TaskRuntime m_tasks;
    ListenerBook m_listeners;
    std::unique_ptr<platform::UserVerifier> m_verifier = platform::make_polkit_verifier();
    VerificationMark m_verified;
    // The members below refer to one another (the view to the services, the services and the handle to
    // the window): each only keeps the reference until the window is made.
    PageView m_view;
    GtkMainWindow m_window;
    AppHandle m_app;
    BridgeServices m_services;
    ExitPath m_exit;
    std::atomic<StartClaim> m_start_claim{StartClaim::None};
    std::unique_ptr<toolkit::SessionEndWatch> m_session_end;
    std::mutex m_held_mutex;
    std::map<std::string, std::string> m_held_events;  // by name: the last payload
};

}  // namespace zul::app
