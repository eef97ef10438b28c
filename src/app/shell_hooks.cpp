#include "app/shell_hooks.hpp"
#include "app/places.hpp"

#include <memory>
#include <mutex>

#include "app/app_config.hpp"
#include "app/lifecycle/handlers.hpp"
#include "app/lifecycle/setup.hpp"
#include "app/toolkit/tray.hpp"
#include "app/toolkit/tray_host.hpp"
#include "core/config/data_dir.hpp"
#include "core/manifest/manifest.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::app {

namespace lc = lifecycle;

namespace {

// The waits of the background work; the test program shortens them before the start.
lc::Timings g_timings;

// Watches for a notification-area host from the set-up step on; lives until the process ends.
std::unique_ptr<toolkit::TrayHostWatch> g_tray_host;

void on_tray_host_changed(bool present) {
    if (present) {
        log::info(log::TARGET_LIB,
                  "Tray: a notification-area host shows the icon; closing the window hides it");
    } else {
        log::warn(
            log::TARGET_LIB,
            "Tray: no notification-area host (no StatusNotifierWatcher with a registered host); the "
            "icon cannot be shown, so closing the window quits as the tray's Quit does, and Ctrl+Q quits");
    }
}

// What the background threads and the handlers share, made once the runtime is registered and kept for
// the life of the process (the threads are never joined).
struct Lifecycle {
    lc::LifecycleContext context;
    lc::MainWindow& window;
};

Lifecycle& lifecycle_state(AppHandle& app) {
    static Lifecycle* state = nullptr;
    static std::once_flag once;
    std::call_once(once, [&] {
        state = new Lifecycle{lc::LifecycleContext{app.platform, app.shell, app.register_runtime(),
                                                   lc::steady_clock(), g_timings},
                              app.window};
    });
    return *state;
}

}  // namespace

void use_test_timings() {
    g_timings = lc::timings_for_tests(g_timings);
}

commands::AppRuntime& AppHandle::register_runtime() {
    if (auto* r = runtime.load())
        return *r;
    // Never freed: commands and background threads may read it until the process ends.
    auto* fresh = new commands::AppRuntime();
    commands::AppRuntime* expected = nullptr;
    if (!runtime.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return *expected;
    }
    return *fresh;
}

std::expected<void, std::string> setup_app(AppHandle& app) {
    // The tray lives until the process ends.
    static std::unique_ptr<toolkit::Tray> tray;
    lc::SetupSteps steps;
    steps.register_runtime = [&app] { lifecycle_state(app); };
    steps.apply_backdrop = [&app] {
        if (!app.window.exists())
            return;
        if (auto backdrop = app.window.apply_backdrop(ACRYLIC_TINT); !backdrop)
            log::warn(log::TARGET_LIB, "Could not apply window vibrancy: {}", backdrop.error());
    };
    steps.build_tray = [&app]() -> std::expected<void, std::string> {
        std::optional<toolkit::RgbaImage> icon;
        if (app.context != nullptr && app.context->default_window_icon.size() == ICON_BYTES)
            icon = toolkit::RgbaImage{ICON_SIZE, ICON_SIZE, app.context->default_window_icon};
        const auto places = ZUL_TRY(program_places(app.platform));
        tray = ZUL_TRY(toolkit::Tray::build(icon, places.tray_icon_dir, [&app](std::string_view id) {
            on_tray_menu_event(app, std::string(id));
        }));
        return {};
    };
    steps.show_tray = [] {
        tray->show();
        // Only on the main loop's thread: the watch's answers come there.
        if (!g_tray_host)
            g_tray_host = toolkit::TrayHostWatch::start(on_tray_host_changed);
    };
    return lc::setup_app(lifecycle_state(app).context, std::move(steps));
}

CloseAction handle_window_close_requested(AppHandle& app) {
    auto& state = lifecycle_state(app);
    return lc::handle_window_close(state.context, state.window, tray_host_present()) ==
                   lc::CloseDecision::Close
               ? CloseAction::Close
               : CloseAction::Keep;
}

void on_exit_requested(AppHandle& app, bool startup_recovery_started) {
    lc::on_exit_requested(lifecycle_state(app).context, startup_recovery_started);
}

bool on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto& state = lifecycle_state(app);
    return lc::on_second_instance(state.context.runtime, state.window) == lc::SecondStartAnswer::Shown;
}

bool tray_host_present() {
    return g_tray_host != nullptr && g_tray_host->host_present();
}

void on_quit_shortcut(AppHandle& app) {
    auto& state = lifecycle_state(app);
    lc::on_quit_requested(state.context, state.window, lc::QuitSource::Shortcut);
}

bool on_tray_menu_event(AppHandle& app, const std::string& id) {
    auto& state = lifecycle_state(app);
    lc::on_tray_menu_event(state.context, state.window, id);
    return true;
}

}  // namespace zul::app
