#include "app/lifecycle/setup.hpp"

#include <system_error>
#include <thread>

#include "app/lifecycle/relock_loop.hpp"
#include "app/lifecycle/startup_recovery.hpp"
#include "core/config/data_dir.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/settings.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::app::lifecycle {

namespace {

const char* const TARGET = log::TARGET_LIB;

std::expected<void, std::string> start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }
}

}  // namespace

void watchdog_cleanup(platform::Platform& platform, const RemoveTask& remove_task) {
    auto m = core::manifest::open_manifest(platform);
    if (!m)
        return;  // tried again at the next start
    if (core::manifest::get_setting(*m, core::manifest::SETTING_WATCHDOG_CLEANUP_DONE) == "true")
        return;
    if (auto removed = remove_task(); !removed) {
        log::info(TARGET, "Watchdog cleanup: soft-fail ({})", removed.error());
    } else if (*removed == core::fileops::TaskDeleteOutcome::Deleted) {
        log::info(TARGET, "Watchdog cleanup: removed old scheduled task/plist");
    } else {
        log::info(TARGET, "{}", NO_WATCHDOG_CLEANUP_LINE);
    }
    (void)core::manifest::set_setting(*m, core::manifest::SETTING_WATCHDOG_CLEANUP_DONE, "true");
}

std::expected<void, std::string> setup_app(const LifecycleContext& ctx, SetupSteps steps) {
    if (!steps.start_thread)
        steps.start_thread = start_detached;
    if (!steps.remove_watchdog_task)
        steps.remove_watchdog_task = [] { return core::fileops::remove_watchdog_task(); };

    if (steps.register_runtime)
        steps.register_runtime();
    // Every later user of the data folder opens the manifest itself and handles its own failure.
    (void)ctx.platform.create_directories(core::config::data_dir_or_abort(ctx.platform),
                                          core::manifest::DATA_DIR_MODE);
    if (steps.apply_backdrop)
        steps.apply_backdrop();
    // Built and checked before any thread starts, so a tray failure cannot end the process in the middle
    // of a resumed batch; it is shown only after the threads, as before.
    if (steps.build_tray)
        ZUL_TRY(steps.build_tray());
    const LifecycleContext copy = ctx;
    ZUL_TRY(steps.start_thread([copy] { run_startup_recovery(copy); }));
    watchdog_cleanup(ctx.platform, steps.remove_watchdog_task);
    ZUL_TRY(steps.start_thread([copy] { in_app_relock_loop(copy); }));
    if (steps.show_tray)
        steps.show_tray();
    return {};
}

}  // namespace zul::app::lifecycle
