#pragma once
// The platform interface: every facility of the operating system that the program uses.
//
// One instance is made at start (linux_platform()) and handed by reference to the code that needs it;
// tests hand in a recording or fault-injecting implementation instead.  Every mutating file-system call
// that the engines and the repairs make on a user's files goes through this interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace zul::platform {

using Path = std::filesystem::path;

// Attribute bits kept per file or folder (hidden; not content indexed).
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;

enum class EntryType { File, Directory, Symlink, Other };

struct DirEntry {
    std::string name;  // raw bytes of the name (may be invalid UTF-8)
    EntryType type;    // of the entry itself; links are never followed
};

// A time stamp as the file system keeps it: whole seconds since the epoch and the nanoseconds past them.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    auto operator<=>(const FileTime&) const = default;
};

struct FileInfo {
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;
    std::uint64_t links = 1;   // names the file has (hard links)
    std::uint64_t device = 0;  // the device that holds it and its number there: together, which file it is
    std::uint64_t inode = 0;
    FileTime accessed;  // last access
    FileTime modified;  // last change of its contents (of a folder: of its entries)
};

// What file_info tells of an open file, and its file_index.
struct IdentifiedFile {
    FileInfo info;
    std::uint64_t index = 0;
};

// How open_file opens a file.  Links are never followed when `no_follow` is set.
struct OpenMode {
    bool read = true;
    bool write = false;
    bool create = false;     // create when missing
    bool exclusive = false;  // with create: fail when it exists
    bool truncate = false;
    bool no_follow = false;
    bool non_blocking = false;  // do not hang on a FIFO
    // Reads through the descriptor leave the file's access time as it was, where the system allows it
    // (a file of another owner is opened all the same, and its access time may change).
    bool keep_access_time = false;
    unsigned mode = 0600;  // permissions of a created file
};

// A mount of the file system, from the mount table.
struct MountInfo {
    Path mount_point;
    std::string fs_type;
    bool network = false;
    bool removable = false;
    // Which file system is mounted: "uuid:{uuid}" when the device's file-system id is known, else
    // "{type}:{source}"; the same drive mounted again gives the same text.
    std::string fs_identity;
};

// A process holding one of the files asked about open.
struct FileHolder {
    int pid = 0;
    std::string process_name;
};

// A file that a process other than this one holds open with write access.
struct FileWriter {
    std::uint64_t device = 0;  // FileInfo::device and FileInfo::inode of the file
    std::uint64_t inode = 0;
    int pid = 0;
    std::string process_name;
};

// Kinds of calls, for fault injection and accounting.
enum class FsOp {
    Rename,
    Open,
    Read,
    Write,
    Sync,
    List,
    Stat,
    GetAttributes,
    SetAttributes,
    Unlink,
    CreateDir,
    RemoveDir,
    Truncate,   // truncate_file
    Lock,       // try_lock_exclusive, unlock_file
    FileIndex,  // file_index
    SyncFs,     // sync_filesystem
    SetTimes,   // set_file_times, set_modified_time
    OpenDir,    // open_directory, open_directory_at
};

// What open_directory and open_directory_at answer: the folder's descriptor (close it with close_file)
// and which folder it is, read from that descriptor.
struct OpenedDir {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // ---- files and folders ------------------------------------------------------------------------------
    // Moves `from` to `to`; fails with AlreadyExists when `to` exists, never replacing it.
    virtual IoStatus rename_noreplace(const Path& from, const Path& to) = 0;
    // Moves `from` over `to`, replacing it; only for the program's own files (recovery file, downloads).
    virtual IoStatus rename_replace(const Path& from, const Path& to) = 0;
    // Opens a file and returns its descriptor; close it with close_file.
    virtual IoResult<int> open_file(const Path& path, const OpenMode& mode) = 0;
    // A call interrupted by a signal answers IoKind::Interrupted and is not repeated here: the caller
    // decides whether to try again.
    // Reads at most `buf.size()` bytes at `offset`; 0 at the end of the file.
    virtual IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) = 0;
    // Writes at most `buf.size()` bytes at `offset` (or appends when offset is UINT64_MAX).
    virtual IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) = 0;
    virtual IoStatus sync_file(int fd) = 0;
    // Flushes every written byte of the whole file system that holds the open file `fd` to its device.
    virtual IoStatus sync_filesystem(int fd) = 0;
    virtual IoStatus truncate_file(int fd, std::uint64_t length) = 0;
    virtual IoResult<FileInfo> file_info(int fd) = 0;
    // Sets the access and modification times of the open file `fd`.
    virtual IoStatus set_file_times(int fd, FileTime accessed, FileTime modified) = 0;
    // Sets the modification time of the entry at `path` itself (a link is not followed); its access time
    // stays as it is.
    virtual IoStatus set_modified_time(const Path& path, FileTime modified) = 0;
    virtual void close_file(int fd) = 0;
    // Lists a directory's entries, without "." and "..", in the order of their inode numbers where the
    // system has them (the order a pass over them writes back fastest), else in the order it returns them.
    virtual IoResult<std::vector<DirEntry>> list_dir(const Path& dir) = 0;
    // Information about the entry itself (a link is reported as Symlink, not followed).
    virtual IoResult<FileInfo> symlink_status(const Path& path) = 0;
    // Information about what the path names, following links.
    virtual IoResult<FileInfo> status(const Path& path) = 0;
    virtual IoStatus remove_file(const Path& path) = 0;
    virtual IoStatus remove_dir(const Path& path) = 0;  // an empty directory
    // Removes the tree at `path` (links not followed): its parent is opened by path once (links there are
    // followed, as where the tree lies is the caller's choice) and the tree reached through that handle.
    virtual IoStatus remove_all(const Path& path) = 0;
    // Creates the folder and every missing ancestor with `mode`; an existing folder is no error.
    virtual IoStatus create_directories(const Path& path, unsigned mode) = 0;
    // The attribute bits of a file or folder (absent attribute: 0).
    virtual IoResult<std::uint32_t> get_attributes(const Path& path) = 0;
    virtual IoStatus set_attributes(const Path& path, std::uint32_t attributes) = 0;
    // A 64-bit identity of a file or folder, stable across renames within its volume.
    virtual IoResult<std::uint64_t> file_index(const Path& path) = 0;
    // file_info and file_index of the open file `fd` at once: the same index file_index gives for a path
    // that names it, read from the descriptor, so both describe the file whose bytes `fd` reads.
    virtual IoResult<IdentifiedFile> identify_file(int fd) = 0;

    // ---- entries relative to an open folder ----------------------------------------------------------
    // Each call names an entry by a single name inside the folder open as `dir` (from open_directory or
    // open_directory_at), so no whole path is formed and no link above the entry is followed, however
    // deep it lies or whatever another program renames meanwhile.  A name holding "/" or naming "." or
    // ".." fails with InvalidInput.

    // Opens the folder at `path`, the start of a walk; links in the path are followed (where the walk
    // starts is the caller's choice).
    virtual IoResult<OpenedDir> open_directory(const Path& path) = 0;
    // Opens the sub-folder `name` of `dir`; a link or anything but a folder in its place fails (ELOOP,
    // ENOTDIR) and is never followed.
    virtual IoResult<OpenedDir> open_directory_at(int dir, const std::string& name) = 0;
    // list_dir of the folder open as `dir`, read from its start.
    virtual IoResult<std::vector<DirEntry>> list_dir_at(int dir) = 0;
    // rename_noreplace (or rename_replace when `replace`) of `from` in `from_dir` to `to` in `to_dir`.
    virtual IoStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                               bool replace) = 0;
    // open_file of `name` in `dir`, never through a link (no_follow is set whatever `mode` says).
    virtual IoResult<int> open_file_at(int dir, const std::string& name, const OpenMode& mode) = 0;
    // symlink_status of `name` in `dir`.
    virtual IoResult<FileInfo> symlink_status_at(int dir, const std::string& name) = 0;
    virtual IoStatus remove_file_at(int dir, const std::string& name) = 0;
    virtual IoStatus remove_dir_at(int dir, const std::string& name) = 0;  // an empty directory
    // Removes the tree `name` of `dir`, each folder below it opened relative to its parent and no link
    // followed; a link or file at `name` is removed itself, nothing there is no error.
    virtual IoStatus remove_all_at(int dir, const std::string& name) = 0;
    // Creates the folder `name` in `dir` with exactly `mode`; an existing entry fails with AlreadyExists.
    virtual IoStatus create_directory_at(int dir, const std::string& name, unsigned mode) = 0;
    virtual IoResult<std::uint32_t> get_attributes_at(int dir, const std::string& name) = 0;
    virtual IoStatus set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) = 0;
    // set_modified_time of `name` in `dir` (a link is not followed).
    virtual IoStatus set_modified_time_at(int dir, const std::string& name, FileTime modified) = 0;
    // file_index of `name` in `dir` (a link is not followed).
    virtual IoResult<std::uint64_t> file_index_at(int dir, const std::string& name) = 0;

    // ---- operation lock ---------------------------------------------------------------------------------
    // Takes an exclusive lock on the whole open file without waiting (WouldBlock when held elsewhere).
    virtual IoStatus try_lock_exclusive(int fd) = 0;
    virtual IoStatus unlock_file(int fd) = 0;

    // ---- time -------------------------------------------------------------------------------------------
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // The wall clock: what stored times and session expiries are taken from and compared with.
    virtual std::chrono::system_clock::time_point now() = 0;

    // ---- known folders and identity ---------------------------------------------------------------------
    virtual std::optional<Path> local_app_data_dir() = 0;
    virtual std::optional<Path> profile_dir() = 0;
    virtual std::optional<Path> downloads_dir() = 0;
    virtual std::optional<Path> user_config_dir() = 0;
    // The per-user folders of state that outlives a run (logs), of regenerable files, and of files that
    // live only as long as the user's session ($XDG_STATE_HOME, $XDG_CACHE_HOME, $XDG_RUNTIME_DIR on
    // Linux); nothing when unknown (the runtime folder is unknown wherever the session sets none).
    virtual std::optional<Path> user_state_dir() = 0;
    virtual std::optional<Path> user_cache_dir() = 0;
    virtual std::optional<Path> user_runtime_dir() = 0;
    // The folder that holds the key of the per-user data protection, or nothing when it is unknown.
    virtual std::optional<Path> protection_key_dir() = 0;
    // Removes the key of the per-user data protection (and its folder when that is then empty); a key
    // that does not exist is no error.  Every protected blob reads as nothing afterwards.
    virtual IoStatus remove_protection_key() = 0;
    // Top-level user folders of the profile (desktop, documents, downloads, pictures, music, videos).
    virtual std::vector<Path> user_special_dirs() = 0;
    virtual int current_pid() = 0;
    // File name of the running executable, "ZUL" when unknown.
    virtual std::string executable_name() = 0;

    // ---- per-user data protection -----------------------------------------------------------------------
    virtual IoResult<std::string> protect_data(const std::string& plain) = 0;
    // Nothing when the blob does not decrypt for this user.
    virtual std::optional<std::string> unprotect_data(const std::string& blob) = 0;

    // ---- volumes ----------------------------------------------------------------------------------------
    // The mount that holds `path` (the longest mount point that is a prefix of it).
    virtual std::optional<MountInfo> mount_of(const Path& path) = 0;
    virtual std::vector<MountInfo> mounts() = 0;
    // Blocking metadata read of a path (may hang on a dead share); true when it answered.
    virtual bool probe_path(const Path& path) = 0;

    // ---- processes and desktop --------------------------------------------------------------------------
    // Processes other than this one that hold any of `files` open; the error of a process table that
    // cannot be read at all.
    virtual IoResult<std::vector<FileHolder>> open_file_holders(const std::vector<Path>& files) = 0;
    // Every regular file that a process other than this one holds open for writing, from one scan of the
    // process table; the error of a process table that cannot be read at all.
    virtual IoResult<std::vector<FileWriter>> files_open_for_writing() = 0;
    // Shows (selects) an existing file in the file manager, else opens its parent folder; never opens it.
    virtual IoStatus reveal_in_file_manager(const Path& path) = 0;
};

// The real implementation for this system; lives for the whole process.
Platform& linux_platform();

// Keeps the heap of this process from holding on to memory it has freed: a lock or unlock of a large
// folder frees and makes again tens of megabytes of small records on many threads, which a heap per
// thread would each keep.  Call it once at the start of the process, before its threads; it changes how
// memory is handed out, never what a call answers.
void limit_heap_retention();

// RAII owner of a descriptor from Platform::open_file.
class UniqueFd {
  public:
    UniqueFd() = default;
    UniqueFd(Platform& p, int fd) : m_platform(&p), m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_platform(o.m_platform), m_fd(o.m_fd) { o.m_fd = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            m_platform = o.m_platform;
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0 && m_platform)
            m_platform->close_file(m_fd);
        m_fd = -1;
    }

  private:
    Platform* m_platform = nullptr;
    int m_fd = -1;
};

// RAII owner of a folder opened with Platform::open_directory or open_directory_at, and which folder it is.
class DirHandle {
  public:
    DirHandle() = default;
    DirHandle(Platform& p, OpenedDir dir) : m_fd(p, dir.fd), m_device(dir.device), m_inode(dir.inode) {}
    int get() const { return m_fd.get(); }
    explicit operator bool() const { return static_cast<bool>(m_fd); }
    std::uint64_t device() const { return m_device; }
    std::uint64_t inode() const { return m_inode; }

  private:
    UniqueFd m_fd;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

// Opens the folder at `path` as a handle (links in the path followed).
IoResult<DirHandle> open_directory(Platform& platform, const Path& path);
// Opens the sub-folder `name` of `parent` as a handle, never through a link.
IoResult<DirHandle> open_directory_at(Platform& platform, const DirHandle& parent, const std::string& name);

// ---- whole reads and writes on a descriptor -------------------------------------------------------------
// Every call goes through `platform`, so a fault-injecting platform sees (and can break) each one.  An
// interrupted call is tried again; a short count carries on from where it stopped.

// Opens `path` with `mode`, never through a link (no_follow is set whatever `mode` says).
IoResult<UniqueFd> open_no_follow(Platform& platform, const Path& path, OpenMode mode);

// Fills `buf` from `offset` until it is full or the file ends; answers the bytes read, fewer than
// `buf.size()` only at the end of the file.
IoResult<std::size_t> read_exact(Platform& platform, int fd, std::span<std::byte> buf, std::uint64_t offset);

// Reads from the start of the file to its end, but never more than `limit` bytes (a result of `limit`
// bytes may have been cut short there).  `size_hint` sizes the first read.
IoResult<std::string> read_to_end(Platform& platform, int fd, std::size_t size_hint,
                                  std::size_t limit = SIZE_MAX);

inline constexpr std::uint64_t APPEND_OFFSET = UINT64_MAX;  // write_all at the end of the file
inline constexpr int UNLIMITED_INTERRUPTIONS = 0;

// Writes all of `bytes` at `offset` (each piece at the end of the file for APPEND_OFFSET).  A write that
// takes nothing fails with WriteZero "failed to write whole buffer".  With `max_interruptions` above 0 the
// call gives up with the Interrupted error at that many interruptions.
IoStatus write_all(Platform& platform, int fd, std::span<const std::byte> bytes, std::uint64_t offset = 0,
                   int max_interruptions = UNLIMITED_INTERRUPTIONS);
IoStatus write_all(Platform& platform, int fd, std::string_view bytes, std::uint64_t offset = 0,
                   int max_interruptions = UNLIMITED_INTERRUPTIONS);

// Flushes a directory, so the entries it gained or lost survive a crash: opened for reading without
// following a link and without waiting on a FIFO that took its place.
IoStatus sync_directory(Platform& platform, const Path& dir);

// Path text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const Path& path);

}  // namespace zul::platform
