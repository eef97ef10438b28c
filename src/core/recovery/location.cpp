/*
 * Works out where a managed folder stands by combining its manifest record with what the disk
 * shows. The checks rest on hidden_root_path, which derives the concealed sibling's path from the
 * stored path and the PIN; the record-based functions reach it through hidden_root_of, then probe
 * that path and the plain one. locate_folder turns the probes into a target, while
 * folder_not_found and folder_beside_hidden_root cover the cases where neither or both are there.
 * No state is kept between calls, so an answer holds only for the moment of its probes.
 */
#include "core/recovery/location.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/volume/folder_volume.hpp"

namespace zul::core::recovery {

std::string_view target_state_name(TargetState state) {
    switch (state) {
        case TargetState::Locked:
            return "Locked";
        case TargetState::Unlocked:
            return "Unlocked";
        case TargetState::Ambiguous:
            break;
    }
    // Reached by Ambiguous and by a value outside the enum; with no default case, compilers can
    // warn when a new enumerator is left out.
    return "Ambiguous";
}

std::optional<std::filesystem::path> hidden_root_path(const std::filesystem::path& original_path,
                                                      std::string_view pin) {
    // A trailing separator names the same folder ("/a/b/" is "/a/b").
    std::filesystem::path path = original_path;
    // "/" has no relative part, so it is not shortened, and its empty file name ends the call just
    // below.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == ".." || !path.has_parent_path())
        return std::nullopt;
    const std::filesystem::path parent = path.parent_path();
    if (parent == path)
        return std::nullopt;
    const std::string& name_bytes = name.native();
    if (!codec::check_utf8(name_bytes))
        return std::nullopt;
    return parent / codec::hidden_root_name(name_bytes, pin);
}

std::optional<std::filesystem::path> hidden_root_of(const manifest::FolderRecord& record,
                                                    std::string_view pin) {
    return hidden_root_path(std::filesystem::path(record.original_path), pin);
}

bool path_exists(platform::Platform& platform, const std::filesystem::path& path) {
    return platform.status(path).has_value();
}

bool path_is_dir(platform::Platform& platform, const std::filesystem::path& path) {
    auto info = platform.status(path);
    return info && info->type == platform::EntryType::Directory;
}

bool is_interrupted_status(const manifest::StoredStatus& status) {
    using S = manifest::FolderStatus;
    return status == S::PartialFailure || status == S::RecoveryRequired || status == S::Locking ||
           status == S::Unlocking;
}

TargetState locate_folder(platform::Platform& platform, const manifest::FolderRecord& record,
                          std::string_view pin) {
    const manifest::StoredStatus& status = record.status;
    // A settled status is taken at its word without a probe: a "locked" record gives Locked even
    // when its hidden root is gone.
    if (status == manifest::FolderStatus::Locked)
        return TargetState::Locked;
    if (status == manifest::FolderStatus::Unlocked)
        return TargetState::Unlocked;
    // A run that ended in "locking" or "unlocking" was interrupted: only the disk tells how far it got.
    if (!is_interrupted_status(status))
        return TargetState::Ambiguous;

    const auto hidden = hidden_root_of(record, pin);
    if (!hidden)
        return TargetState::Ambiguous;
    // The order decides when both directories exist: an "unlocking" folder whose hidden root is
    // still there is Locked, whatever stands at the plain path.
    if (path_is_dir(platform, *hidden))
        return TargetState::Locked;
    if (path_is_dir(platform, std::filesystem::path(record.original_path)))
        return TargetState::Unlocked;
    return TargetState::Ambiguous;
}

namespace {

// True only when the system answers that nothing is at `path` (or a component of it is no folder).
bool answers_not_found(platform::Platform& platform, const std::filesystem::path& path) {
    auto info = platform.status(path);
    if (info)
        return false;
    // Other errors, such as a denied permission, prove nothing, because the entry may still be
    // there. ENOTDIR does prove absence: "/a/b/c" cannot exist while "/a/b" is a regular file.
    return info.error().kind == platform::IoKind::NotFound || info.error().code == ENOTDIR;
}

}  // namespace

bool folder_not_found(platform::Platform& platform, manifest::Manifest& manifest,
                      const manifest::FolderRecord& record, std::string_view pin) {
    if (record.has_status(manifest::FolderStatus::Unlocked))
        return false;
    const auto hidden = hidden_root_of(record, pin);
    if (!hidden)
        return false;
    // An unplugged drive leaves its mount point behind, empty: nothing on it reads as there.
    if (volume::offline_folder_volume(manifest, platform, record))
        return false;
    return answers_not_found(platform, std::filesystem::path(record.original_path)) &&
           answers_not_found(platform, *hidden);
}

manifest::FailureRecord folder_not_found_failure(const manifest::FolderRecord& record, std::string_view pin) {
    // The "-" fallback is not reached for a record that folder_not_found accepted with the same
    // PIN, since that needs a hidden root.
    const auto hidden = hidden_root_of(record, pin);
    // fmt::runtime has the pattern parsed during the call, so placeholders that do not fit the
    // arguments throw instead of failing to compile.
    return manifest::FailureRecord{record.original_path,
                                   fmt::format(fmt::runtime(FOLDER_NOT_FOUND_REASON), record.original_path,
                                               hidden ? platform::path_text(*hidden) : std::string("-")),
                                   manifest::FailureOperation::Retry, manifest::Phase::LocateFolder};
}

std::optional<manifest::FailureRecord> folder_beside_hidden_root(platform::Platform& platform,
                                                                 const manifest::FolderRecord& record,
                                                                 std::string_view pin) {
    // The record's status is not looked at: two directories are enough for a failure record, so
    // the caller must already know that the target is Locked.
    const auto hidden = hidden_root_of(record, pin);
    if (!hidden || !path_is_dir(platform, *hidden) ||
        !path_is_dir(platform, std::filesystem::path(record.original_path)))
        return std::nullopt;
    // The pattern numbers its arguments and uses {0} twice, so the plain path must stay first and
    // the hidden root second.
    return manifest::FailureRecord{record.original_path,
                                   fmt::format(fmt::runtime(FOLDER_BESIDE_HIDDEN_ROOT_REASON),
                                               record.original_path, platform::path_text(*hidden)),
                                   manifest::FailureOperation::Retry, manifest::Phase::LocateFolder};
}

}  // namespace zul::core::recovery
