#pragma once
// The volume each managed folder was last seen on, kept in the manifest's settings, so a folder whose
// drive has been unplugged reads as offline instead of as moved or deleted: once a drive is unmounted
// its folder's path falls to the mount below it, which answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::volume {

// The setting that keeps where folder `folder_id` was last seen: "folder_volume:{id}".
std::string folder_volume_setting(std::int64_t folder_id);

// Where a folder was last seen: its path then, the mount point and the identity of what was mounted there.
struct SeenVolume {
    std::string path;
    std::string mount_point;
    std::string fs_identity;

    bool operator==(const SeenVolume&) const = default;
};

// What is kept for the folder, or nothing (none kept, unreadable, or kept for another path under a
// reused id).
std::optional<SeenVolume> seen_volume(manifest::Manifest& manifest, const manifest::FolderRecord& record);

// Keeps the volume that holds `seen_at` (the folder's root as found on disk) as the folder's; writes only
// when that differs from what is kept.  A failed write is logged at warn: it costs only the offline answer.
void remember_folder_volume(manifest::Manifest& manifest, platform::Platform& platform,
                            const manifest::FolderRecord& record, const std::filesystem::path& seen_at);

// Nothing when the folder's volume is online; otherwise the volume key to report.  Offline are: the volume
// the folder was last seen on while it is not mounted (no mount at that point, or another file system
// there; the key is that mount point), unless that point is an automounter's or the folder's own path
// answers with the folder's recorded identity (it was moved to another volume); and a volume that the
// reachability cache reads as offline (30 s cache, 2 s probe; its key, or the empty text).  An online folder
// whose path exists is remembered.
std::optional<std::string> offline_folder_volume(manifest::Manifest& manifest, platform::Platform& platform,
                                                 const manifest::FolderRecord& record);

}  // namespace zul::core::volume
