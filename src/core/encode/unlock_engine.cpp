#include "core/encode/unlock_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/dir_tree.hpp"
#include "core/encode/engine_phases.hpp"
#include "core/encode/engine_run.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_names.hpp"
#include "core/encode/folder_times.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/pass_context.hpp"
#include "core/encode/unlock_steps.hpp"
#include "core/fileops/confined_platform.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/rename_retry.hpp"
#include "core/fileops/walk.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoError;
using platform::IoKind;
using platform::path_text;

constexpr const char* T = log::TARGET_ENCODE;

constexpr std::string_view HIDDEN_ROOT_KEPT_PREFIX =
    "Hidden folder was not restored: a folder already exists at ";

using Result = std::expected<FolderOpResult, EngineError>;

// The record of an unlock that found a new folder at the original path and left the locked one hidden.
bool is_hidden_root_kept_record(const FailureRecord& record) {
    return record.operation == FailureOperation::Unlock && record.phase == Phase::RenameRoot &&
           record.reason.starts_with(HIDDEN_ROOT_KEPT_PREFIX);
}

// One unlock run past its checks and the record of its directory names: the phases and what they hand
// on to each other.
struct UnlockRun {
    platform::Platform& platform;
    manifest::Manifest& manifest;
    const manifest::FolderRecord& record;
    std::string_view pin;
    std::int64_t folder_id;
    const ProgressReporter* reporter;
    FlipLength flip_length;
    std::filesystem::path original;
    std::filesystem::path hidden_root;
    std::filesystem::path tree_root;
    bool original_exists;
    bool hidden_exists;
    FlipJournal& journal;
    const FlipEvidenceIndex* earlier;
    DirTree& dirs;
    std::vector<FailureRecord>& failures;
    EnginePhases phases;

    std::uint64_t total = 0;
    std::uint64_t restored = 0;
    // The tree's directories under their plain names, as the file pass found them.
    std::vector<std::string> tree_dirs;

    // The context of the run's passes.
    PassContext pass() const {
        return PassContext{platform,    pin,      RunKind::Unlock, LockMode::Fresh,
                           flip_length, &journal, earlier,         failures};
    }

    // remove_hidden and rename_root, when the root is still hidden.
    PhaseResult show_root() {
        if (!original_exists) {
            ZUL_TRY(phases.enter(manifest::FolderPhase::RemoveHidden));
            log::info(T, "[UNLOCK] Phase 1: remove_hidden");
            if (auto shown = fileops::remove_hidden(platform, hidden_root); !shown) {
                log::warn(T, "[UNLOCK] remove_hidden failed: {}", shown.error().to_string());
            }
            ZUL_TRY(phases.enter(manifest::FolderPhase::RenameRoot));
            log::info(T, "[UNLOCK] Phase 2: rename_root {}", record.original_path);
            ZUL_TRY(fileops::rename_with_retry(platform, hidden_root, original));
        } else {
            log::info(T, "[UNLOCK] Skipping phases 1-2 (root already restored)");
            if (hidden_exists) {
                // Someone made a new folder under the original name: that one is unlocked, but the locked
                // data stays hidden beside it, so the run must not read as a clean unlock.
                failures.push_back(FailureRecord{path_text(hidden_root),
                                                 std::string(HIDDEN_ROOT_KEPT_PREFIX) + record.original_path,
                                                 FailureOperation::Unlock, Phase::RenameRoot});
            }
        }
        return std::string();
    }

    PhaseResult rename_dirs() {
        log::info(T, "[UNLOCK] Phase 3: rename_dirs");
        dirs.rebase(tree_root, original);
        run_restore_dirs(pass(), dirs);
        dirs.repath_unreadable(failures);
        log::info(T, "[UNLOCK] Phase 3 complete");
        return std::string();
    }

    PhaseResult restore_files() {
        auto collected = fileops::collect_folder_files(platform, original, FailureOperation::Unlock);
        for (auto& f : collected.failures)
            failures.push_back(std::move(f));
        // The lock never renames a link, so one under a name the lock gave stands where another program
        // put it, in place of a concealed entry the walk could then not enter: the folder is not done.
        for (const auto& link : collected.links) {
            const auto name = utf8_file_name(link);
            if (name && earlier->may_have_given(parse_flip_name(*name).stem)) {
                failures.push_back(FailureRecord{path_text(link), std::string(UNLOCK_LINK_IN_PLACE),
                                                 FailureOperation::Unlock, Phase::WalkFiles});
            }
        }
        note_folders_gone(collected.directories);
        note_folders_unmet(collected.directories);
        tree_dirs = std::move(collected.directories);
        total = collected.files.size();
        log::info(T, "[UNLOCK] Phase 4: un-flip + decode — {} files, {} bytes each", total,
                  flip_length.bytes());
        report(reporter, OperationProgress::Started{folder_id, total});

        const PassContext ctx = pass();
        UnlockJobState state(ctx, original, total, reporter, folder_id);
        run_unlock_restore_pass(state, collected.files);
        restored = state.restored.load();
        log::info(T, "[UNLOCK] Phase 4 complete — {}/{} un-flipped, {} failures", restored, total,
                  failures.size());
        if (!failures.empty()) {
            std::size_t before = failures.size();
            std::size_t removed = reconcile_unlock_files(ctx);
            if (removed > 0) {
                log::info(T, "[UNLOCK] Phase 4 reconciliation: recovered {}/{} transient failures", removed,
                          before);
            }
        }
        return fmt::format(" files={} flipped={} failures={}", total, restored, failures.size());
    }

    // Every folder of the plan must be where the renames left it, among the directories the file walk met
    // (`walked`): one that another program moved aside, or put a link in place of, while the walk listed
    // its parent was not walked, and the files in it may still be concealed.  One record for the topmost
    // such folder, unless a record names its place already.
    void note_folders_gone(const std::vector<std::string>& walked) {
        const std::unordered_set<std::string_view> met(walked.begin(), walked.end());
        std::unordered_set<std::string> named;
        for (const auto& f : failures)
            named.insert(f.path);
        const auto& nodes = dirs.nodes();
        std::vector<bool> gone(nodes.size(), false);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const std::filesystem::path now_at = dirs.path_of(i);
            gone[i] = !met.contains(now_at.native());
            if (!gone[i] || (nodes[i].parent != DirNode::TOP && gone[nodes[i].parent]))
                continue;
            const std::string text = path_text(now_at);
            if (named.contains(text))
                continue;
            log::warn(T, "[UNLOCK] Folder {} was not found by the file walk", text);
            failures.push_back(FailureRecord{text, std::string(UNLOCK_FOLDER_GONE), FailureOperation::Unlock,
                                             Phase::WalkFiles});
        }
    }

    // Every folder the journal records (the lock records each one it finds) must be among the directories
    // the file walk met (`walked`, the root first), by its identity, wherever it stands and whatever it is
    // called now: one moved out of the folder, or aside while a listing left it out of the plan and the
    // walk, may still hold concealed files, and only the journal, kept for a later retry, tells them from
    // the user's once they are back.  One record for each folder not met.
    void note_folders_unmet(const std::vector<std::string>& walked) {
        std::optional<std::unordered_set<std::uint64_t>> met;  // read once a recorded folder asks for it
        const auto unmet = earlier->recorded_folders_unmet([&](std::uint64_t folder) {
            if (!met) {
                met.emplace();
                for (const auto& dir : walked) {
                    if (auto index = platform.file_index(dir))
                        met->insert(*index);
                }
            }
            return met->contains(folder);
        });
        for (const FolderTime& time : unmet) {
            std::string reason = folder_out_of_sight_reason(*earlier, time.file_index);
            log::warn(T, "[UNLOCK] {}", reason);
            failures.push_back(FailureRecord{path_text(original), std::move(reason), FailureOperation::Unlock,
                                             Phase::WalkFiles});
        }
    }

    // A clean run ends by removing the recovery file; one left behind keeps the folder from reading as
    // cleanly unlocked.  Then the outcome goes to the manifest (finish_run).
    std::expected<manifest::FolderStatus, EngineError> finish() {
        if (failures.empty()) {
            // Only this folder's own recovery file goes: an entry of the user's at its names stays.
            auto foreign =
                sidecar::foreign_recovery_entry(platform, original, pin, record.original_path, record.inode);
            platform::IoStatus deleted;
            if (!foreign) {
                deleted = std::unexpected(foreign.error());
            } else if (*foreign) {
                log::warn(T, "[UNLOCK] {} is not this folder's recovery file: left as it is",
                          path_text(**foreign));
                // Beside a user's file at the temporary name, this folder's own recovery file still goes.
                const auto own = sidecar::sidecar_path(original);
                if (**foreign != own) {
                    if (auto removed = platform.remove_file(own);
                        !removed && removed.error().kind != IoKind::NotFound)
                        deleted = std::unexpected(removed.error());
                }
            } else {
                deleted = sidecar::delete_sidecar(platform, original);
            }
            if (!deleted) {
                failures.push_back(FailureRecord{
                    path_text(sidecar::sidecar_path(original)),
                    fmt::format("Failed to delete recovery file: {}", deleted.error().to_string()),
                    FailureOperation::Unlock, Phase::RecoveryFile});
            }
        }
        // Last of all the changes in the tree (the recovery file's removal changed the root's entries too),
        // and before the run's flush, which makes them durable with the rest.
        const std::size_t timed = restore_folder_times(platform, *earlier, tree_dirs);
        log::debug(T, "[UNLOCK] {} of {} folder(s) given back their modification times", timed,
                   tree_dirs.size());
        return finish_run(manifest, pass(), folder_id, original);
    }
};

// The phases of an unlock below its root, in their order.
constexpr RunPhase<UnlockRun> UNLOCK_TREE_PHASES[] = {
    {manifest::FolderPhase::RenameDirs, Phase::RenameDirs, &UnlockRun::rename_dirs},
    {manifest::FolderPhase::FlipHeaders, Phase::UnflipAndDecode, &UnlockRun::restore_files},
};

}  // namespace

Result unlock_tree(manifest::Manifest& manifest, platform::Platform& system, std::int64_t folder_id,
                   std::string_view pin, const ProgressReporter* reporter) {
    // ---- checks: a refusal here changes nothing ---------------------------------------------------------
    const manifest::FolderRecord record =
        ZUL_TRY(open_run(manifest, system, RunKind::Unlock, pin, folder_id));
    const std::filesystem::path original(record.original_path);
    auto folder_name = utf8_file_name(original);
    if (!folder_name || !original.has_relative_path())
        return std::unexpected(EngineError{EngineError::NoParent{}});

    // ---- start ------------------------------------------------------------------------------------------
    const std::filesystem::path hidden_root =
        original.parent_path() / codec::hidden_root_name(*folder_name, pin);
    // Every entry of the folder is reached through its parent's handle, whatever links another program
    // puts in the way meanwhile.
    fileops::ConfinedPlatform confined(system, {original, hidden_root});
    platform::Platform& platform = confined;
    const FlipLength flip_length(*record.locked_conceal_bytes);
    log::info(T, "[UNLOCK] Starting unlock for folder_id={} conceal_bytes={}", folder_id,
              flip_length.bytes());
    const RunClock clock(platform, RunKind::Unlock, folder_id, original, flip_length.bytes());
    const bool original_exists = static_cast<bool>(platform.status(original));
    const bool hidden_exists = static_cast<bool>(platform.status(hidden_root));
    if (!original_exists && !hidden_exists) {
        log::error(T, "[UNLOCK] Folder not found at either path");
        return std::unexpected(IoError::custom(
            IoKind::NotFound,
            fmt::format("Folder not found at {} or {}", record.original_path, path_text(hidden_root))));
    }

    // The lock kept its evidence under the root's identity; the hidden root is the locked one when a
    // folder of the same name stands beside it.
    auto journal_file =
        flip_journal_path_for(platform, manifest.path(), hidden_exists ? hidden_root : original);
    if (!journal_file) {
        return std::unexpected(IoError::custom(
            journal_file.error().kind,
            fmt::format("Could not read the identity of the folder: {}", journal_file.error().to_string())));
    }

    ZUL_TRY(manifest::set_status(manifest, folder_id, manifest::FolderStatus::Unlocking));
    std::vector<FailureRecord> failures;
    FlipJournal journal(platform, *journal_file);
    report(reporter, OperationProgress::Stage{folder_id, std::string(STAGE_RENAMING_FOLDERS)});

    // The directory names are read and recorded before the root moves: from the moment the root has its
    // plain name again, a crash leaves a folder that recovery restores toward unlocked, and it must then
    // be able to tell every encoded directory name, the short ones included.
    const std::filesystem::path tree_root = original_exists ? original : hidden_root;
    // Both present: the folder at the original path is a new one of the user's, never locked, and the
    // locked data is still in the hidden root; neither tree may be touched.
    const bool beside_new_folder = original_exists && hidden_exists;
    // What earlier runs recorded tells whether a file found in the window still needs inverting, and
    // which names were never encoded.  The folder holds the user's names beside the program's (a file
    // copied into the hidden root, one an unlock that stopped part-way left visible): only recorded names
    // are decoded, unless the records are lost.
    const FlipEvidenceIndex earlier =
        read_earlier_evidence(platform, journal, RunKind::Unlock, original_exists);
    DirTree dirs;
    if (!beside_new_folder) {
        std::vector<std::filesystem::path> subdirs;
        if (auto entries = list_dir_twice(platform, tree_root); !entries) {
            failures.push_back(dir_read_failure(original, entries.error(), FailureOperation::Unlock));
        } else {
            for (auto& entry : *entries) {
                if (entry.type == platform::EntryType::Directory)
                    subdirs.push_back(tree_root / entry.name);
            }
        }
        const PassContext ctx{platform,    pin,      RunKind::Unlock, LockMode::Fresh,
                              flip_length, &journal, &earlier,        failures};
        dirs = plan_restore_dirs(ctx, subdirs);
    }

    UnlockRun run{platform,
                  manifest,
                  record,
                  pin,
                  folder_id,
                  reporter,
                  flip_length,
                  original,
                  hidden_root,
                  tree_root,
                  original_exists,
                  hidden_exists,
                  journal,
                  &earlier,
                  dirs,
                  failures,
                  EnginePhases(manifest, folder_id, "UNLOCK")};
    // The phases, in their order: the root first (the directory names are recorded already), then, unless the
    // folder at the original path is not the locked one, the directories and the files.
    ZUL_TRY(run.phases.run_stage(Phase::RootAndHidden, [&] { return run.show_root(); }));
    if (beside_new_folder) {
        log::warn(T, "[UNLOCK] Skipping phases 3-4: the folder at {} is not the locked one",
                  record.original_path);
    } else {
        ZUL_TRY(run.phases.run_all(run, UNLOCK_TREE_PHASES));
    }

    // ---- bookkeeping -----------------------------------------------------------------------------------
    const manifest::FolderStatus status = ZUL_TRY(run.finish());
    log::info(T, "[UNLOCK] Complete folder_id={} status={} failures={}", folder_id, to_text(status),
              failures.size());
    return clock.finish(FolderOpResult{status, std::move(failures), run.restored, run.total}, reporter);
}

std::expected<bool, EngineError> open_unlock_session(manifest::Manifest& manifest,
                                                     platform::Platform& platform, std::int64_t folder_id,
                                                     std::uint32_t minutes, const FolderOpResult& result) {
    // Beside a new folder of the same name nothing was unlocked: a session would relock that folder, which
    // the program never locked.
    if (std::ranges::any_of(result.failures, is_hidden_root_kept_record)) {
        log::warn(T, "[UNLOCK] No unlock session for folder_id={}: its data is still hidden", folder_id);
        return false;
    }
    const std::int64_t now = manifest::unix_seconds(platform.now());
    const std::int64_t expires = now + static_cast<std::int64_t>(minutes) * 60;
    ZUL_TRY(manifest::set_session_expiry(manifest, folder_id, expires));
    return true;
}

Result unlock_with_session(manifest::Manifest& manifest, platform::Platform& platform, std::int64_t folder_id,
                           std::string_view pin, const SessionUnlock& session) {
    FolderOpResult result = ZUL_TRY(unlock_tree(manifest, platform, folder_id, pin, session.reporter));
    ZUL_TRY(open_unlock_session(manifest, platform, folder_id, session.minutes, result));
    return result;
}

}  // namespace zul::core::encode
