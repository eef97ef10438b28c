#pragma once
// The Platform of this system (Linux): system calls, the XDG folders, a per-user key file for data
// protection, the mount table, /proc and the desktop's file manager.
//
// The class lives in zul::platform rather than a nested namespace named after its folder, because `linux`
// is a predefined macro in the GNU dialects of C++.
//
// Choices every caller can rely on:
// - Every descriptor is opened close-on-exec.  Interrupted system calls answer IoKind::Interrupted and are
//   not repeated here (except close, whose descriptor is gone either way).
// - rename_noreplace never replaces: renameat2(RENAME_NOREPLACE), and where the file system refuses the
//   flag a regular file moves by link + unlink while a directory is refused.
// - Attributes are kept in the extended attribute "user.zul.attributes" as decimal text (for example
//   "8194"); an absent attribute reads 0 and writing 0 removes the attribute.
// - file_index mixes the inode number with the inode generation and the birth time where the file system
//   reports them (see file_index_from below).
// - Data protection uses AES-256-GCM with a per-user key in user_config_dir()/ZUL/pin.key.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/file_manager.hpp"
#include "platform/platform.hpp"

namespace zul::platform {

class LinuxPlatform final : public Platform {
  public:
    LinuxPlatform() = default;
    explicit LinuxPlatform(FileManagerAccess file_manager) : m_file_manager(std::move(file_manager)) {}

    IoStatus rename_noreplace(const Path& from, const Path& to) override;
    IoStatus rename_replace(const Path& from, const Path& to) override;
    IoResult<int> open_file(const Path& path, const OpenMode& mode) override;
    IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) override;
    IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) override;
    IoStatus sync_file(int fd) override;
    IoStatus sync_filesystem(int fd) override;
    IoStatus truncate_file(int fd, std::uint64_t length) override;
    IoResult<FileInfo> file_info(int fd) override;
    IoStatus set_file_times(int fd, FileTime accessed, FileTime modified) override;
    IoStatus set_modified_time(const Path& path, FileTime modified) override;
    void close_file(int fd) override;
    // The directory itself must not be a symbolic link (that fails): a listing never leads through a link.
    IoResult<std::vector<DirEntry>> list_dir(const Path& dir) override;
    IoResult<FileInfo> symlink_status(const Path& path) override;
    IoResult<FileInfo> status(const Path& path) override;
    IoStatus remove_file(const Path& path) override;
    IoStatus remove_dir(const Path& path) override;
    // A missing path is no error; a link is removed itself, never what it points to.
    IoStatus remove_all(const Path& path) override;
    IoStatus create_directories(const Path& path, unsigned mode) override;
    IoResult<std::uint32_t> get_attributes(const Path& path) override;
    IoStatus set_attributes(const Path& path, std::uint32_t attributes) override;
    // Of the entry itself: a link is not followed.  A file or folder is opened for reading to ask for its
    // generation, so one that cannot be opened answers the open's error.
    IoResult<std::uint64_t> file_index(const Path& path) override;
    IoResult<IdentifiedFile> identify_file(int fd) override;

    // open_directory_at asks openat2 for RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the kernel has it,
    // else openat with O_NOFOLLOW; either way a link or a non-folder in the entry's place fails.
    IoResult<OpenedDir> open_directory(const Path& path) override;
    IoResult<OpenedDir> open_directory_at(int dir, const std::string& name) override;
    IoResult<std::vector<DirEntry>> list_dir_at(int dir) override;
    IoStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                       bool replace) override;
    IoResult<int> open_file_at(int dir, const std::string& name, const OpenMode& mode) override;
    IoResult<FileInfo> symlink_status_at(int dir, const std::string& name) override;
    IoStatus remove_file_at(int dir, const std::string& name) override;
    IoStatus remove_dir_at(int dir, const std::string& name) override;
    IoStatus remove_all_at(int dir, const std::string& name) override;
    IoStatus create_directory_at(int dir, const std::string& name, unsigned mode) override;
    // No system call reads an extended attribute relative to a folder, so these name the entry through
    // the folder's descriptor in /proc/self/fd, which resolves to that folder and nowhere else.
    IoResult<std::uint32_t> get_attributes_at(int dir, const std::string& name) override;
    IoStatus set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) override;
    IoStatus set_modified_time_at(int dir, const std::string& name, FileTime modified) override;
    IoResult<std::uint64_t> file_index_at(int dir, const std::string& name) override;

    // The descriptor must be open for writing (an exclusive lock needs it).
    IoStatus try_lock_exclusive(int fd) override;
    IoStatus unlock_file(int fd) override;

    void sleep_for(std::chrono::milliseconds duration) override;
    std::chrono::system_clock::time_point now() override;

    std::optional<Path> local_app_data_dir() override;
    std::optional<Path> profile_dir() override;
    std::optional<Path> downloads_dir() override;
    std::optional<Path> user_config_dir() override;
    std::optional<Path> user_state_dir() override;
    std::optional<Path> user_cache_dir() override;
    // Only a folder the session names: no stand-in is made up.
    std::optional<Path> user_runtime_dir() override;
    std::optional<Path> protection_key_dir() override;
    IoStatus remove_protection_key() override;
    std::vector<Path> user_special_dirs() override;
    int current_pid() override;
    std::string executable_name() override;

    IoResult<std::string> protect_data(const std::string& plain) override;
    std::optional<std::string> unprotect_data(const std::string& blob) override;

    std::optional<MountInfo> mount_of(const Path& path) override;
    std::vector<MountInfo> mounts() override;
    bool probe_path(const Path& path) override;

    IoResult<std::vector<FileHolder>> open_file_holders(const std::vector<Path>& files) override;
    IoResult<std::vector<FileWriter>> files_open_for_writing() override;
    // Needs an absolute path naming an existing entry.  Answers at once; the file manager's answer (and
    // the fallback to the parent folder's default application) is awaited on a background thread.
    IoStatus reveal_in_file_manager(const Path& path) override;

  private:
    FileManagerAccess m_file_manager;
};

// The fallback of rename_noreplace where the file system refuses RENAME_NOREPLACE: moves a regular file
// by linking it under `to` and removing `from` (link() never replaces, so a taken `to` fails with
// AlreadyExists and both stay); anything but a regular file fails with `refused_errno`.
IoStatus move_file_by_link(const Path& from, const Path& to, int refused_errno);

// What the file system reports about one entry, for file_index_from.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::optional<std::uint32_t> generation;  // FS_IOC_GETVERSION
    std::optional<std::int64_t> birth_ns;     // statx birth time in nanoseconds since the epoch
};

// The 64-bit file index of an identity: the inode number alone when neither the generation nor the birth
// time is known, otherwise the inode number mixed (splitmix64 finaliser) with each known value in turn.
// Pure; the same identity always gives the same index.
std::uint64_t file_index_from(const FileIdentity& identity);

}  // namespace zul::platform
