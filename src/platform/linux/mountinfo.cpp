/*
 * Answers which mount holds a path and what kind of file system it is. The text of
 * /proc/self/mountinfo is cut into lines and fields, each usable line becomes a MountEntry, and a
 * component-wise prefix search picks the entry for a path. Parsing and searching work on plain
 * text and paths; the LinuxPlatform methods then add what needs the disk, the removable flag from
 * /sys and the UUID from /dev/disk/by-uuid. Nothing is cached, so mounts() and mount_of() read the
 * table afresh on each call.
 */
#include "platform/linux/mountinfo.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_platform.hpp"

namespace zul::platform {

namespace {

// Compared exactly and case-sensitively with the unescaped type field. FUSE file systems appear
// there as "fuse." plus a subtype, so some are listed in both spellings.
constexpr std::array<std::string_view, 16> NETWORK_FS_TYPES{
    "nfs",  "nfs4",      "cifs",           "smb3",  "smbfs",       "fuse.sshfs", "sshfs", "9p",
    "ceph", "glusterfs", "fuse.glusterfs", "davfs", "fuse.davfs2", "afs",        "smb2",  "ncpfs",
};

// The views point into `line`, so its text must outlive them. Runs of spaces count as one
// separator, so no field is ever empty.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        pos = end;
    }
    return fields;
}

bool parse_unsigned(std::string_view text, unsigned& value) {
    if (text.empty())
        return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so the next multiplication starts from at most 32 bits and
        // cannot wrap a 64-bit unsigned long. `value` is left untouched on failure.
        if (result > 0xFFFFFFFFul)
            return false;
    }
    value = static_cast<unsigned>(result);
    return true;
}

// The components of an absolute, lexically normal path, without the empty one a trailing "/" leaves.
std::vector<std::string> components(const Path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal())
        parts.push_back(part.native());
    // "/mnt/data/" splits into "/", "mnt", "data" and an empty part; without dropping the last, it
    // would not be a prefix of "/mnt/data/a".
    while (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    return parts;
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
    if (prefix.size() > of.size())
        return false;
    // Whole components are compared, so "/mnt/data" is no prefix of "/mnt/database", as a plain
    // string comparison would have it.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] != of[i])
            return false;
    }
    return true;
}

// Returns an index rather than an entry, so callers can search a list of bare mount points and map
// the result back to their own records.
std::optional<std::size_t> containing_index(const std::vector<Path>& mount_points, const Path& path) {
    std::error_code ec;
    Path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec || !absolute.is_absolute())
        return std::nullopt;
    auto target = components(absolute);
    std::optional<std::size_t> best;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < mount_points.size(); ++i) {
        auto parts = components(mount_points[i]);
        if (!is_prefix(parts, target))
            continue;
        if (!best || parts.size() >= best_len) {  // ">=": a later mount on the same point is on top
            best = i;
            best_len = parts.size();
        }
    }
    return best;
}

std::string read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Copies the stream to its end instead of asking for a size first, because files under /proc
    // report a size of 0.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel's removable flag of a block device; a partition carries it on its parent disk.
bool is_removable_block_device(unsigned major, unsigned minor) {
    if (major == 0)
        return false;  // anonymous devices (tmpfs, overlay, network shares, ...)
    // The major:minor entry is a symbolic link to the device's own folder, and the kernel resolves
    // ".." after following it. For a partition that leads to the parent disk, so this path must
    // not be normalised as text.
    std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    for (const std::string& candidate : {base + "/removable", base + "/../removable"}) {
        std::string flag = read_whole(candidate.c_str());
        // A partition has no flag file of its own, which reads as empty and moves on to the
        // parent.
        if (!flag.empty())
            return flag[0] == '1';
    }
    return false;
}

std::vector<MountEntry> read_mount_table() {
    return parse_mountinfo(read_whole("/proc/self/mountinfo"));
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The size test comes first so that the three characters after the backslash exist before
        // they are read.
        if (field[i] == '\\' && field.size() - i > 3 && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. Three octal digits can reach
            // 511, and a value that does not fit a byte stays as written.
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool is_network_fs_type(std::string_view fs_type) {
    for (auto type : NETWORK_FS_TYPES) {
        if (fs_type == type)
            return true;
    }
    return false;
}

bool is_removable_mount_point(const Path& mount_point) {
    auto parts = components(mount_point);
    return is_prefix(components("/media"), parts) || is_prefix(components("/run/media"), parts);
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto fields = split_spaces(line);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, options
    if (fields.size() < 9)
        return std::nullopt;
    // Six fixed fields come first, then zero or more optional ones, so the "-" has to be searched
    // for. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is field 7, the type 8 and
    // the source 9.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    if (dash + 2 >= fields.size())
        return std::nullopt;

    MountEntry entry;
    std::string_view device = fields[2];
    std::size_t colon = device.find(':');
    if (colon == std::string_view::npos || !parse_unsigned(device.substr(0, colon), entry.dev_major) ||
        !parse_unsigned(device.substr(colon + 1), entry.dev_minor)) {
        return std::nullopt;
    }
    // Unescaped only after splitting; the other way round, a space in a folder name would break
    // the field in two.
    std::string mount_point = unescape_mount_field(fields[4]);
    if (mount_point.empty() || mount_point[0] != '/')
        return std::nullopt;
    entry.info.mount_point = Path(mount_point);
    entry.info.fs_type = unescape_mount_field(fields[dash + 1]);
    entry.source = unescape_mount_field(fields[dash + 2]);
    entry.info.network = is_network_fs_type(entry.info.fs_type);
    entry.info.removable = is_removable_mount_point(entry.info.mount_point);
    // A provisional identity such as "ext4:/dev/sda1", which identify_by_uuid may replace later.
    entry.info.fs_identity = entry.info.fs_type + ":" + entry.source;
    return entry;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (auto entry = parse_mountinfo_line(text.substr(pos, end - pos)))
            entries.push_back(std::move(*entry));
        pos = end + 1;
    }
    return entries;
}

std::optional<MountInfo> mount_containing(const std::vector<MountInfo>& mounts, const Path& path) {
    std::vector<Path> points;
    points.reserve(mounts.size());
    for (const auto& mount : mounts)
        points.push_back(mount.mount_point);
    auto index = containing_index(points, path);
    if (!index)
        return std::nullopt;
    return mounts[*index];
}

// The file-system id of a mounted device, from the links udev keeps in /dev/disk/by-uuid; the
// type-and-source identity stays when the device has none there (shares, pseudo file systems).
static void identify_by_uuid(MountEntry& entry) {
    if (!entry.source.starts_with("/dev/"))
        return;
    std::error_code ec;
    // Both sides are resolved to the real device node, since the source may itself be a link, as
    // under /dev/mapper.
    const Path device = std::filesystem::canonical(entry.source, ec);
    if (ec)
        return;
    // The error_code overloads make a missing or unreadable folder end the loop instead of
    // throwing.
    for (std::filesystem::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        // A separate error code, so one dangling link is skipped without ending the search.
        if (std::filesystem::canonical(it->path(), link_ec) == device && !link_ec) {
            entry.info.fs_identity = "uuid:" + it->path().filename().string();
            return;
        }
    }
}

std::vector<MountInfo> LinuxPlatform::mounts() {
    std::vector<MountInfo> result;
    for (auto& entry : read_mount_table()) {
        if (!entry.info.network && !entry.info.removable) {
            entry.info.removable = is_removable_block_device(entry.dev_major, entry.dev_minor);
        }
        identify_by_uuid(entry);
        result.push_back(std::move(entry.info));
    }
    return result;
}

std::optional<MountInfo> LinuxPlatform::mount_of(const Path& path) {
    auto entries = read_mount_table();
    std::vector<Path> points;
    points.reserve(entries.size());
    for (const auto& entry : entries)
        points.push_back(entry.info.mount_point);
    // `points` was filled in table order, so the index fits `entries` too. Only the chosen entry
    // pays for the lookups in /sys and /dev.
    auto index = containing_index(points, path);
    if (!index)
        return std::nullopt;
    MountEntry& entry = entries[*index];
    if (!entry.info.network && !entry.info.removable) {
        entry.info.removable = is_removable_block_device(entry.dev_major, entry.dev_minor);
    }
    identify_by_uuid(entry);
    return entry.info;
}

bool LinuxPlatform::probe_path(const Path& path) {
    // Follows links and really asks the file system, so it can block on a share that no longer
    // responds. Any failure gives false, including a parent folder that may not be searched.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zul::platform
