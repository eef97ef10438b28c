/*
 * Repairs the managed folders one after the other with the stored PIN and turns each repair report
 * into a log line. The sweep reads the PIN and the folder list once, then for each folder tests
 * the stop flag, skips an offline volume, runs recovery and hands the report to
 * sweep_summary_line. The level of that line picks the log call, and its flag decides whether the
 * folder's name is returned. A failed repair moves on to the next folder, while a stop ends the
 * loop and still returns the names gathered so far.
 */
#include "app/lifecycle/sweep.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"

namespace zul::app::lifecycle {

namespace recovery = core::recovery;

namespace {
const char* const TARGET = log::TARGET_LIB;
}

SweepLine sweep_summary_line(std::string_view label, std::string_view display_name,
                             const recovery::RetryOutcome& outcome) {
    switch (outcome.summary) {
        case recovery::HealSummary::Clean:
            return {log::Level::Debug, fmt::format("{}: folder {} clean", label, display_name)};
        case recovery::HealSummary::SilentlyHealed:
            // The trailing true is what puts the folder into the sweep's result; the other returns
            // leave silently_healed at false. With label "InApp", folder "Docs" and two healed
            // entries the text is "InApp: folder Docs silently healed (2 residue(s))".
            return {log::Level::Info,
                    fmt::format("{}: folder {} silently healed ({} residue(s))", label, display_name,
                                outcome.healed.size()),
                    true};
        case recovery::HealSummary::NeedsAttention:
            // The second count appears only when it is not zero: one finding and two standing
            // failures give "(1 user-decision finding(s), 2 entry(ies) the lock left plain)".
            if (!outcome.standing_failures.empty()) {
                return {
                    log::Level::Warn,
                    fmt::format("{}: folder {} needs attention ({} user-decision finding(s), {} entry(ies) "
                                "the lock left plain)",
                                label, display_name, outcome.needs_user_decision.size(),
                                outcome.standing_failures.size())};
            }
            return {log::Level::Warn,
                    fmt::format("{}: folder {} needs attention ({} user-decision finding(s))", label,
                                display_name, outcome.needs_user_decision.size())};
        case recovery::HealSummary::NotFound:
            return {log::Level::Warn, fmt::format("{}: folder {} not found on disk", label, display_name)};
        // Leaves the switch for the return below it, which also catches a value that matches no
        // case.
        case recovery::HealSummary::HardFailure:
            break;
    }
    return {log::Level::Warn, fmt::format("{}: folder {} auto-heal failed ({} error(s))", label, display_name,
                                          outcome.heal_errors.size())};
}

std::vector<std::string> auto_heal_sweep(platform::Platform& platform, core::manifest::Manifest& manifest,
                                         std::string_view label, const std::atomic<bool>* stop) {
    const auto pin = core::manifest::read_pin(manifest);
    if (!pin) {
        log::debug(TARGET, "{}: no PIN set, skipping auto-heal sweep", label);
        return {};
    }
    auto folders = core::manifest::list_folders(manifest);
    if (!folders) {
        log::error(TARGET, "{}: failed to read folders for auto-heal: {}", label,
                   folders.error().to_string());
        return {};
    }
    std::vector<std::string> healed;
    for (const auto& folder : *folders) {
        // Tested before the volume is looked at, so a stop starts no work on this folder. A null
        // stop lets the sweep run through the whole list.
        if (stop != nullptr && stop->load()) {
            log::info(TARGET, "{}: exit requested; auto-heal sweep stopped before folder {}", label,
                      folder.display_name);
            break;
        }
        if (core::volume::offline_folder_volume(manifest, platform, folder)) {
            log::debug(TARGET, "{}: folder {} on offline volume, skipping", label, folder.display_name);
            continue;
        }
        auto outcome = recovery::recover_folder(platform, manifest, folder.id, *pin,
                                                recovery::RecoveryMode::Automatic, stop);
        // A stop comes back as an error too, so it must be told apart before the general error
        // branch, which would log it as a failed heal.
        if (!outcome && outcome.error().is<recovery::RecoverError::Stopped>()) {
            log::info(TARGET,
                      "{}: exit requested; repair of folder {} ({}) stopped between two repairs, to be "
                      "finished at the next start",
                      label, folder.id, folder.display_name);
            break;
        }
        if (!outcome) {
            log::error(TARGET, "{}: auto-heal failed for folder {} ({}): {}", label, folder.id,
                       folder.display_name, outcome.error().to_string());
            continue;
        }
        const SweepLine line = sweep_summary_line(label, folder.display_name, *outcome);
        switch (line.level) {
            case log::Level::Debug:
                log::debug(TARGET, "{}", line.text);
                break;
            case log::Level::Info:
                log::info(TARGET, "{}", line.text);
                break;
            default:
                log::warn(TARGET, "{}", line.text);
                break;
        }
        if (line.silently_healed)
            healed.push_back(folder.display_name);
    }
    return healed;
}

}  // namespace zul::app::lifecycle
