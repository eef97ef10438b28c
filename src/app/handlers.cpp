#include "app/handlers.hpp"

#include "core/config/data_dir.hpp"
#include "core/manifest/manifest.hpp"
#include "log/log.hpp"

namespace zul::app {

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
    // 1. The runtime flags, all false.
    app.register_runtime();
    // 2. The data folder; a failure is passed over (every user of it opens the manifest itself).
    if (auto dir = core::config::data_dir(app.platform))
        (void)app.platform.create_directories(*dir, core::manifest::DATA_DIR_MODE);
    else
        core::config::data_dir_or_abort(app.platform);
    // 3. The window's backdrop.
    if (app.window.exists()) {
        if (auto backdrop = app.window.apply_backdrop(ACRYLIC_TINT); !backdrop)
            log::warn(log::TARGET_LIB, "Could not apply window vibrancy: {}", backdrop.error());
    }
    // 4. Start-up recovery thread: plugs in here.
    // 5. Legacy task cleanup (once per data folder): plugs in here.
    // 6. Relock-loop thread: plugs in here.
    // 7. Tray icon with its menu: plugs in here.
    return {};
}

CloseAction handle_window_close_requested(AppHandle& app) {
    auto* runtime = app.runtime.load();
    if (runtime != nullptr && runtime->exit_in_progress.load())
        return CloseAction::Close;
    // The close decision (PIN set, unlocked folders, close warning) plugs in here.
    return CloseAction::Close;
}

void on_exit_requested(AppHandle& app) {
    log::info(log::TARGET_LIB, "App exit requested — relocking all unlocked folders");
    if (auto* runtime = app.runtime.load())
        runtime->exit_in_progress.exchange(true);
    // The wait for start-up recovery and the exit relock plug in here.
}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    if (!app.window.exists())
        return;
    app.window.show();
    app.window.unminimize();
    app.window.set_focus();
}

bool on_tray_menu_event(AppHandle&, const std::string&) {
    return false;
}

}  // namespace zul::app
