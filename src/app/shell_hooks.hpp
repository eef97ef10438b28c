#pragma once
// The program's hooks into the application shell: the set-up step, the window-close handler, the exit
// handler and the second-start callback.  All run on the main thread.

#include <expected>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace zul::app {

// Runs once when the event loop is ready and window "main" exists; an error is fatal.
std::expected<void, std::string> setup_app(AppHandle& app);

enum class CloseAction {
    Close,  // the window closes (with the last window gone the shell requests the exit)
    Keep,   // the close is refused; the window stays (the handler may have hidden it)
};

// The user asked to close window "main".
CloseAction handle_window_close_requested(AppHandle& app);

// The event loop was asked to exit, whatever asked; the process ends when this returns.  Without
// `startup_recovery_started` (the exit came before the set-up) there is no start-up recovery to wait for.
void on_exit_requested(AppHandle& app, bool startup_recovery_started = true);

// Another start of the program handed over its arguments and working directory: shows the window and
// answers true, or answers false while this instance is exiting (the second start then waits for it to
// end and starts normally).
bool on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// A tray menu item was chosen ("show", "lock_all", "quit"); always true.
bool on_tray_menu_event(AppHandle& app, const std::string& id);

// Ctrl+Q in the window: the Quit flow, as the tray's Quit runs it.
void on_quit_shortcut(AppHandle& app);

// Whether the desktop shows the tray icon (a notification-area host is registered); false until the
// set-up step has started watching and the watcher has answered.
bool tray_host_present();

// Only the test program calls this, before the start: the relock-loop interval and the exit waits come
// from its environment (see lifecycle::timings_for_tests).
void use_test_timings();

}  // namespace zul::app
