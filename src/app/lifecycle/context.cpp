/*
 * Supplies the real clock behind the Clock interface and lays waits read from the environment over
 * a given set of timings. Two of the three overrides go into the returned copy, the third into
 * process-wide state.
 */
#include "app/lifecycle/context.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "commands/exit_commands.hpp"

namespace zul::app::lifecycle {

namespace {

class SteadyClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    const std::string_view text(value);
    std::int64_t ms = 0;
    // from_chars skips no leading blanks, and the end check refuses trailing text: "250" gives 250
    // ms and "0" a zero wait, while "250ms", " 250" and "-1" give nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms < 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

Timings timings_for_tests(Timings base) {
    if (auto v = env_millis(TEST_RELOCK_INTERVAL_ENV))
        base.relock_interval = *v;
    if (auto v = env_millis(TEST_EXIT_RECOVERY_WAIT_ENV))
        base.exit_recovery_wait = *v;
    if (auto v = env_millis(TEST_EXIT_LOCK_WAIT_ENV))
        commands::set_exit_lock_wait(*v);
    return base;
}

}  // namespace zul::app::lifecycle
