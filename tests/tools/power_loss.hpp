#pragma once
// A model of what a power cut takes away: undo records of every change to files and folders that no flush
// has made durable yet, and a cut that rolls back, on the real disk, the ones it chooses to forget.
//
// The model is that of a file system that orders nothing:
//   - a file's contents and size (writes, truncations, an open that truncates) and its attributes are
//     durable once that file has been flushed (fsync) after the change;
//   - a directory entry (a creation, a rename, a removal, a new or removed folder) is durable once the
//     directory holding it has been flushed after the change (a rename between two directories: both);
//   - a flush of a whole file system (syncfs) makes every change on it durable.
// What SQLite writes does not pass through here; its committed transactions count as durable.
//
// Undoing works on handles held since the change (a reopened descriptor per file, an O_PATH descriptor per
// directory), so later renames of the folders above do not matter.  A removed entry is first linked (a
// removed tree moved) into a stash folder on the same file system, from where a forgotten removal puts it
// back.  A change that cannot be undone exactly (the entry is not what the change left, a system call
// fails) is reported: the model did not hold, and the test must say so rather than go on.
//
// Not thread-safe: the caller serialises every call with the changes themselves.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace zul::testing {

// Which of the changes no flush made durable a power cut forgets.  Real file systems commit names and
// write back contents on their own schedules, so each half may reach the disk without the other.
enum class PowerLoss {
    Off,       // nothing is modelled: the crash point is a kill
    All,       // every un-flushed change is forgotten
    Contents,  // un-flushed contents are forgotten, un-flushed names and attributes reach the disk
    Names,     // un-flushed names and attributes are forgotten, un-flushed contents reach the disk
    Some,      // per file and per directory, a random leading part of its un-flushed changes reaches the
               // disk and the rest is forgotten (a disk writes each block as it pleases, but a block holds
               // the last state it was given before the cut)
};

const char* power_loss_name(PowerLoss pattern);

// What one cut did.
struct PowerCutSummary {
    int contents_forgotten = 0;  // writes and truncations rolled back
    int names_forgotten = 0;     // creations, renames, removals and attribute changes rolled back
    int contents_kept = 0;       // un-flushed, but reached the disk all the same
    int names_kept = 0;
    std::string error;  // set when a change could not be undone exactly: the cut is not trustworthy
};

void write_power_cut_summary(const std::filesystem::path& file, const PowerCutSummary& summary);
std::optional<PowerCutSummary> read_power_cut_summary(const std::filesystem::path& file);

class UnflushedChanges {
  public:
    // `inner` makes attribute changes when undoing; `stash` must be an existing folder on the file system
    // of the changes, outside what a test looks at.
    UnflushedChanges(platform::Platform& inner, const std::filesystem::path& stash);
    ~UnflushedChanges();
    UnflushedChanges(const UnflushedChanges&) = delete;
    UnflushedChanges& operator=(const UnflushedChanges&) = delete;

    // Each of these makes its change through `call` (the real call), recording what undoes it first.
    // A call that fails records nothing that could do harm: its undo restores what is there.
    platform::IoResult<std::size_t> write(int fd, std::uint64_t offset, std::size_t length,
                                          const std::function<platform::IoResult<std::size_t>()>& call);
    platform::IoStatus truncate(int fd, std::uint64_t length,
                                const std::function<platform::IoStatus()>& call);
    platform::IoResult<int> open(const std::filesystem::path& path, const platform::OpenMode& mode,
                                 const std::function<platform::IoResult<int>()>& call);
    platform::IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::function<platform::IoStatus()>& call);
    platform::IoStatus remove_file(const std::filesystem::path& path,
                                   const std::function<platform::IoStatus()>& call);
    platform::IoStatus remove_dir(const std::filesystem::path& path,
                                  const std::function<platform::IoStatus()>& call);
    // Moves the tree into the stash instead of deleting it (the same change, seen from outside).
    platform::IoStatus remove_all(const std::filesystem::path& path);
    platform::IoStatus create_directories(const std::filesystem::path& path,
                                          const std::function<platform::IoStatus()>& call);
    platform::IoStatus set_attributes(const std::filesystem::path& path, std::uint32_t attributes,
                                      const std::function<platform::IoStatus()>& call);

    // A flush that succeeded: of the file or directory open as `fd`, or of the file system holding it.
    void flushed_file(int fd);
    void flushed_file_system(int fd);

    // Changes not yet durable.
    std::size_t pending() const { return m_changes.size(); }

    // Rolls back, newest first, the un-flushed changes that `pattern` forgets (`seed` chooses for Some);
    // afterwards nothing is pending.
    PowerCutSummary forget(PowerLoss pattern, std::uint64_t seed);

  private:
    struct Key {
        dev_t dev = 0;
        ino_t ino = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Change {
        enum class Kind { Contents, Attributes, Create, Rename, Remove, MakeDir, RemoveDir };
        Kind kind = Kind::Contents;
        Key seq;   // Contents, Attributes: the file; the others: the directory that holds `name`
        Key seq2;  // Rename: the directory that holds `name2`; otherwise seq
        bool flushed1 = false;
        bool flushed2 = false;
        std::uint64_t offset = 0;  // Contents: the old bytes from here on, and the old size
        std::string old_bytes;
        std::uint64_t old_size = 0;
        std::uint32_t old_attributes = 0;
        std::string name;   // the entry in seq (a rename's source)
        std::string name2;  // a rename's destination in seq2
        Key entry;          // what the entry names after the change
        std::string stash;  // the entry the change took away, kept in the stash
        unsigned mode = 0;  // RemoveDir: the folder's permissions
        bool names() const { return kind != Kind::Contents; }
        bool durable() const { return flushed1 && flushed2; }
    };

    std::optional<Key> key_of_fd(int fd);
    // A read-write descriptor of the file open as `fd` (reopened, so it writes where it is told even when
    // `fd` appends), kept while a change needs it.
    int file_handle(const Key& key, int fd);
    // An O_PATH descriptor of the directory that holds `path`, and its key.
    std::optional<std::pair<Key, int>> parent_handle(const std::filesystem::path& path);
    std::optional<std::pair<Key, int>> path_handle(const std::filesystem::path& path, bool directory);
    std::optional<Key> entry_key(int dir, const std::string& name);
    std::string new_stash_name(std::string_view what);
    void broken(std::string what);
    void add(Change change);
    void settle();  // drops the durable changes and the handles nothing needs any more
    bool undo(const Change& change, std::string& error);
    std::vector<bool> choose_lost(PowerLoss pattern, std::uint64_t seed) const;

    platform::Platform& m_inner;
    int m_stash = -1;
    std::uint64_t m_stashed = 0;
    std::vector<Change> m_changes;
    std::map<Key, int> m_files;  // read-write descriptors
    std::map<Key, int> m_paths;  // O_PATH descriptors
    std::string m_broken;        // the first change that could not be recorded
};

}  // namespace zul::testing
