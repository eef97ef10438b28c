/*
 * Answers page requests about folders whose lock or unlock went wrong and about encoded files or
 * folders that no record covers. Each command opens the manifest, hands the disk work to the
 * recovery module and turns the result into JSON. Describing failures prefers the stored rows and
 * only derives new ones from the disk when there are none, while a retry repairs first and then
 * replaces those stored rows. Adoption runs the lockable-path guard against the folders already
 * managed. Except for a description answered from stored rows, all of them need the stored PIN.
 */
#include "commands/recovery_commands.hpp"

#include "commands/command_errors.hpp"
#include "commands/manifest_with_pin.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/path_guard.hpp"
#include "core/encode/engine_types.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/finding_kinds.hpp"
#include "core/recovery/findings.hpp"
#include "core/recovery/folder_recovery.hpp"
#include "core/recovery/location.hpp"
#include "core/recovery/orphan_files.hpp"
#include "core/recovery/orphaned_folders.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace recovery = core::recovery;

namespace {

Answer failures_json(const std::vector<core::manifest::FailureRecord>& records) {
    // Started as an array so that a folder without failures answers [] and not null.
    Answer list = Answer::array();
    for (const auto& r : records)
        list.push_back(core::encode::serialize_failure_record(r));
    return list;
}

// ---- bodies
// -------------------------------------------------------------------------------------------------

CommandResult describe_folder_failures(platform::Platform& platform, std::int64_t folder_id) {
    // Tries the cheapest source first: stored rows, then a single "not found" row, then a scan of
    // the disk. Rows derived here are only returned, not written to the manifest.
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto kept = ZUL_TRY(manifest::list_failures(m, folder_id));
    // Stored rows are returned before the PIN is read, so they can still be shown when no PIN is
    // set.
    if (!kept.empty())
        return failures_json(kept);
    auto pin = manifest::read_pin(m);
    if (!pin)
        return fail(NO_PIN_SET);
    auto record = ZUL_TRY(folder_record(m, folder_id));
    // Checked before the scan: a folder with neither form on disk gets one row saying so, in place
    // of findings about its contents.
    if (recovery::folder_not_found(platform, m, record, *pin))
        return failures_json({recovery::folder_not_found_failure(record, *pin)});
    const auto evidence = recovery::load_folder_evidence(platform, m.path(), record, *pin);
    std::vector<core::manifest::FailureRecord> derived;
    for (const auto& finding : recovery::scan_folder_findings(platform, record, *pin, evidence)) {
        // A finding that has no failure form converts to nothing and is left out, so the answer
        // can be empty even though the scan found something.
        if (auto r = recovery::finding_to_failure(finding))
            derived.push_back(std::move(*r));
    }
    return failures_json(derived);
}

// Repairs one folder, rewrites its stored failures from the outcome and answers with that outcome.
// A failed open of the manifest or a missing PIN returns before any event is sent.
CommandResult retry_folder_failures(platform::Platform& platform, ShellHost& shell, std::int64_t folder_id) {
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    shell.emit(EVENT_LOCK_PROGRESS, nlohmann::json{{"folder_id", folder_id}, {"stage", "retrying"}});
    auto outcome =
        recovery::recover_folder(platform, m, folder_id, pin, recovery::RecoveryMode::UserInitiated);
    // Sent before the outcome is checked, so a failed recovery also closes the "retrying" stage
    // that listeners were told about.
    shell.emit(EVENT_LOCK_PROGRESS, nlohmann::json{{"folder_id", folder_id}, {"stage", "finished"}});
    if (!outcome)
        return fail("Retry failed: " + outcome.error().to_string());

    // Copied, not moved, because the whole outcome is still needed for the answer at the end.
    std::vector<core::manifest::FailureRecord> rows = outcome->standing_failures;
    for (const auto& finding : outcome->needs_user_decision) {
        if (auto r = recovery::finding_to_failure(finding))
            rows.push_back(std::move(*r));
    }
    for (const auto& error : outcome->heal_errors)
        rows.push_back(recovery::heal_error_to_failure(error));
    // The new rows take the place of the old set, so all three sources must be gathered first:
    // failures that still stand, findings left to the user, and errors met while healing. With 2,
    // 1 and 1 of them, 4 rows are passed on; with none, an empty list is.
    if (auto stored = manifest::replace_failures(m, folder_id, rows, platform.now()); !stored)
        return fail("Retry failed: Manifest error: " + stored.error().to_string());
    return ZUL_TRY(recovery::retry_outcome_to_json(*outcome));
}

CommandResult scan_for_orphaned_folders(platform::Platform& platform) {
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    Answer list = Answer::array();
    for (const auto& found : recovery::scan_orphaned_locked_folders(platform, m, pin)) {
        list.push_back(recovery::orphaned_folder_to_json(recovery::orphaned_folder_from(found)));
    }
    return list;
}

CommandResult adopt_orphaned_folder(platform::Platform& platform, const std::string& original_path) {
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    // The guard also refuses an overlap with a folder that is already managed, in either of its forms.
    std::vector<OccupiedFolder> occupied;
    if (auto folders = manifest::list_folders(m)) {
        for (const auto& f : *folders) {
            // Exact text comparison. Left in the list, the folder would overlap itself and be
            // refused by the guard with the wrong message.
            if (f.original_path == original_path)
                continue;  // answered as "already managed" below
            // Both forms are recorded, since a locked folder lies under its hidden root. With
            // /home/a/Docs managed, the candidate /home/a/Docs/sub is refused as overlapping it.
            occupied.push_back(OccupiedFolder{f.original_path, recovery::hidden_root_of(f, pin)});
        }
    }
    // Holds references to the locals of this call, so it must not be kept beyond it.
    auto guard = [&](const platform::Path& path) {
        // The folder's plain path does not exist while it is locked: judge its resolved parent and name.
        return check_lockable_path(platform, platform::path_text(path), occupied,
                                   /*allow_missing_last=*/true);
    };
    auto id = ZUL_TRY(recovery::adopt_orphaned_folder(platform, m, pin, original_path, guard));
    log::info(log::TARGET_COMMANDS, "Adopted orphaned folder: {} (id={})", original_path, id);
    return Answer(id);
}

CommandResult recover_orphan_file(platform::Platform& platform, const std::string& ciphered_path) {
    // A relative path would rename whatever lies below the working folder.
    if (auto refused = refuse_unanchored_path(ciphered_path))
        return fail(*refused);
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    // The managed folders go along with the path, so the recovery can judge the file against them.
    auto managed = ZUL_TRY(manifest::list_folders(m));
    auto renamed = ZUL_TRY(recovery::recover_orphan_file(platform, pin, ciphered_path, managed));
    log::info(log::TARGET_COMMANDS, "recover_orphan_file: restored {}", renamed);
    return Answer(renamed);
}

CommandResult scan_folder_for_orphan_files(platform::Platform& platform, std::int64_t folder_id) {
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    auto record = ZUL_TRY(folder_record(m, folder_id));
    // Any failed status ends here, not only a missing path, so an unreachable folder gives an
    // error that cannot be mistaken for an empty result.
    if (!platform.status(record.original_path)) {
        return fail(
            fmt::format("Folder path {} does not exist on disk (mount offline?)", record.original_path));
    }
    log::info(log::TARGET_COMMANDS, "scan_folder_for_orphan_files: scanning {}", record.original_path);
    auto files = recovery::find_orphan_files(platform, m, record, pin);
    log::info(log::TARGET_COMMANDS, "scan_folder_for_orphan_files: found {} orphan(s)", files.size());
    Answer list = Answer::array();
    for (const auto& f : files)
        list.push_back(recovery::orphan_file_to_json(f));
    return list;
}

}  // namespace

void register_recovery_commands(CommandRegistry& registry) {
    // Retry, single-file recovery and the orphan file search run as tasks; the other three run
    // synchronously. The argument keys are the names the caller must send, and their values reach
    // the lambdas in the order listed.
    constexpr auto S = CommandMode::Sync;
    constexpr auto A = CommandMode::Async;
    add_command(
        registry, "describe_folder_failures", S, args(key("folderId", arg_i64)),
        [](const CommandContext& ctx, auto id) { return describe_folder_failures(ctx.platform, id); });
    add_command(registry, "scan_for_orphaned_folders", S, args(),
                [](const CommandContext& ctx) { return scan_for_orphaned_folders(ctx.platform); });
    add_command(
        registry, "adopt_orphaned_folder", S, args(key("originalPath", arg_string)),
        [](const CommandContext& ctx, auto path) { return adopt_orphaned_folder(ctx.platform, path); });
    add_command(registry, "retry_folder_failures", A, args(key("folderId", arg_i64)),
                [](const CommandContext& ctx, auto id) {
                    return retry_folder_failures(ctx.platform, ctx.shell, id);
                });
    add_command(registry, "recover_orphan_file", A, args(key("cipheredPath", arg_string)),
                [](const CommandContext& ctx, auto path) { return recover_orphan_file(ctx.platform, path); });
    add_command(
        registry, "scan_folder_for_orphan_files", A, args(key("folderId", arg_i64)),
        [](const CommandContext& ctx, auto id) { return scan_folder_for_orphan_files(ctx.platform, id); });
}

}  // namespace zul::commands
