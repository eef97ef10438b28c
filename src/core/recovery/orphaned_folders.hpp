#pragma once
// Orphaned locked folders: hidden roots beside the managed folders or in the user's profile whose
// manifest record is gone, found by their recovery file and registered again as locked folders.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/sidecar/sidecar.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

// The operation name adoption takes the operation lock with, so no sweep sees the folder half-registered.
inline constexpr std::string_view ADOPT_OPERATION = "adopt";

// A hidden root the search found: the record of its recovery file and where the root is now (which may
// be elsewhere than beside the record's original path, when the user moved it).
struct FoundOrphan {
    sidecar::RecoveryMetadata metadata;
    std::filesystem::path hidden_root;
};

// One entry of the orphan search's answer: seven members of the recovery file's record, then the plain
// path the folder gets where it is now (its hidden root's folder joined with its name), which adoption
// takes.
struct OrphanedFolder {
    std::string original_path;
    std::string display_name;
    std::int64_t locked_conceal_bytes = 0;
    std::string locked_at;
    std::optional<std::int64_t> locked_file_count;
    std::optional<std::int64_t> locked_dir_count;
    std::optional<std::int64_t> locked_total_bytes;
    std::string current_path;

    bool operator==(const OrphanedFolder&) const = default;
};

// The entry for a found hidden root (version, canary and inode are not passed on).
OrphanedFolder orphaned_folder_from(const FoundOrphan& found);

// The entry as a JSON object in member order, absent counts as null.
nlohmann::ordered_json orphaned_folder_to_json(const OrphanedFolder& folder);

// Looks through the parent folder of every managed folder and the profile folder for hidden roots that
// belong to no managed folder and whose recovery file reads with `pin`, and returns their records in the
// order found, with where each root is.  Never fails and never changes the manifest or the disk; logs a
// debug line per refused recovery file and an info line per find, under the recovery file's log target.
std::vector<FoundOrphan> scan_orphaned_locked_folders(platform::Platform& platform,
                                                      manifest::Manifest& manifest, std::string_view pin);

// The lockable-path guard as adoption uses it: given the path to adopt (its parent resolved, its last
// component as given), nothing when it may be managed, else the refusal text.
using LockablePathGuard = std::function<std::optional<std::string>(const std::filesystem::path& path)>;

// Registers the locked folder whose plain path was `original_path` again, from the recovery file in its
// hidden root: the guard, a folder already managed, an invalid path, a path without a parent, a locked
// folder missing on disk, an unreadable recovery file and a recovery file made for another folder name
// refuse in that order.  A folder moved with its name (the recovery file names the same last component
// under another parent) is taken at `original_path`, its new place, and its recovery file is rewritten
// there so that the engines know it as the folder's own; nothing else on disk changes.  The record is written
// in one statement (status "locked" with the file's level, the hidden root's file index and the counts when
// all three are known) while the operation lock is held; a held lock is refused with its busy text.  Returns
// the new folder's id, or the refusal text.
std::expected<std::int64_t, std::string> adopt_orphaned_folder(platform::Platform& platform,
                                                               manifest::Manifest& manifest,
                                                               std::string_view pin,
                                                               const std::string& original_path,
                                                               const LockablePathGuard& guard);

}  // namespace zul::core::recovery
