#pragma once
// What the background work of the desktop program runs with: the platform, the shell it reports to, the
// runtime flags, a clock that tests can replace, and the intervals of the relock loop and the exit wait.
//
// Nothing here touches the window toolkit, so the start-up recovery, the relock loop and the handlers run
// in tests with a recording shell and a stand-in window.

#include <chrono>

#include "commands/runtime.hpp"
#include "commands/shell.hpp"
#include "platform/platform.hpp"

namespace zul::app::lifecycle {

// The pause before every relock-loop pass, the first one included.
inline constexpr std::chrono::milliseconds RELOCK_LOOP_INTERVAL{60000};
// The longest the exit handler waits for start-up recovery to finish.
inline constexpr std::chrono::milliseconds EXIT_RECOVERY_WAIT{2000};
// The pause between two looks at the start-up recovery flag while the exit handler waits.
inline constexpr std::chrono::milliseconds EXIT_RECOVERY_POLL{50};

// A monotonic clock and its sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep; one instance for the whole process.
Clock& steady_clock();

struct Timings {
    std::chrono::milliseconds relock_interval = RELOCK_LOOP_INTERVAL;
    std::chrono::milliseconds exit_recovery_wait = EXIT_RECOVERY_WAIT;
    std::chrono::milliseconds exit_recovery_poll = EXIT_RECOVERY_POLL;
};

// Environment variables with which the desktop test program shortens the waits (milliseconds, decimal).
// The program itself never reads them.
inline constexpr const char* TEST_RELOCK_INTERVAL_ENV = "ZUL_TEST_RELOCK_INTERVAL_MS";
inline constexpr const char* TEST_EXIT_RECOVERY_WAIT_ENV = "ZUL_TEST_EXIT_RECOVERY_WAIT_MS";
inline constexpr const char* TEST_EXIT_LOCK_WAIT_ENV = "ZUL_TEST_EXIT_LOCK_WAIT_MS";

// `base` with every wait that one of the variables above names replaced (an unset, empty or malformed
// variable keeps the value); the exit lock wait is set process-wide (commands::set_exit_lock_wait).
// Only for the desktop test program.
Timings timings_for_tests(Timings base = {});

// Everything a background pass or handler needs; the referenced objects live for the whole process (the
// threads started by the set-up step keep a copy of this).
struct LifecycleContext {
    platform::Platform& platform;
    commands::ShellHost& shell;
    commands::AppRuntime& runtime;
    Clock& clock;
    Timings timings;
};

}  // namespace zul::app::lifecycle
