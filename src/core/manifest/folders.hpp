#pragma once
// The managed folders (`folders`) and the failure records of each folder's last operation
// (`folder_failures`).  Every function runs its statement(s) on the caller's connection; the two that run
// several (delete_folder, replace_failures) run them in one transaction, joining the caller's when one is
// open.  An UPDATE or DELETE of an id that does not exist changes nothing and is no error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/error.hpp"
#include "core/manifest/failure_record.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/phase.hpp"
#include "core/manifest/stored_value.hpp"

namespace zul::core::manifest {

enum class FolderStatus { Unlocked, Locking, Locked, Unlocking, PartialFailure, RecoveryRequired };

// "unlocked", "locking", "locked", "unlocking", "partial_failure" or "recovery_required".
std::string_view to_text(FolderStatus status);
// The status of an exact status text (letter case included), or nothing.
std::optional<FolderStatus> parse_folder_status(std::string_view text);

// A folder's status as read from the manifest (see StoredValue): a row written by hand or by another
// version may hold a status this version does not know.
using StoredStatus = StoredValue<FolderStatus, parse_folder_status>;

// One row of `folders`, from the columns of the folder queries.
struct FolderRecord {
    std::int64_t id = 0;
    std::string original_path;
    std::string display_name;
    StoredStatus status;
    std::optional<std::string>
        phase;  // the stored text of the FolderPhase last entered (set_phase stores any)
    std::optional<std::int64_t> session_expires_at;  // Unix seconds
    std::optional<std::int64_t> locked_conceal_bytes;
    std::int64_t failure_count = 0;
    std::optional<std::int64_t> inode;  // the folder's 64-bit file index, same bits
    std::optional<std::int64_t> locked_file_count;
    std::optional<std::int64_t> locked_dir_count;  // the root included
    std::optional<std::int64_t> locked_total_bytes;

    // True when the status is `s` (never for a status text this version does not know).
    bool has_status(FolderStatus s) const { return status == s; }

    bool operator==(const FolderRecord&) const = default;
};

// The name shown for a folder: the path's last component when it has one that is valid text, otherwise
// the whole path text.
std::string display_name_of(std::string_view path);

// RFC 3339 UTC text "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", with the shortest of the three
// fraction lengths that is exact and none for a whole second.
std::string format_recorded_at(std::chrono::sys_time<std::chrono::nanoseconds> time);
// Whole seconds since the Unix epoch, as session expiries are stored.
inline std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Adds a folder as "unlocked" and returns its row id; a path already managed fails (UNIQUE constraint).
ManifestResult<std::int64_t> insert_folder(Manifest& manifest, std::string_view path);
// Every folder record, in ascending id order.
ManifestResult<std::vector<FolderRecord>> list_folders(Manifest& manifest);
// The record of `folder_id`, or nothing when no folder has that id; reads that one row only.
ManifestResult<std::optional<FolderRecord>> get_folder(Manifest& manifest, std::int64_t folder_id);
// The record of `folder_id` among `folders` (as list_folders answers them), or null.
const FolderRecord* find_folder(const std::vector<FolderRecord>& folders, std::int64_t folder_id);
// The "unlocked" and "partial_failure" folders whose session ended before the second of `now`.
ManifestResult<std::vector<FolderRecord>> list_expired_sessions(Manifest& manifest,
                                                                std::chrono::system_clock::time_point now);
// The folders of list_expired_sessions together with every "unlocked" folder that has no session at all.
ManifestResult<std::vector<FolderRecord>> list_due_for_relock(Manifest& manifest,
                                                              std::chrono::system_clock::time_point now);
// The "unlocked" and "partial_failure" folders.
ManifestResult<std::vector<FolderRecord>> list_unlocked_folders(Manifest& manifest);
// The "locking" and "unlocking" folders (interrupted operations).
ManifestResult<std::vector<FolderRecord>> list_in_progress_folders(Manifest& manifest);
// A locked folder found on disk and taken back into the manifest: what its recovery file tells.
struct AdoptedFolder {
    std::string original_path;
    std::int64_t locked_conceal_bytes = 0;
    std::optional<std::int64_t> inode;
    std::optional<std::int64_t> locked_file_count;  // the three counts are stored together or not at all
    std::optional<std::int64_t> locked_dir_count;
    std::optional<std::int64_t> locked_total_bytes;
};
// Adds the folder as "locked" with its display name and the given values; returns its row id.  A path
// already managed fails (UNIQUE constraint).
ManifestResult<std::int64_t> insert_adopted_folder(Manifest& manifest, const AdoptedFolder& folder);
// Stores the Unix second at which the folder's unlock session ends.
ManifestResult<void> set_session_expiry(Manifest& manifest, std::int64_t folder_id, std::int64_t expires_at);
// Deletes the folder's failure rows and the folder row, both or neither.
ManifestResult<void> delete_folder(Manifest& manifest, std::int64_t folder_id);
// Stores the counts of the locked folder.
ManifestResult<void> set_locked_counts(Manifest& manifest, std::int64_t folder_id, std::int64_t file_count,
                                       std::int64_t dir_count, std::int64_t total_bytes);
// Stores the number of failures of the folder's last operation.
ManifestResult<void> set_failure_count(Manifest& manifest, std::int64_t folder_id, std::int64_t count);
// Sets the status; a text that is not exactly a FolderStatus text is refused with an Io error
// "invalid folder status: {}" (kind InvalidInput) before any statement runs.
ManifestResult<void> set_status(Manifest& manifest, std::int64_t folder_id, std::string_view status);
// Sets one of the six statuses.
ManifestResult<void> set_status(Manifest& manifest, std::int64_t folder_id, FolderStatus status);
// Marks the folder "locked", clears its phase and session expiry and stamps `hidden_at`.
ManifestResult<void> mark_locked(Manifest& manifest, std::int64_t folder_id);
// Marks the folder "unlocked", clears its phase and stamps `restored_at`; the session expiry stays.
ManifestResult<void> mark_unlocked(Manifest& manifest, std::int64_t folder_id);
// Stores a new path and its display name.
ManifestResult<void> update_folder_path(Manifest& manifest, std::int64_t folder_id, std::string_view path);
// Stores the header-flip length the folder was locked with (-1: the whole file).
ManifestResult<void> set_locked_conceal_bytes(Manifest& manifest, std::int64_t folder_id,
                                              std::int64_t length);
// Stores the folder's file index (its 64 bits, as a signed value).
ManifestResult<void> set_inode(Manifest& manifest, std::int64_t folder_id, std::int64_t file_index);
// Stores any phase text, the empty text included.
ManifestResult<void> set_phase(Manifest& manifest, std::int64_t folder_id, std::string_view phase);
// Stores one of the engine phases.
ManifestResult<void> set_phase(Manifest& manifest, std::int64_t folder_id, FolderPhase phase);
// The folder's failure records in insertion order.
ManifestResult<std::vector<FailureRecord>> list_failures(Manifest& manifest, std::int64_t folder_id);
// Deletes the folder's failure records.
ManifestResult<void> clear_failures(Manifest& manifest, std::int64_t folder_id);
// Deletes the folder's failure rows, then inserts `records` in order, all stamped `recorded_at`; a failing
// statement leaves the rows as they were.
ManifestResult<void> replace_failures(Manifest& manifest, std::int64_t folder_id,
                                      const std::vector<FailureRecord>& records,
                                      std::chrono::system_clock::time_point recorded_at);

}  // namespace zul::core::manifest
