#include "core/volume/folder_volume.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/manifest/settings.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"

namespace zul::core::volume {

namespace {

constexpr std::string_view UUID_PREFIX = "uuid:";

// Two identities name different file systems only when they are of one kind: a drive read once with and
// once without its file-system id (udev's links missing for a moment) is not taken for another drive.
bool different_file_system(std::string_view seen, std::string_view now) {
    if (seen.starts_with(UUID_PREFIX) != now.starts_with(UUID_PREFIX))
        return false;
    return seen != now;
}

// True when the volume the folder was seen on is mounted now at its mount point.
bool is_mounted(platform::Platform& platform, const SeenVolume& seen) {
    const std::filesystem::path point(seen.mount_point);
    std::optional<platform::MountInfo> found;
    for (auto& mount : platform.mounts()) {
        if (mount.mount_point == point)
            found = std::move(mount);  // a later mount at the same point is mounted over the earlier one
    }
    return found && !different_file_system(seen.fs_identity, found->fs_identity);
}

// True when `point` lies on an automounter's trigger: its file system comes and goes with use, so its
// absence from the table says nothing about the drive.
bool is_automounted(platform::Platform& platform, const std::filesystem::path& point) {
    auto below = platform.mount_of(point);
    return below && below->fs_type == "autofs";
}

// True when the folder's own path answers with the identity recorded when it was added.
bool folder_answers_at_its_path(platform::Platform& platform, const manifest::FolderRecord& record) {
    if (!record.inode)
        return false;
    auto index = platform.file_index(std::filesystem::path(record.original_path));
    return index && static_cast<std::int64_t>(*index) == *record.inode;
}

}  // namespace

std::string folder_volume_setting(std::int64_t folder_id) {
    return fmt::format("folder_volume:{}", folder_id);
}

std::optional<SeenVolume> seen_volume(manifest::Manifest& manifest, const manifest::FolderRecord& record) {
    auto text = manifest::get_setting(manifest, folder_volume_setting(record.id));
    if (!text)
        return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    SeenVolume seen;
    for (auto [field, member] : {std::pair{&seen.path, "path"}, std::pair{&seen.mount_point, "mount_point"},
                                 std::pair{&seen.fs_identity, "fs_identity"}}) {
        auto it = json.find(member);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        *field = it->get<std::string>();
    }
    if (seen.path != record.original_path || seen.mount_point.empty())
        return std::nullopt;
    return seen;
}

void remember_folder_volume(manifest::Manifest& manifest, platform::Platform& platform,
                            const manifest::FolderRecord& record, const std::filesystem::path& seen_at) {
    auto mount = platform.mount_of(seen_at);
    if (!mount)
        return;
    const SeenVolume now{record.original_path, mount->mount_point.native(), mount->fs_identity};
    if (seen_volume(manifest, record) == now)
        return;
    nlohmann::json json = {
        {"path", now.path}, {"mount_point", now.mount_point}, {"fs_identity", now.fs_identity}};
    // Mount points and paths are the system's bytes; invalid UTF-8 is kept as the replacement character.
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto stored = manifest::set_setting(manifest, folder_volume_setting(record.id), text); !stored) {
        log::warn(log::TARGET_VOLUME, "Could not remember the volume of folder {}: {}", record.id,
                  stored.error().to_string());
    }
}

std::optional<std::string> offline_folder_volume(manifest::Manifest& manifest, platform::Platform& platform,
                                                 const manifest::FolderRecord& record) {
    const std::filesystem::path path(record.original_path);
    if (auto seen = seen_volume(manifest, record); seen && !is_mounted(platform, *seen)) {
        if (!is_automounted(platform, seen->mount_point) && !folder_answers_at_its_path(platform, record)) {
            log::info(log::TARGET_VOLUME, "Folder {} was last seen on {} ({}), which is not mounted",
                      record.id, seen->mount_point, seen->fs_identity);
            return seen->mount_point;
        }
    }
    if (!is_volume_online(platform, path))
        return volume_key(platform, path).value_or("");
    if (platform.status(path))
        remember_folder_volume(manifest, platform, record, path);
    return std::nullopt;
}

}  // namespace zul::core::volume
