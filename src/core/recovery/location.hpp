#pragma once
// Where an interrupted folder is to be completed: its target form from its status and, for an
// interrupted one, from which of its hidden root and its plain folder is on disk; plus the hidden-root
// path and the two path tests that the findings scan and folder recovery share.
//
// Everything here only inspects: nothing on disk or in the manifest changes, nothing is logged.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/manifest/failure_record.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

// The form a folder is to be brought to.
enum class TargetState { Locked, Unlocked, Ambiguous };

// "Locked", "Unlocked" or "Ambiguous", as the value is written in JSON.
std::string_view target_state_name(TargetState state);

// The hidden root of a folder stored at `original_path`: its parent joined with "." + the folder name
// encoded with `pin` + ".noindex"; nothing when the path has no parent or no last component, or that
// component is not valid UTF-8.  Pure.
std::optional<std::filesystem::path> hidden_root_path(const std::filesystem::path& original_path,
                                                      std::string_view pin);

// The hidden root of a record's stored `original_path` (see hidden_root_path).
std::optional<std::filesystem::path> hidden_root_of(const manifest::FolderRecord& record,
                                                    std::string_view pin);

// True when the path's metadata can be read (links followed); every error counts as not existing.
bool path_exists(platform::Platform& platform, const std::filesystem::path& path);

// True when the path's metadata can be read (links followed) and says directory.
bool path_is_dir(platform::Platform& platform, const std::filesystem::path& path);

// True for the statuses of a folder whose last run did not end cleanly: "partial_failure",
// "recovery_required", and "locking" / "unlocking" (a run that was killed).
bool is_interrupted_status(const manifest::StoredStatus& status);

// The target of a folder: from "locked" and "unlocked" alone; for an interrupted status Locked when the
// hidden root is a directory, else Unlocked when the plain folder is one, else Ambiguous; Ambiguous for
// every other status.  Never fails.
TargetState locate_folder(platform::Platform& platform, const manifest::FolderRecord& record,
                          std::string_view pin);

// What the failure view says of a folder that is not found, and what the user can do: the plain path, then
// the hidden root.
inline constexpr std::string_view FOLDER_NOT_FOUND_REASON =
    "Folder not found: neither {} nor its hidden form {} is there. If you moved or renamed it, put it back "
    "where it was and retry, or adopt it from its new place with \"Scan for orphaned folders\"; if it was "
    "deleted, remove it from ZUL (a folder that was moved elsewhere stays concealed once removed).";

// What the failure view says of a locked folder whose stored path holds another folder (one the user made
// there after the locked one was hidden): {0} the plain path, {1} the hidden root.
inline constexpr std::string_view FOLDER_BESIDE_HIDDEN_ROOT_REASON =
    "The folder at {0} is not the one ZUL locked, which is still hidden beside it at {1}. Move or rename the "
    "folder at {0}, then unlock to bring the locked one back.";

// The record of a locked folder (its target Locked) whose plain path is a directory beside its hidden
// root: {original path, FOLDER_BESIDE_HIDDEN_ROOT_REASON, "retry", "locate_folder"}; nothing otherwise.
std::optional<manifest::FailureRecord> folder_beside_hidden_root(platform::Platform& platform,
                                                                 const manifest::FolderRecord& record,
                                                                 std::string_view pin);

// True when the folder reads as not found: its status is not "unlocked", its volume is reachable, and
// neither its plain folder nor its hidden root is there (each answers "not found"; any other error, or a
// hidden root that cannot be formed, is no proof).  A hidden root moved elsewhere is not found either.
// Changes nothing.
bool folder_not_found(platform::Platform& platform, manifest::Manifest& manifest,
                      const manifest::FolderRecord& record, std::string_view pin);

// The failure record of a folder that is not found: {original path, FOLDER_NOT_FOUND_REASON, "retry",
// "locate_folder"}.
manifest::FailureRecord folder_not_found_failure(const manifest::FolderRecord& record, std::string_view pin);

}  // namespace zul::core::recovery
