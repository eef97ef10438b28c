#include "app/handlers.hpp"

#include <memory>
#include <mutex>

#include "app/app_config.hpp"
#include "app/background/handlers.hpp"
#include "app/background/setup.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/tray_host.hpp"
#include "core/config/data_dir.hpp"
#include "core/manifest/manifest.hpp"
#include "log/log.hpp"

namespace zul::app {

namespace bg = background;

namespace {

// The waits of the background work; the test program shortens them before the start.
bg::Timings g_timings;

// Watches for a notification-area host from the set-up step on; lives until the process ends.
std::unique_ptr<desktop::TrayHostWatch> g_tray_host;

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
struct Background {
    bg::BackgroundContext context;
    bg::MainWindow& window;
};

Background& background_state(AppHandle& app) {
    static Background* state = nullptr;
    static std::once_flag once;
    std::call_once(once, [&] {
        state = new Background{bg::BackgroundContext{app.platform, app.shell, app.register_runtime(),
                                                     bg::steady_clock(), g_timings},
                               app.window};
    });
    return *state;
}

}  // namespace

void use_test_timings() {
    g_timings = bg::timings_for_tests(g_timings);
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
    static std::unique_ptr<desktop::Tray> tray;
    bg::SetupSteps steps;
    steps.register_runtime = [&app] { background_state(app); };
    steps.apply_backdrop = [&app] {
        if (!app.window.exists())
            return;
        if (auto backdrop = app.window.apply_backdrop(ACRYLIC_TINT); !backdrop)
            log::warn(log::TARGET_LIB, "Could not apply window vibrancy: {}", backdrop.error());
    };
    steps.build_tray = [&app]() -> std::expected<void, std::string> {
        std::optional<desktop::RgbaImage> icon;
        if (app.context != nullptr && app.context->default_window_icon.size() == ICON_BYTES)
            icon = desktop::RgbaImage{ICON_SIZE, ICON_SIZE, app.context->default_window_icon};
        const auto dir = desktop::tray_icon_dir(app.platform);
        if (!dir)
            return std::unexpected(std::string(core::config::DATA_DIR_UNKNOWN_MESSAGE));
        auto built = desktop::Tray::build(
            icon, *dir, [&app](std::string_view id) { on_tray_menu_event(app, std::string(id)); });
        if (!built)
            return std::unexpected(built.error());
        tray = std::move(*built);
        return {};
    };
    steps.show_tray = [] {
        tray->show();
        // Only on the main loop's thread: the watch's answers come there.
        if (!g_tray_host)
            g_tray_host = desktop::TrayHostWatch::start(on_tray_host_changed);
    };
    return bg::setup_app(background_state(app).context, std::move(steps));
}

CloseAction handle_window_close_requested(AppHandle& app) {
    auto& state = background_state(app);
    return bg::handle_window_close(state.context, state.window, tray_host_present()) ==
                   bg::CloseDecision::Close
               ? CloseAction::Close
               : CloseAction::Keep;
}

void on_exit_requested(AppHandle& app) {
    bg::on_exit_requested(background_state(app).context);
}

bool on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto& state = background_state(app);
    return bg::on_second_instance(state.context.runtime, state.window) == bg::SecondStartAnswer::Shown;
}

bool tray_host_present() {
    return g_tray_host != nullptr && g_tray_host->host_present();
}

void on_quit_shortcut(AppHandle& app) {
    auto& state = background_state(app);
    bg::on_quit_requested(state.context, state.window, bg::QuitSource::Shortcut);
}

bool on_tray_menu_event(AppHandle& app, const std::string& id) {
    auto& state = background_state(app);
    bg::on_tray_menu_event(state.context, state.window, id);
    return true;
}

}  // namespace zul::app
