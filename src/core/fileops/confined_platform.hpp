#pragma once
// A Platform that reaches every entry of a managed folder through the handle of its parent directory.
//
// The engines and the repairs name entries by whole paths, which the system would resolve afresh at each
// call: a sub-folder that another program swaps for a link between two calls would then lead the next one
// outside the folder.  This layer resolves a path below one of its roots one folder at a time from an open
// handle of the roots' common parent (never through a link), keeps the handles of the folders it opened,
// and makes the call relative to the entry's parent with the entry's name alone.  No whole path reaches
// the system, so depth is no limit either.
//
// Each folder below a root is pinned to the identity it had when first opened: a folder found at that
// path later that is a link, or another folder, is not entered.  The call then fails with a reason of
// the "…: left as it is" family, so the entry stays as it is and its record tells why.  Renames and
// removals made through this layer move the pins with the folders.
//
// Every path outside the roots (the manifest, the journal, the roots' parent itself) and every descriptor
// call goes to the wrapped platform unchanged.  Safe to call from many threads at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/failure_record.hpp"
#include "platform/platform.hpp"

namespace zul::core::fileops {

// The reason when a folder on the way to an entry had turned into a link; {} is that folder's path.
inline constexpr std::string_view FOLDER_BECAME_LINK = "Folder {} was replaced by a link: left as it is";
// The reason when a folder on the way had been swapped for another folder; {} is its path.
inline constexpr std::string_view FOLDER_REPLACED = "Folder {} was replaced by another folder: left as it is";
// The reason when the entry to be renamed had itself turned into a link (or its folder into another).
inline constexpr std::string_view ENTRY_REPLACED =
    "Entry was replaced by a link or by another folder: left as it is";
static_assert(FOLDER_BECAME_LINK.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              FOLDER_REPLACED.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              ENTRY_REPLACED.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX));

// True for the errors above: the entry was not touched because another program put something else there.
bool is_left_as_it_is(const platform::IoError& error);

// The most folder handles kept open at once; the least recently used one is closed beyond it.
inline constexpr std::size_t CONFINED_OPEN_FOLDERS = 64;

class ConfinedPlatform final : public platform::Platform {
  public:
    // Confines the paths at and below each of `roots` that shares the parent of the first; `inner` must
    // outlive this object.  The parent is opened at the first call that needs it (links above it are
    // followed: where the folder lies is the user's choice).
    ConfinedPlatform(platform::Platform& inner, const std::vector<platform::Path>& roots);

    // Each moves or removes the pins and handles of a folder it renames or removes.  A rename of a link,
    // or of a folder that is no longer the one pinned at its path, fails with ENTRY_REPLACED: a rename
    // that replaces is refused before it is made; one that never replaces is checked where the entry
    // arrived, and such an entry found there (a link, another folder) is moved back.
    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override;
    platform::IoStatus rename_replace(const platform::Path& from, const platform::Path& to) override;
    platform::IoResult<int> open_file(const platform::Path& path, const platform::OpenMode& mode) override;
    platform::IoStatus set_modified_time(const platform::Path& path, platform::FileTime modified) override;
    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const platform::Path& dir) override;
    platform::IoResult<platform::FileInfo> symlink_status(const platform::Path& path) override;
    // Below a root, a link at the path itself is followed only for reading its information.
    platform::IoResult<platform::FileInfo> status(const platform::Path& path) override;
    platform::IoStatus remove_file(const platform::Path& path) override;
    platform::IoStatus remove_dir(const platform::Path& path) override;
    platform::IoStatus remove_all(const platform::Path& path) override;
    platform::IoStatus create_directories(const platform::Path& path, unsigned mode) override;
    platform::IoResult<std::uint32_t> get_attributes(const platform::Path& path) override;
    platform::IoStatus set_attributes(const platform::Path& path, std::uint32_t attributes) override;
    platform::IoResult<std::uint64_t> file_index(const platform::Path& path) override;

    // Everything else is the wrapped platform's.
    platform::IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) override;
    platform::IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf,
                                             std::uint64_t offset) override;
    platform::IoStatus sync_file(int fd) override;
    platform::IoStatus sync_filesystem(int fd) override;
    platform::IoStatus truncate_file(int fd, std::uint64_t length) override;
    platform::IoResult<platform::FileInfo> file_info(int fd) override;
    platform::IoStatus set_file_times(int fd, platform::FileTime accessed,
                                      platform::FileTime modified) override;
    void close_file(int fd) override;
    platform::IoResult<platform::IdentifiedFile> identify_file(int fd) override;
    platform::IoResult<platform::OpenedDir> open_directory(const platform::Path& path) override;
    platform::IoResult<platform::OpenedDir> open_directory_at(int dir, const std::string& name) override;
    platform::IoResult<std::vector<platform::DirEntry>> list_dir_at(int dir) override;
    platform::IoStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                 bool replace) override;
    platform::IoResult<int> open_file_at(int dir, const std::string& name,
                                         const platform::OpenMode& mode) override;
    platform::IoResult<platform::FileInfo> symlink_status_at(int dir, const std::string& name) override;
    platform::IoStatus remove_file_at(int dir, const std::string& name) override;
    platform::IoStatus remove_dir_at(int dir, const std::string& name) override;
    platform::IoStatus remove_all_at(int dir, const std::string& name) override;
    platform::IoStatus create_directory_at(int dir, const std::string& name, unsigned mode) override;
    platform::IoResult<std::uint32_t> get_attributes_at(int dir, const std::string& name) override;
    platform::IoStatus set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) override;
    platform::IoStatus set_modified_time_at(int dir, const std::string& name,
                                            platform::FileTime modified) override;
    platform::IoResult<std::uint64_t> file_index_at(int dir, const std::string& name) override;
    platform::IoStatus try_lock_exclusive(int fd) override;
    platform::IoStatus unlock_file(int fd) override;
    void sleep_for(std::chrono::milliseconds duration) override;
    std::chrono::system_clock::time_point now() override;
    std::optional<platform::Path> local_app_data_dir() override;
    std::optional<platform::Path> profile_dir() override;
    std::optional<platform::Path> downloads_dir() override;
    std::optional<platform::Path> user_config_dir() override;
    std::optional<platform::Path> user_state_dir() override;
    std::optional<platform::Path> user_cache_dir() override;
    std::optional<platform::Path> user_runtime_dir() override;
    std::optional<platform::Path> protection_key_dir() override;
    platform::IoStatus remove_protection_key() override;
    std::vector<platform::Path> user_special_dirs() override;
    int current_pid() override;
    std::string executable_name() override;
    platform::IoResult<std::string> protect_data(const std::string& plain) override;
    std::optional<std::string> unprotect_data(const std::string& blob) override;
    std::optional<platform::MountInfo> mount_of(const platform::Path& path) override;
    std::vector<platform::MountInfo> mounts() override;
    bool probe_path(const platform::Path& path) override;
    platform::IoResult<std::vector<platform::FileHolder>> open_file_holders(
        const std::vector<platform::Path>& files) override;
    platform::IoResult<std::vector<platform::FileWriter>> files_open_for_writing() override;
    platform::IoStatus reveal_in_file_manager(const platform::Path& path) override;

  private:
    using Folder = std::shared_ptr<const platform::DirHandle>;
    // An entry below a root: the handle of the folder that holds it and its name there.
    struct Entry {
        Folder parent;
        std::string name;
        std::string key;  // its path relative to the roots' parent, the key of its pin
    };
    struct Pin {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    // The keys ever pinned, as a filter read without the lock: "no" is certain, "maybe" is then asked of
    // the pins themselves.  Keys are only added, so a key that once was pinned always answers "maybe".
    class KeyFilter {
      public:
        void add(std::string_view key);
        bool may_hold(std::string_view key) const;

      private:
        static constexpr std::size_t WORDS = 4096;  // 262,144 bits
        static std::array<std::size_t, 2> bits_of(std::string_view key);
        std::array<std::atomic<std::uint64_t>, WORDS> m_words{};
    };
    struct Slot {
        Folder folder;
        std::uint64_t used = 0;
    };

    // The path relative to the roots' parent ("root/a/b") when `path` is at or below a root, else nothing.
    std::optional<std::string> key_of(const platform::Path& path) const;
    // The entry `path` names below a root; nothing for a path this layer leaves to the wrapped platform.
    platform::IoResult<std::optional<Entry>> entry_of(const platform::Path& path);
    // The handle of the folder with key `key` ("" for the roots' parent), opened one folder at a time.
    platform::IoResult<Folder> folder(const std::string& key);
    // Fails with ENTRY_REPLACED when the entry is a link, or a folder other than the one pinned there.
    platform::IoStatus check_still_there(const Entry& entry);
    // Moves (to nothing: drops) the pins and handles at and below `from`.
    void moved(const std::string& from, const std::optional<std::string>& to);
    platform::IoStatus rename(const platform::Path& from, const platform::Path& to, bool replace);

    platform::Platform& m_inner;
    platform::Path m_base;
    std::vector<std::string> m_root_names;
    std::mutex m_mutex;
    Folder m_base_folder;
    std::map<std::string, Slot> m_open;  // key -> handle, at most CONFINED_OPEN_FOLDERS
    std::map<std::string, Pin> m_pins;   // key -> the folder first found there
    std::uint64_t m_uses = 0;
    KeyFilter m_pinned;              // the keys of m_pins, ever
    const std::uint64_t m_instance;  // tells this layer from any other, for a thread's kept folder
    std::atomic<std::uint64_t> m_generation{0};  // moved on by every change of an open folder's key
};

}  // namespace zul::core::fileops
