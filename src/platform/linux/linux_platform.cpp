#include "platform/linux/linux_platform.hpp"
#include "platform/try.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <thread>

namespace zul::platform {

Platform& linux_platform() {
    static LinuxPlatform platform;
    return platform;
}

void limit_heap_retention() {
    // Eight heaps for every thread to share instead of up to eight per processor: the pool's threads free
    // one another's records, and each heap keeps the room freed in it (two heaps kept a little less, but
    // the pool's threads then waited on them).  A fixed threshold keeps the heap giving back its free top
    // instead of raising the threshold to the largest block freed so far, as it does by default; with it,
    // blocks of 128 KiB and more keep their own mappings, as they do at the start by default.
    constexpr int HEAPS = 8;
    constexpr int GIVE_BACK_BYTES = 128 * 1024;
    (void)::mallopt(M_ARENA_MAX, HEAPS);
    (void)::mallopt(M_TRIM_THRESHOLD, GIVE_BACK_BYTES);
}

namespace {

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

constexpr const char* ATTRIBUTES_XATTR = "user.zul.attributes";

std::unexpected<IoError> os_error(int err) {
    return std::unexpected(IoError::from_errno(err));
}

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::File;
    if (S_ISDIR(mode))
        return EntryType::Directory;
    if (S_ISLNK(mode))
        return EntryType::Symlink;
    return EntryType::Other;
}

FileTime time_of(const struct timespec& ts) {
    return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

FileTime time_of(const struct statx_timestamp& ts) {
    return FileTime{static_cast<std::int64_t>(ts.tv_sec), ts.tv_nsec};
}

struct timespec timespec_of(FileTime t) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = static_cast<long>(t.nanoseconds);
    return ts;
}

FileInfo info_of(const struct stat& st) {
    return FileInfo{type_of_mode(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::uint64_t>(st.st_nlink),
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    time_of(st.st_atim),
                    time_of(st.st_mtim)};
}

// A descriptor closed on every path out of a function.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

IoStatus remove_tree_at(int parent_fd, const char* name) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return last_os_error();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT)
            return last_os_error();
        return {};
    }
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return last_os_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    IoStatus result;
    while (true) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                result = last_os_error();
            break;
        }
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        result = remove_tree_at(::dirfd(dir), entry->d_name);
        if (!result)
            break;
    }
    ::closedir(dir);
    if (!result)
        return result;
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return last_os_error();
    return {};
}

}  // namespace

// ---- files and folders ------------------------------------------------------------------------------

namespace {

IoStatus move_file_by_link_in(int from_dir, const char* from, int to_dir, const char* to, int refused_errno) {
    struct stat st {};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_os_error();
    if (!S_ISREG(st.st_mode))
        return os_error(refused_errno);
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
        return last_os_error();
    if (::unlinkat(from_dir, from, 0) != 0) {
        int err = errno;
        ::unlinkat(to_dir, to, 0);  // back to the single name we started with
        return os_error(err);
    }
    return {};
}

IoStatus rename_in(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
    if (replace) {
        if (::renameat(from_dir, from, to_dir, to) != 0)
            return last_os_error();
        return {};
    }
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS)
        return move_file_by_link_in(from_dir, from, to_dir, to, err);
    return os_error(err);
}

// A single entry name for the *_at calls: never empty, ".", ".." or holding a separator.
IoStatus check_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a single entry name: " + name));
    return {};
}

IoResult<int> open_in(int dir, const char* name, const OpenMode& mode) {
    int flags = O_CLOEXEC | O_NOCTTY;
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (mode.create)
        flags |= O_CREAT;
    if (mode.create && mode.exclusive)
        flags |= O_EXCL;
    if (mode.truncate)
        flags |= O_TRUNC;
    if (mode.no_follow)
        flags |= O_NOFOLLOW;
    if (mode.non_blocking)
        flags |= O_NONBLOCK;
    int fd = -1;
    if (mode.keep_access_time) {
        // Only the file's owner may ask for this: anyone else opens it as usual.
        fd = ::openat(dir, name, flags | O_NOATIME, static_cast<mode_t>(mode.mode));
        if (fd >= 0 || errno != EPERM)
            return fd >= 0 ? IoResult<int>(fd) : last_os_error();
    }
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode.mode));
    if (fd < 0)
        return last_os_error();
    return fd;
}

}  // namespace

IoStatus move_file_by_link(const Path& from, const Path& to, int refused_errno) {
    return move_file_by_link_in(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), refused_errno);
}

IoStatus LinuxPlatform::rename_noreplace(const Path& from, const Path& to) {
    return rename_in(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), false);
}

IoStatus LinuxPlatform::rename_replace(const Path& from, const Path& to) {
    return rename_in(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), true);
}

IoResult<int> LinuxPlatform::open_file(const Path& path, const OpenMode& mode) {
    return open_in(AT_FDCWD, path.c_str(), mode);
}

IoResult<std::size_t> LinuxPlatform::read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX))
        return os_error(EINVAL);
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0)
        return last_os_error();
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> LinuxPlatform::write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) {
    ssize_t n;
    if (offset == UINT64_MAX) {
        if (::lseek(fd, 0, SEEK_END) < 0)
            return last_os_error();
        n = ::write(fd, buf.data(), buf.size());
    } else {
        if (offset > static_cast<std::uint64_t>(LLONG_MAX))
            return os_error(EINVAL);
        n = ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    }
    if (n < 0)
        return last_os_error();
    return static_cast<std::size_t>(n);
}

IoStatus LinuxPlatform::sync_file(int fd) {
    if (::fsync(fd) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::sync_filesystem(int fd) {
    if (::syncfs(fd) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::truncate_file(int fd, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(LLONG_MAX))
        return os_error(EINVAL);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
        return last_os_error();
    return {};
}

IoResult<FileInfo> LinuxPlatform::file_info(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_os_error();
    return info_of(st);
}

IoStatus LinuxPlatform::set_file_times(int fd, FileTime accessed, FileTime modified) {
    const struct timespec times[2] = {timespec_of(accessed), timespec_of(modified)};
    if (::futimens(fd, times) != 0)
        return last_os_error();
    return {};
}

namespace {

IoStatus set_modified_time_in(int dir, const char* name, FileTime modified) {
    struct timespec times[2] = {{}, timespec_of(modified)};
    times[0].tv_nsec = UTIME_OMIT;
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return last_os_error();
    return {};
}

}  // namespace

IoStatus LinuxPlatform::set_modified_time(const Path& path, FileTime modified) {
    return set_modified_time_in(AT_FDCWD, path.c_str(), modified);
}

void LinuxPlatform::close_file(int fd) {
    // Linux releases the descriptor even when close reports EINTR; repeating it could close another one.
    if (fd >= 0)
        ::close(fd);
}

namespace {

// Lists the folder open as `fd`, which this takes over (closed on every path out).
IoResult<std::vector<DirEntry>> list_open_dir(int fd) {
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    std::vector<DirEntry> entries;
    // Each entry's inode number, by the same index.
    std::vector<ino_t> inodes;
    int err = 0;
    while (true) {
        errno = 0;
        struct dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        EntryType type;
        switch (entry->d_type) {
            case DT_REG:
                type = EntryType::File;
                break;
            case DT_DIR:
                type = EntryType::Directory;
                break;
            case DT_LNK:
                type = EntryType::Symlink;
                break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT)
                        continue;  // removed while we listed
                    type = EntryType::Other;
                } else {
                    type = type_of_mode(st.st_mode);
                }
                break;
            }
            default:
                type = EntryType::Other;
        }
        entries.push_back(DirEntry{std::move(name), type});
        inodes.push_back(entry->d_ino);
    }
    ::closedir(stream);
    if (err != 0)
        return os_error(err);
    // In the order of the inode numbers, not of the directory's hash: a pass that writes the entries (or
    // renames them) in that order dirties the inode table and the data near one another, and the flush
    // after it writes them back with far fewer seeks.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return inodes[a] != inodes[b] ? inodes[a] < inodes[b] : entries[a].name < entries[b].name;
    });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    return sorted;
}

}  // namespace

IoResult<std::vector<DirEntry>> LinuxPlatform::list_dir(const Path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return last_os_error();
    return list_open_dir(fd);
}

IoResult<FileInfo> LinuxPlatform::symlink_status(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return last_os_error();
    return info_of(st);
}

IoResult<FileInfo> LinuxPlatform::status(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return last_os_error();
    return info_of(st);
}

IoStatus LinuxPlatform::remove_file(const Path& path) {
    if (::unlink(path.c_str()) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::remove_dir(const Path& path) {
    if (::rmdir(path.c_str()) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::remove_all(const Path& path) {
    Path tree = path;
    while (!tree.has_filename() && tree.has_relative_path())
        tree = tree.parent_path();
    if (!tree.has_relative_path())
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "not a tree to remove: " + path.native()));
    // Every step is made relative to one handle of the parent, so a link another program puts in place of
    // a folder on the way between two steps leads none of them elsewhere.
    const Path parent = tree.has_parent_path() ? tree.parent_path() : Path(".");
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno == ENOENT)
            return {};
        return last_os_error();
    }
    const std::string name = tree.filename().native();
    if (name == "." || name == "..")
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "not a tree to remove: " + path.native()));
    return remove_tree_at(dir.get(), name.c_str());
}

IoStatus LinuxPlatform::create_directories(const Path& path, unsigned mode) {
    if (path.empty())
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "empty path"));
    // Find the missing folders from the deepest existing ancestor down.
    std::vector<Path> missing;
    Path current = path.lexically_normal();
    if (current.has_filename() == false && current.has_parent_path() && current != current.root_path()) {
        current = current.parent_path();  // "a/b/" names "a/b"
    }
    while (true) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return os_error(ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            return last_os_error();
        missing.push_back(current);
        Path parent = current.parent_path();
        if (parent.empty() || parent == current)
            break;
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0) {
            if (errno != EEXIST)
                return last_os_error();
            struct stat st {};
            if (::stat(it->c_str(), &st) != 0)
                return last_os_error();
            if (!S_ISDIR(st.st_mode))
                return os_error(ENOTDIR);
            continue;  // made by someone else meanwhile: not ours to chmod
        }
        // The umask may have taken bits away; set exactly `mode` on the folder we just made, through a
        // descriptor so a link put in its place cannot redirect the chmod.
        Fd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            return last_os_error();
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
            return last_os_error();
    }
    return {};
}

namespace {

IoResult<std::uint32_t> get_attributes_of(const char* path) {
    char buf[32];
    ssize_t n = ::lgetxattr(path, ATTRIBUTES_XATTR, buf, sizeof buf);
    if (n < 0) {
        if (errno == ENODATA)
            return 0u;
        if (errno == ERANGE) {
            return std::unexpected(
                IoError::custom(IoKind::InvalidData, "invalid value in user.zul.attributes"));
        }
        return last_os_error();
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, value);
    if (n == 0 || ec != std::errc() || end != buf + n) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, "invalid value in user.zul.attributes"));
    }
    return value;
}

IoStatus set_attributes_of(const char* path, std::uint32_t attributes) {
    if (attributes == 0) {
        if (::lremovexattr(path, ATTRIBUTES_XATTR) != 0 && errno != ENODATA)
            return last_os_error();
        return {};
    }
    std::string text = std::to_string(attributes);
    if (::lsetxattr(path, ATTRIBUTES_XATTR, text.data(), text.size(), 0) != 0)
        return last_os_error();
    return {};
}

// The name of entry `name` of the folder open as `dir`, through that folder's descriptor.
std::string entry_through_fd(int dir, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

}  // namespace

IoResult<std::uint32_t> LinuxPlatform::get_attributes(const Path& path) {
    return get_attributes_of(path.c_str());
}

IoStatus LinuxPlatform::set_attributes(const Path& path, std::uint32_t attributes) {
    return set_attributes_of(path.c_str(), attributes);
}

std::uint64_t file_index_from(const FileIdentity& identity) {
    std::uint64_t index = identity.inode;
    if (identity.generation) {
        index =
            mix64(index ^ mix64(static_cast<std::uint64_t>(*identity.generation) ^ 0x67656e6572617469ULL));
    }
    if (identity.birth_ns) {
        index = mix64(index ^ mix64(static_cast<std::uint64_t>(*identity.birth_ns) ^ 0x626972746874696dULL));
    }
    return index;
}

namespace {

constexpr unsigned IDENTITY_FIELDS = STATX_TYPE | STATX_INO | STATX_BTIME;

// The identity of what `stx` describes; the generation is read from `fd` (an open file or folder) when
// it is not -1.
FileIdentity identity_of(const struct statx& stx, int fd) {
    FileIdentity identity;
    identity.inode = stx.stx_ino;
    if (fd >= 0) {
        // The kernel stores 32 bits; a zeroed long takes them whichever width the file system writes.
        long generation = 0;
        if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
            identity.generation = static_cast<std::uint32_t>(generation);
    }
    if (stx.stx_mask & STATX_BTIME) {
        identity.birth_ns =
            static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000LL + stx.stx_btime.tv_nsec;
    }
    return identity;
}

bool has_generation(const struct statx& stx) {
    return S_ISREG(stx.stx_mode) || S_ISDIR(stx.stx_mode);
}

IoResult<std::uint64_t> file_index_in(int dir, const char* name) {
    struct statx stx {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, IDENTITY_FIELDS, &stx) != 0)
        return last_os_error();
    if (!has_generation(stx))
        return file_index_from(identity_of(stx, -1));
    // The generation needs an open descriptor.  Only files and folders are opened (never a device or a
    // FIFO), and the identity is taken again from that descriptor so both come from the same inode.
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return last_os_error();
    if (::statx(fd.get(), "", AT_EMPTY_PATH, IDENTITY_FIELDS, &stx) != 0)
        return last_os_error();
    return file_index_from(identity_of(stx, has_generation(stx) ? fd.get() : -1));
}

}  // namespace

IoResult<std::uint64_t> LinuxPlatform::file_index(const Path& path) {
    return file_index_in(AT_FDCWD, path.c_str());
}

IoResult<IdentifiedFile> LinuxPlatform::identify_file(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return last_os_error();
    IdentifiedFile out;
    out.info = FileInfo{type_of_mode(stx.stx_mode),
                        stx.stx_size,
                        stx.stx_nlink,
                        static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                        stx.stx_ino,
                        time_of(stx.stx_atime),
                        time_of(stx.stx_mtime)};
    out.index = file_index_from(identity_of(stx, has_generation(stx) ? fd : -1));
    return out;
}

// ---- entries relative to an open folder ----------------------------------------------------------

namespace {

IoResult<OpenedDir> opened(int fd) {
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_os_error();
    return OpenedDir{owned.release(), static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
}

// The error of a failed open of the folder `name` in `dir`: the system answers ENOTDIR for a link there
// (O_DIRECTORY is checked first), told apart here as ELOOP.
std::unexpected<IoError> entry_error(int dir, const std::string& name) {
    const int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return os_error(ELOOP);
    return os_error(err);
}

// openat2 is missing from kernels before 5.6 and may be refused by a sandbox; after the first refusal
// every later open takes openat directly.
std::atomic<bool> g_openat2_missing{false};

}  // namespace

IoResult<OpenedDir> LinuxPlatform::open_directory(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_os_error();
    return opened(fd);
}

IoResult<OpenedDir> LinuxPlatform::open_directory_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = flags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
        if (fd >= 0)
            return opened(static_cast<int>(fd));
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
            return entry_error(dir, name);
        g_openat2_missing.store(true, std::memory_order_relaxed);
    }
    int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0)
        return entry_error(dir, name);
    return opened(fd);
}

IoResult<std::vector<DirEntry>> LinuxPlatform::list_dir_at(int dir) {
    // A descriptor of its own, so the listing starts at the first entry and leaves `dir` as it was.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_os_error();
    return list_open_dir(fd);
}

IoStatus LinuxPlatform::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                  bool replace) {
    ZUL_TRY(check_entry_name(from));
    ZUL_TRY(check_entry_name(to));
    return rename_in(from_dir, from.c_str(), to_dir, to.c_str(), replace);
}

IoResult<int> LinuxPlatform::open_file_at(int dir, const std::string& name, const OpenMode& mode) {
    ZUL_TRY(check_entry_name(name));
    OpenMode no_follow = mode;
    no_follow.no_follow = true;
    return open_in(dir, name.c_str(), no_follow);
}

IoResult<FileInfo> LinuxPlatform::symlink_status_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_os_error();
    return info_of(st);
}

IoStatus LinuxPlatform::remove_file_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    if (::unlinkat(dir, name.c_str(), 0) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::remove_dir_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
        return last_os_error();
    return {};
}

IoStatus LinuxPlatform::remove_all_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    return remove_tree_at(dir, name.c_str());
}

IoStatus LinuxPlatform::create_directory_at(int dir, const std::string& name, unsigned mode) {
    ZUL_TRY(check_entry_name(name));
    if (::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)) != 0)
        return last_os_error();
    // The umask may have taken bits away; the chmod goes through a descriptor of the new folder, so a
    // link put in its place cannot redirect it.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return last_os_error();
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        return last_os_error();
    return {};
}

IoResult<std::uint32_t> LinuxPlatform::get_attributes_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    return get_attributes_of(entry_through_fd(dir, name).c_str());
}

IoStatus LinuxPlatform::set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) {
    ZUL_TRY(check_entry_name(name));
    return set_attributes_of(entry_through_fd(dir, name).c_str(), attributes);
}

IoStatus LinuxPlatform::set_modified_time_at(int dir, const std::string& name, FileTime modified) {
    ZUL_TRY(check_entry_name(name));
    return set_modified_time_in(dir, name.c_str(), modified);
}

IoResult<std::uint64_t> LinuxPlatform::file_index_at(int dir, const std::string& name) {
    ZUL_TRY(check_entry_name(name));
    return file_index_in(dir, name.c_str());
}

// ---- operation lock ---------------------------------------------------------------------------------

namespace {

IoStatus set_ofd_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however far it grows
    lock.l_pid = 0;  // required for open-file-description locks
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            return os_error(EAGAIN);
        return last_os_error();
    }
    return {};
}

}  // namespace

IoStatus LinuxPlatform::try_lock_exclusive(int fd) {
    return set_ofd_lock(fd, F_WRLCK);
}

IoStatus LinuxPlatform::unlock_file(int fd) {
    return set_ofd_lock(fd, F_UNLCK);
}

// ---- time and identity ------------------------------------------------------------------------------

void LinuxPlatform::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::chrono::system_clock::time_point LinuxPlatform::now() {
    return std::chrono::system_clock::now();
}

int LinuxPlatform::current_pid() {
    return static_cast<int>(::getpid());
}

std::string LinuxPlatform::executable_name() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return "ZUL";
    std::string name = Path(std::string(buf, static_cast<std::size_t>(n))).filename().string();
    if (name.empty())
        return "ZUL";
    return path_text(Path(name));
}

}  // namespace zul::platform
