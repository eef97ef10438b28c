#include "app/lifecycle/relock_loop.hpp"

#include <string>

#include "app/lifecycle/sweep.hpp"
#include "commands/events.hpp"
#include "commands/exit_commands.hpp"
#include "commands/state_commands.hpp"
#include "core/manifest/manifest.hpp"
#include "core/session/relock.hpp"
#include "log/log.hpp"

namespace zul::app::lifecycle {

namespace {
const char* const TARGET = log::TARGET_LIB;

// The folder views the page would load now, as text; none when the folder list cannot be read.
std::optional<std::string> folders_as_seen(platform::Platform& platform, core::manifest::Manifest& m) {
    auto state = commands::app_state_view(platform, m);
    if (!state)
        return std::nullopt;
    return commands::to_json(*state)["folders"].dump();
}
}  // namespace

bool FolderStateWatch::changed(std::string folders) {
    const bool differs = m_last != folders;
    m_last = std::move(folders);
    return differs;
}

PassResult relock_loop_pass(const LifecycleContext& ctx, FolderStateWatch* watch) {
    std::string why;
    if (commands::manifest_is_missing(ctx.platform, why)) {
        // Opening would create an empty data folder again, undoing an uninstall's wipe.
        log::debug(TARGET, "InApp loop: no manifest ({}); skipping this pass", why);
        return PassResult::NoManifest;
    }
    auto m = core::manifest::open_manifest(ctx.platform);
    if (!m) {
        // One failed open must not end the relocking for the life of the process.
        log::warn(TARGET, "InApp loop: manifest unavailable ({}); trying again at the next pass",
                  m.error().to_string());
        return PassResult::ManifestUnavailable;
    }
    const auto outcomes = core::session::relock_due_folders(*m, ctx.platform);
    if (!outcomes.empty()) {
        for (const auto& outcome : outcomes) {
            if (outcome.succeeded()) {
                log::info(TARGET, "InApp loop: relocked folder {}", outcome.folder_id);
            } else {
                log::error(TARGET, "InApp loop: failed to relock folder {}: {}", outcome.folder_id,
                           outcome.result.error());
            }
        }
        ctx.shell.emit("folder-relocked", nullptr);
    }
    (void)auto_heal_sweep(ctx.platform, *m, IN_APP_HEAL_LABEL, &ctx.runtime.exit_in_progress);
    if (watch) {
        auto folders = folders_as_seen(ctx.platform, *m);
        // The page reloads on "folder-relocked" already; one reload is enough.
        if (folders && watch->changed(std::move(*folders)) && outcomes.empty())
            ctx.shell.emit(commands::FOLDER_STATE_CHANGED_EVENT, nullptr);
    }
    return PassResult::Ran;
}

void in_app_relock_loop(const LifecycleContext& ctx, std::stop_token stop) {
    // Once an exit is requested the exit relock does the relocking; a pass would only stand in its way.
    const auto ending = [&] { return stop.stop_requested() || ctx.runtime.exit_in_progress.load(); };
    FolderStateWatch watch;
    while (!ending()) {
        ctx.clock.sleep_for(ctx.timings.relock_interval);
        if (ending())
            break;
        relock_loop_pass(ctx, &watch);
    }
}

}  // namespace zul::app::lifecycle
