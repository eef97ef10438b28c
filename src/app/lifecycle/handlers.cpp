/*
 * Turns close, tray, quit and second-start events into window calls, shell events and relock runs.
 * A quit request only brings the window forward and emits an event for the page; the relock that
 * precedes the program's end runs in on_exit_requested. That handler sets the runtime's
 * exit_in_progress flag, which the close and second-start handlers read in order to step aside.
 * Paths that open the manifest first ask whether it is missing.
 */
#include "app/lifecycle/handlers.hpp"

#include <fmt/format.h>

#include <string>

#include "commands/exit_commands.hpp"
#include "commands/state_commands.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/relock.hpp"
#include "log/log.hpp"

namespace zul::app::lifecycle {

namespace manifest = core::manifest;

namespace {

const char* const TARGET = log::TARGET_LIB;

void show_and_focus(MainWindow& window) {
    if (!window.exists())
        return;
    window.show();
    window.focus();
}

// "2s" for the program's two seconds; a shortened test wait as "0.3s".
std::string seconds_text(std::chrono::milliseconds ms) {
    return fmt::format("{:g}s", static_cast<double>(ms.count()) / 1000.0);
}

// Polls the recovery flag against a deadline fixed at entry. The flag is looked at before the
// deadline, so a finished recovery returns without a warning even when the wait is zero. With the
// default timings, 2000 ms at 50 ms a look, it sleeps about 40 times before giving up.
void wait_for_startup_recovery(const LifecycleContext& ctx) {
    const auto deadline = ctx.clock.now() + ctx.timings.exit_recovery_wait;
    for (;;) {
        if (ctx.runtime.startup_recovery_done.load())
            return;
        if (ctx.clock.now() >= deadline) {
            log::warn(TARGET, "Startup recovery still running after {}; proceeding with exit relock anyway",
                      seconds_text(ctx.timings.exit_recovery_wait));
            return;
        }
        ctx.clock.sleep_for(ctx.timings.exit_recovery_poll);
    }
}

}  // namespace

std::string_view to_text(CloseDecision decision) {
    switch (decision) {
        case CloseDecision::Close:
            return "close";
        case CloseDecision::Hide:
            return "hide";
        case CloseDecision::Warn:
            return "warn";
        case CloseDecision::Quit:
            return "quit";
    }
    // Reached only by a value outside the enumerators; "hide" keeps the function defined for it.
    return "hide";
}

// The order of the tests matters: an exit in progress or an absent PIN wins over everything, and a
// missing tray host wins over the folder count. With a stored PIN and 3 unlocked folders the
// result is Warn with a tray and Quit without one.
CloseDecision decide_close(bool exit_in_progress, PinState pin, std::optional<std::size_t> unlocked,
                           bool tray_host) {
    if (exit_in_progress || pin == PinState::None)
        return CloseDecision::Close;
    if (!tray_host)
        return CloseDecision::Quit;
    // A count that could not be taken is treated as 0, so the window hides without a warning.
    return unlocked.value_or(0) > 0 ? CloseDecision::Warn : CloseDecision::Hide;
}

CloseDecision handle_window_close(const LifecycleContext& ctx, MainWindow& window, bool tray_host) {
    // Tested before the manifest is touched, so a close during an exit goes ahead without any file
    // access. It is also why decide_close gets a plain false below.
    if (ctx.runtime.exit_in_progress.load())
        return CloseDecision::Close;
    std::string why;
    PinState pin = PinState::None;
    std::optional<std::size_t> unlocked;
    // No manifest (after an uninstall's wipe): nothing is protected, and opening would create one again.
    if (!commands::manifest_is_missing(ctx.platform, why)) {
        if (auto m = manifest::open_manifest(ctx.platform); !m) {
            log::warn(TARGET, "CloseRequested: manifest open failed ({}); defaulting to hide",
                      m.error().to_string());
            // Unreadable is not None, so a manifest that fails to open never lets the window
            // close. If the count stays empty too, the decision is Hide, or Quit without a tray
            // host.
            pin = PinState::Unreadable;
        } else {
            pin = manifest::read_pin(*m) ? PinState::Stored : PinState::None;
        }
        if (pin != PinState::None) {
            // The page's status bar and quit question count the same folders.
            if (auto m = manifest::open_manifest(ctx.platform)) {
                if (auto count = commands::unlocked_folder_count(ctx.platform, *m))
                    unlocked = *count;
            }
        }
    }
    // `pin` is still None here when the manifest is missing, which gives Close whatever the tray
    // state.
    const CloseDecision decision = decide_close(false, pin, unlocked, tray_host);
    if (decision == CloseDecision::Warn)
        ctx.shell.emit("window-close-warning", nullptr);
    else if (decision == CloseDecision::Hide)
        window.hide();
    else if (decision == CloseDecision::Quit)
        on_quit_requested(ctx, window, QuitSource::WindowClose);
    return decision;
}

void on_quit_requested(const LifecycleContext& ctx, MainWindow& window, QuitSource source) {
    switch (source) {
        case QuitSource::Tray:
            log::info(TARGET, "Tray: Quit requested — routing through exit scan");
            break;
        case QuitSource::Shortcut:
            log::info(TARGET, "Ctrl+Q: Quit requested — routing through exit scan");
            break;
        case QuitSource::WindowClose:
            log::info(TARGET, "CloseRequested: no tray to hide to; quitting — routing through exit scan");
            break;
    }
    // The window is shown before the event goes out, so that whatever the page asks is visible
    // even if the window was hidden in the tray. Without a window the request ends with the log
    // line.
    if (window.exists()) {
        window.show();
        window.focus();
        ctx.shell.emit("close-requested", nullptr);
    }
}

void on_tray_menu_event(const LifecycleContext& ctx, MainWindow& window, std::string_view item_id) {
    if (item_id == TRAY_ITEM_SHOW) {
        show_and_focus(window);
    } else if (item_id == TRAY_ITEM_LOCK_ALL) {
        log::info(TARGET, "Tray: Lock All requested");
        std::string why;
        if (!commands::manifest_is_missing(ctx.platform, why)) {
            if (auto m = manifest::open_manifest(ctx.platform)) {
                // Each folder has its own outcome, so one failure is logged and the others are
                // still reported.
                for (const auto& outcome : core::session::relock_all_unlocked(*m, ctx.platform)) {
                    if (outcome.succeeded()) {
                        log::info(TARGET, "Tray: locked folder {}", outcome.folder_id);
                    } else {
                        log::error(TARGET, "Tray: failed to lock folder {}: {}", outcome.folder_id,
                                   outcome.result.error());
                    }
                }
            }
        }
        // Sent whatever came of the relock, even when the manifest was missing or did not open;
        // the event carries no result.
        if (window.exists())
            ctx.shell.emit("tray-lock-all", nullptr);
    } else if (item_id == TRAY_ITEM_QUIT) {
        on_quit_requested(ctx, window, QuitSource::Tray);
    }
}

void on_tray_secondary_activate(MainWindow& window) {
    show_and_focus(window);
}

void on_exit_requested(const LifecycleContext& ctx, bool startup_recovery_started) {
    log::info(TARGET, "App exit requested — relocking all unlocked folders");
    // Set before any waiting or relocking: a close request handled from here on gets Close, and a
    // second start is answered Exiting instead of being shown a window about to go.
    ctx.runtime.exit_in_progress.exchange(true);
    if (startup_recovery_started)
        wait_for_startup_recovery(ctx);

    // Read only after the recovery wait, so that wait applies to quit-without-locking as well.
    const bool relock = !ctx.runtime.quit_without_locking.load();
    if (!relock) {
        // The user chose to leave every folder as it is, and proceed_exit ends at once: nothing here may
        // hold the exit up (no manifest is opened, no running operation waited for).
        log::info(TARGET, "Skipping ExitRequested fallback relock (user chose quit-without-locking)");
        return;
    }
    std::string why;
    if (commands::manifest_is_missing(ctx.platform, why))
        return;  // after an uninstall: nothing to relock, and the data folder stays gone
    auto m = manifest::open_manifest(ctx.platform);
    if (!m)
        return;
    // A running lock all, resumed batch or repair holds the operation lock: wait for it (bounded, shared
    // with proceed_exit) rather than have every relock refused, or cut an engine off mid-phase.
    commands::wait_for_exit_operation_lock(*m, ctx.platform, true, commands::lock_wait_events(ctx.shell));
    // Failures are logged and the loop goes on; the function returns nothing, so no outcome here
    // can hold back the exit.
    for (const auto& outcome : core::session::relock_all_unlocked(*m, ctx.platform)) {
        if (outcome.succeeded()) {
            log::info(TARGET, "Exit relock: locked folder {}", outcome.folder_id);
        } else {
            log::error(TARGET, "Exit relock: failed folder {}: {}", outcome.folder_id,
                       outcome.result.error());
        }
    }
    // Has to follow the relock, since it reports what is still unlocked afterwards. Without a
    // stored PIN it is skipped.
    if (manifest::read_pin(*m))
        commands::log_folders_left_unlocked(*m, ctx.platform, "Exit");
}

SecondStartAnswer on_second_instance(const commands::AppRuntime& runtime, MainWindow& window) {
    // Returning before the window is touched leaves the caller free to wait, as
    // wait_for_first_instance_exit does, and then start on its own.
    if (runtime.exit_in_progress.load())
        return SecondStartAnswer::Exiting;
    if (window.exists()) {
        window.show();
        window.unminimize();
        window.focus();
    }
    return SecondStartAnswer::Shown;
}

// The probe comes before the deadline test in each round, so it runs at least once even with a
// zero limit, and an instance that ends during the last sleep still counts as ended in time. The
// sleep is not cut to the time left, so the call can overrun `limit` by about one `poll`: with a
// limit of 250 ms and a poll of 100 ms, it gives up at about 300 ms.
bool wait_for_first_instance_exit(Clock& clock, const std::function<bool()>& first_is_running,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (!first_is_running())
            return true;
        if (clock.now() >= deadline)
            return false;
        clock.sleep_for(poll);
    }
}

}  // namespace zul::app::lifecycle
