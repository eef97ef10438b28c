/*
 * Locks folders again with the PIN stored in the manifest, without anybody being asked. The public
 * functions differ only in the pass they name; one shared routine reads the PIN and the
 * candidates, takes the operation lock once for the whole batch and then runs the lock function on
 * one folder after another. The forms without a lock function supply the real engine and call the
 * forms that take one. A failure is logged and, once there are candidates and a PIN, also returned
 * as text in that folder's outcome.
 */
#include "core/session/relock.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/encode/lock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"

namespace zul::core::session {

namespace {

using encode::fmt_engine_error;

// Due: the relock loop's pass, the expired sessions and the folders left unlocked with none.
enum class Pass { Expired, Due, AllUnlocked };

// The lock engine without a reporter: nobody watches an unattended pass.
LockFolderFn lock_engine(platform::Platform& platform) {
    // Holds the platform by reference, so the returned function must not outlive it; the manifest
    // is passed anew on each call.
    return [&platform](manifest::Manifest& manifest, std::int64_t folder_id, std::string_view pin) {
        return encode::lock_tree(manifest, platform, folder_id, pin, nullptr);
    };
}

manifest::ManifestResult<std::vector<manifest::FolderRecord>> read_candidates(manifest::Manifest& manifest,
                                                                              platform::Platform& platform,
                                                                              Pass pass) {
    switch (pass) {
        case Pass::Expired:
            return manifest::list_expired_sessions(manifest, platform.now());
        case Pass::Due:
            return manifest::list_due_for_relock(manifest, platform.now());
        case Pass::AllUnlocked:
            // Leaves the switch for the return below it, which reads the widest of the candidate
            // lists.
            break;
    }
    return manifest::list_unlocked_folders(manifest);
}

std::vector<RelockOutcome> run_pass(manifest::Manifest& manifest, platform::Platform& platform, Pass pass,
                                    const LockFolderFn& lock_folder) {
    const char* target = log::TARGET_SESSION;
    // The loop's pass is the expired-sessions pass with more candidates: it speaks as that pass does.
    const bool expired = pass != Pass::AllUnlocked;
    // The PIN and the candidates are read before the lock is taken, so a pass with nothing to do
    // never touches the lock file.
    const std::optional<std::string> pin = manifest::read_pin(manifest);
    auto candidates = read_candidates(manifest, platform, pass);
    if (!pin) {
        // Before the PIN is set up there is nothing to relock, and nothing is wrong; a folder to relock
        // with no PIN to lock it with is.
        if (candidates && candidates->empty()) {
            log::debug(target, "No PIN set: nothing to relock");
            return {};
        }
        // A candidate list that could not be read ends here too when there is no PIN; its own
        // error text is then not logged.
        log::error(target, "Cannot relock: no PIN set in manifest");
        return {};
    }

    // The caller gets the same empty list as for "nothing to do"; only the log tells the two
    // apart.
    if (!candidates) {
        const std::string text = manifest::manifest_error_to_string(candidates.error());
        if (expired) {
            log::error(target, "Failed to check expired sessions: {}", text);
        } else {
            log::error(target, "Failed to get unlocked folders: {}", text);
        }
        return {};
    }
    if (candidates->empty())
        return {};

    // The guard lives until this function returns, so no other operation can take the lock between
    // two folders. No folder id is recorded because the lock covers the whole batch.
    auto lock = acquire_operation_lock(manifest, expired ? "relock_expired" : "relock_all", std::nullopt);
    if (!lock) {
        const std::string text = lock.error().to_string();
        if (expired) {
            log::error(target, "Cannot relock expired sessions: {}", text);
        } else {
            log::error(target, "Cannot relock unlocked folders: {}", text);
        }
        // Three candidates give three failed outcomes with the same text, the refusal that names
        // the holder. Volumes are not checked here, so folders on offline volumes are listed as
        // well.
        std::vector<RelockOutcome> refused;
        refused.reserve(candidates->size());
        for (const auto& folder : *candidates)
            refused.push_back({folder.id, std::unexpected(text)});
        return refused;
    }

    if (expired) {
        log::info(target, "Relocking {} folder(s) with expired sessions", candidates->size());
    } else {
        log::info(target, "Relocking {} unlocked folder(s)", candidates->size());
    }

    std::vector<RelockOutcome> outcomes;
    outcomes.reserve(candidates->size());
    for (const auto& folder : *candidates) {
        // An offline folder gets a log line but no outcome, so the answer can be shorter than the
        // candidate list.
        if (volume::offline_folder_volume(manifest, platform, folder)) {
            log::info(target, "Skipping relock of folder {} — volume offline", folder.id);
            continue;
        }
        auto result = lock_folder(manifest, folder.id, *pin);
        // One folder's failure is recorded and the loop goes on with the next.
        if (!result) {
            const std::string text = fmt_engine_error(result.error());
            log::error(target, "Failed to relock folder {}: {}", folder.id, text);
            outcomes.push_back({folder.id, std::unexpected(text)});
            continue;
        }
        log::info(target, "Relocked folder {} — status: {}", folder.id, manifest::to_text(result->status));
        // Success needs both the locked status and an empty failure list. A folder that reports
        // itself locked with one failed file still counts as failed, with a text beginning "1
        // file(s) failed".
        if (result->status == manifest::FolderStatus::Locked && result->failures.empty()) {
            outcomes.push_back({folder.id, {}});
        } else {
            outcomes.push_back({folder.id, std::unexpected(fmt::format("{} file(s) failed; folder is {}",
                                                                       result->failures.size(),
                                                                       manifest::to_text(result->status)))});
        }
    }
    return outcomes;
}

}  // namespace

std::vector<RelockOutcome> relock_expired_sessions(manifest::Manifest& manifest, platform::Platform& platform,
                                                   const LockFolderFn& lock_folder) {
    return run_pass(manifest, platform, Pass::Expired, lock_folder);
}

std::vector<RelockOutcome> relock_due_folders(manifest::Manifest& manifest, platform::Platform& platform,
                                              const LockFolderFn& lock_folder) {
    return run_pass(manifest, platform, Pass::Due, lock_folder);
}

std::vector<RelockOutcome> relock_all_unlocked(manifest::Manifest& manifest, platform::Platform& platform,
                                               const LockFolderFn& lock_folder) {
    return run_pass(manifest, platform, Pass::AllUnlocked, lock_folder);
}

// The temporary function made here lives until the call returns, by which time the pass is over.
std::vector<RelockOutcome> relock_expired_sessions(manifest::Manifest& manifest,
                                                   platform::Platform& platform) {
    return relock_expired_sessions(manifest, platform, lock_engine(platform));
}

std::vector<RelockOutcome> relock_due_folders(manifest::Manifest& manifest, platform::Platform& platform) {
    return relock_due_folders(manifest, platform, lock_engine(platform));
}

std::vector<RelockOutcome> relock_all_unlocked(manifest::Manifest& manifest, platform::Platform& platform) {
    return relock_all_unlocked(manifest, platform, lock_engine(platform));
}

}  // namespace zul::core::session
