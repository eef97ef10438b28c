#pragma once
// Reading the mount table (/proc/self/mountinfo) and finding the mount that holds a path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace zul::platform {

// One line of the mount table with the fields the volume code needs.
struct MountEntry {
    MountInfo info;          // mount point, type, network; removable only from the mount point here
    std::string source;      // the mounted device or share, unescaped
    unsigned dev_major = 0;  // the st_dev of files on this mount
    unsigned dev_minor = 0;
};

// Undoes the octal escapes (\040 for a space, \011, \012, \134) of a mount table field; other text is kept.
std::string unescape_mount_field(std::string_view field);

// True for the types of file systems reached over a network (nfs, cifs, sshfs, 9p, ceph, ...).
bool is_network_fs_type(std::string_view fs_type);

// True when the mount point is /media, /run/media or below one of them (component-wise).
bool is_removable_mount_point(const Path& mount_point);

// Parses one mountinfo line; nothing for a line that does not have the format.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// Parses a whole mount table text, skipping malformed lines, in the table's order.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount whose mount point is the longest component-wise prefix of `path` (made absolute and
// lexically normal, never resolved on disk, so a dead share is not touched); a later entry with the same
// mount point wins, as it is mounted over the earlier one.  Nothing when no mount point is a prefix.
std::optional<MountInfo> mount_containing(const std::vector<MountInfo>& mounts, const Path& path);

}  // namespace zul::platform
