/*
 * Keeps events, hide requests and exit codes in memory behind one mutex and hands back copies, so
 * a test can read them while other threads are still reporting. Each recording call also passes a
 * JSON line to the optional echo stream under the same lock, which keeps lines whole and in the
 * order recorded.
 */
#include "tools/recording_shell.hpp"

namespace zul::testing {

// Takes no lock itself: its callers already hold m_mutex, which is not recursive.
void RecordingShell::echo(const nlohmann::json& line) {
    if (m_echo != nullptr)
        *m_echo << line.dump() << '\n' << std::flush;
}

void RecordingShell::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(Event{std::string(event), payload});
    echo({{"event", event}, {"payload", payload}});
}

void RecordingShell::hide_main_window() {
    std::lock_guard lock(m_mutex);
    ++m_hides;
    echo({{"shell", "hide_main_window"}});
}

void RecordingShell::request_exit(int code) {
    std::lock_guard lock(m_mutex);
    m_exits.push_back(code);
    echo({{"shell", "request_exit"}, {"code", code}});
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Event> out;
    for (const auto& e : m_events) {
        if (e.name == name)
            out.push_back(e);
    }
    return out;
}

int RecordingShell::hide_requests() const {
    std::lock_guard lock(m_mutex);
    return m_hides;
}

std::vector<int> RecordingShell::exit_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exits;
}

}  // namespace zul::testing
