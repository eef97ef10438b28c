#pragma once
// A stand-in for the application shell that records what the commands ask of it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "commands/shell.hpp"

namespace zul::testing {

class RecordingShell final : public commands::ShellHost {
  public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    // Records only; with `echo` every event and shell request is also written to it as one JSON line.
    explicit RecordingShell(std::ostream* echo = nullptr) : m_echo(echo) {}

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void hide_main_window() override;
    void request_exit(int code) override;
    bool recent_user_verification() override { return m_verified.load(); }

    // Makes recent_user_verification answer `verified` from now on (false at start, as on this system).
    void set_verified(bool verified) { m_verified.store(verified); }

    // Copies of what was recorded so far, in order.
    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    int hide_requests() const;
    std::vector<int> exit_requests() const;

  private:
    void echo(const nlohmann::json& line);

    std::ostream* m_echo;
    std::atomic<bool> m_verified{false};
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    int m_hides = 0;
    std::vector<int> m_exits;
};

}  // namespace zul::testing
