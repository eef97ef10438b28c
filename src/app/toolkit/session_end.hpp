#pragma once
// The end of the desktop session as an exit request: the program registers as a client of the session
// manager (org.gnome.SessionManager) where there is one, takes its QueryEndSession, EndSession and Stop
// as exit requests, and answers only once the exit relock is done, holding the session manager's logout
// inhibitor while the relock runs.

#include <functional>
#include <memory>
#include <string>

namespace zul::app::toolkit {

inline constexpr const char* SESSION_MANAGER_NAME = "org.gnome.SessionManager";
inline constexpr const char* SESSION_MANAGER_PATH = "/org/gnome/SessionManager";
inline constexpr const char* SESSION_CLIENT_INTERFACE = "org.gnome.SessionManager.ClientPrivate";
// The Inhibit flag of a logout.
inline constexpr unsigned SESSION_INHIBIT_LOGOUT = 1;
inline constexpr const char* SESSION_INHIBIT_REASON = "Locking folders before the session ends";

class SessionEndWatch {
  public:
    // Registers as `app_id` (with the desktop's start-up id, when it gave one) from the default main
    // context; `request_exit` is called on the main loop when the session manager says the session ends.
    // Without a session bus or a session manager nothing happens (one debug line).
    static std::unique_ptr<SessionEndWatch> start(std::string app_id, std::function<void()> request_exit);
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;

    // Any thread, as the exit relock begins: takes the logout inhibitor while registered.  Waits at most
    // a moment for the session manager.
    void exit_relock_starting();
    // Any thread, once the exit relock is done and before the process ends: answers a pending
    // QueryEndSession or EndSession with "ok" and lets go of the inhibitor.
    void exit_relock_done();

  private:
    struct Impl;
    explicit SessionEndWatch(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace zul::app::toolkit
