#pragma once
// The set-up step of the desktop program, run once on the main thread when the event loop is ready and
// the window exists: data folder, backdrop, the start-up recovery thread, the one-time removal of the
// legacy scheduled task, the relock-loop thread and the tray.

#include <expected>
#include <functional>
#include <string>

#include "app/lifecycle/context.hpp"
#include "core/fileops/fs_helpers.hpp"

namespace zul::app::lifecycle {

// The window-toolkit parts of the set-up and the ways to start threads, given by the shell (tests give
// stand-ins).  An empty function is skipped, except start_thread and remove_watchdog_task, which default
// to a detached thread and the platform's task removal.
// Logged by watchdog_cleanup when the removal found no task: nothing was removed.
inline constexpr const char* NO_WATCHDOG_CLEANUP_LINE = "Watchdog cleanup: no old scheduled task to remove";
using RemoveTask = std::function<std::expected<core::fileops::TaskDeleteOutcome, std::string>()>;
struct SetupSteps {
    std::function<void()> register_runtime;  // makes the runtime flags reachable from the commands
    std::function<void()> apply_backdrop;    // logs its own warning when it cannot apply
    // Builds the tray icon and its menu and checks them, without showing them yet.
    std::function<std::expected<void, std::string>()> build_tray;
    std::function<void()> show_tray;  // puts the built icon into the notification area
    // Starts `body` on a new thread that nothing waits for; the error text when no thread could be started.
    std::function<std::expected<void, std::string>(std::function<void()> body)> start_thread;
    RemoveTask remove_watchdog_task;
};

// Runs the set-up in order: register the runtime, create the data folder (a failure is passed over),
// apply the backdrop, build the tray (its error is returned before any thread has started), start the
// start-up recovery thread, run watchdog_cleanup, start the relock-loop thread, show the tray.  An error
// (the tray, a thread that cannot be started) is fatal to the program.
std::expected<void, std::string> setup_app(const LifecycleContext& ctx, SetupSteps steps);

// The one-time removal of the legacy scheduled task: skipped without a log line when the manifest cannot
// be opened or `watchdog_cleanup_done` is exactly "true"; otherwise runs `remove_task`, logs its result
// (a removal only when a task was removed) and stores "true" (a failure to store is ignored).
void watchdog_cleanup(platform::Platform& platform, const RemoveTask& remove_task);

}  // namespace zul::app::lifecycle
