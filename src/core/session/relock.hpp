#pragma once
// The two unattended relock passes: lock again, with the stored PIN and under one operation lock, every
// folder whose unlock has expired, or every folder left unlocked.  Neither fails: each answers one
// outcome per folder it tried.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encode/engine_types.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::session {

// One folder tried by a relock pass: its id and either success or a failure text.
struct RelockOutcome {
    std::int64_t folder_id = 0;
    std::expected<void, std::string> result;

    bool succeeded() const { return result.has_value(); }
    bool operator==(const RelockOutcome&) const = default;
};

// Locks one folder of the open manifest with the PIN (the lock engine, without a reporter).
using LockFolderFn = std::function<std::expected<encode::FolderOpResult, encode::EngineError>(
    manifest::Manifest& manifest, std::int64_t folder_id, std::string_view pin)>;

// Relocks every "unlocked" or "partial_failure" folder whose session has ended, one at a time with the
// lock engine on `platform`, under the operation lock "relock_expired", skipping folders whose volume is
// offline; an empty list when no PIN is stored, the candidates cannot be read or there are none (then the
// lock is not taken).  Never fails.
std::vector<RelockOutcome> relock_expired_sessions(manifest::Manifest& manifest,
                                                   platform::Platform& platform);

// As relock_expired_sessions, and relocks with them every "unlocked" folder that has no session at all
// (however it got there), which would otherwise never lock again: the relock loop's pass.
std::vector<RelockOutcome> relock_due_folders(manifest::Manifest& manifest, platform::Platform& platform);

// As relock_expired_sessions for every "unlocked" or "partial_failure" folder, under "relock_all".
std::vector<RelockOutcome> relock_all_unlocked(manifest::Manifest& manifest, platform::Platform& platform);

// relock_expired_sessions with `lock_folder` in place of the lock engine.
std::vector<RelockOutcome> relock_expired_sessions(manifest::Manifest& manifest, platform::Platform& platform,
                                                   const LockFolderFn& lock_folder);

// relock_due_folders with `lock_folder` in place of the lock engine.
std::vector<RelockOutcome> relock_due_folders(manifest::Manifest& manifest, platform::Platform& platform,
                                              const LockFolderFn& lock_folder);

// relock_all_unlocked with `lock_folder` in place of the lock engine.
std::vector<RelockOutcome> relock_all_unlocked(manifest::Manifest& manifest, platform::Platform& platform,
                                               const LockFolderFn& lock_folder);

}  // namespace zul::core::session
