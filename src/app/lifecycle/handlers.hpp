#pragma once
// How the program reacts when the user closes the window, uses the tray icon or its menu, quits, or
// starts the program a second time.  Every handler runs on the main thread; the window is reached only
// through MainWindow, so the handlers run in tests without a display.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "app/lifecycle/context.hpp"
#include "app/lifecycle/main_window.hpp"

namespace zul::app::lifecycle {

// Tray menu item ids, in menu order.
inline constexpr std::string_view TRAY_ITEM_SHOW = "show";
inline constexpr std::string_view TRAY_ITEM_LOCK_ALL = "lock_all";
inline constexpr std::string_view TRAY_ITEM_QUIT = "quit";

// What becomes of a close request: the window closes, it is hidden (the program keeps running in the
// tray), it stays and the page is asked to offer the close-warning choices, or (no tray to come back
// from) it stays and the page runs the Quit flow as the tray's Quit does.
enum class CloseDecision { Close, Hide, Warn, Quit };

// "close", "hide", "warn" or "quit".
std::string_view to_text(CloseDecision decision);

// What the close handler learnt of the stored PIN.
enum class PinState { Stored, None, Unreadable /* the manifest could not be opened: counts as stored */ };

// The decision for a close request: Close while an exit is in progress or when no PIN is stored; without
// a tray host (`tray_host` false: a hidden window could never be brought back, nor the program quit)
// Quit; Warn when some folder is unlocked (`unlocked` the number of folders that count as unlocked,
// commands::counts_as_unlocked, nothing when they could not be listed); otherwise Hide.  Pure.
CloseDecision decide_close(bool exit_in_progress, PinState pin, std::optional<std::size_t> unlocked,
                           bool tray_host = true);

// Handles a close request of the window: reads what decide_close needs (a missing manifest counts as no
// PIN and is not created), then hides the window (Hide), sends "window-close-warning" (Warn) or runs the
// Quit flow (Quit, see on_quit_requested).  The caller lets the close go ahead for Close and refuses it
// otherwise.
CloseDecision handle_window_close(const LifecycleContext& ctx, MainWindow& window, bool tray_host = true);

// Where a request to quit came from; each logs its own line before the same flow.
enum class QuitSource {
    Tray,         // "Tray: Quit requested — routing through exit scan"
    Shortcut,     // Ctrl+Q in the window
    WindowClose,  // the close button on a desktop without a tray host
};

// The Quit flow: logs the request, and when the window exists shows it, gives it the focus and sends
// "close-requested", on which the page runs its exit check (which asks about unlocked folders and then
// calls proceed_exit).  Never ends the program by itself.
void on_quit_requested(const LifecycleContext& ctx, MainWindow& window, QuitSource source);

// A tray menu item was chosen: "show" shows and focuses the window; "lock_all" relocks every unlocked
// folder and then sends "tray-lock-all" (when the window exists); "quit" runs the Quit flow
// (on_quit_requested with QuitSource::Tray).  Other ids do nothing.
void on_tray_menu_event(const LifecycleContext& ctx, MainWindow& window, std::string_view item_id);

// The tray icon's secondary activation (a middle click; the tray protocol reports no double click): shows
// and focuses the window.
void on_tray_secondary_activate(MainWindow& window);

// The exit request of the event loop, whatever asked for it: sets exit_in_progress, waits up to
// ctx.timings.exit_recovery_wait for start-up recovery (looking every exit_recovery_poll on ctx.clock),
// then, unless the user chose to quit without locking, relocks every unlocked folder after a bounded wait
// for a running operation, and logs at error each folder left unlocked.  With quit-without-locking it
// opens nothing and waits for nothing after start-up recovery.  Without `startup_recovery_started`
// (the exit came before the set-up step ran) it does not wait for start-up recovery, which never began.
// Never refuses the exit, never creates a missing data folder.
void on_exit_requested(const LifecycleContext& ctx, bool startup_recovery_started = true);

// What the first instance answers a second start.
enum class SecondStartAnswer {
    Shown,    // the window was shown, unminimized and focused; the second start ends
    Exiting,  // this instance is on its way out: the second start waits for it to end and then starts
};

// A second start handed over to this instance: while an exit is in progress answers Exiting and leaves
// the window alone; otherwise shows, unminimizes and focuses the window (when it exists).
SecondStartAnswer on_second_instance(const commands::AppRuntime& runtime, MainWindow& window);

// The longest a second start waits for an exiting first instance to end.
inline constexpr std::chrono::milliseconds SECOND_START_EXIT_WAIT{120000};
inline constexpr std::chrono::milliseconds SECOND_START_EXIT_POLL{100};

// For the second start after the answer Exiting: waits on `clock`, `poll` at a time, until
// `first_is_running` answers false or `limit` has passed.  True when the first instance ended in time.
bool wait_for_first_instance_exit(Clock& clock, const std::function<bool()>& first_is_running,
                                  std::chrono::milliseconds limit = SECOND_START_EXIT_WAIT,
                                  std::chrono::milliseconds poll = SECOND_START_EXIT_POLL);

}  // namespace zul::app::lifecycle
