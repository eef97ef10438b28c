#pragma once
// A Platform for tests that delegates to another one and can make chosen calls fail, end the process at
// a chosen mutating call (as a kill, or as a power cut that also forgets what no flush made durable),
// record every file-system call and record sleeps instead of sleeping.
//
// Every method may be called from many threads at once.  A test that needs a facility to answer
// differently (mounts, probes, holders) derives from FaultPlatform and overrides that method.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tools/power_loss.hpp"

namespace zul::testing {

using platform::FsOp;
using platform::IoResult;
using platform::IoStatus;
using platform::Path;

// Exit code of a process ended by crash_at_mutation.
inline constexpr int CRASH_EXIT_CODE = 77;
// Exit code of a process whose power cut could not be modelled exactly (see PowerCutSummary::error).
inline constexpr int POWER_MODEL_FAILED_EXIT_CODE = 78;

class FaultPlatform : public platform::Platform {
  public:
    // One recorded file-system call: its kind, its path (for descriptor calls the path the descriptor was
    // opened with, empty when unknown) and, for a rename, the destination.
    struct Call {
        FsOp op;
        std::string path;
        std::string path2;
        bool failed = false;  // made to fail by a fault of this platform
    };

    // Wraps `inner`, which must outlive this object.
    explicit FaultPlatform(platform::Platform& inner);

    // Makes the `nth` matching call of kind `op` (counting from 1, from now) and the `times - 1` matching
    // calls after it fail with IoError::from_errno(errno_value).  A call matches when `path_substring` is
    // absent or occurs in its path (or a rename's destination).  Faults count independently of each other.
    void fail(FsOp op, int nth, int errno_value, int times = 1,
              std::optional<std::string> path_substring = {});
    // At the `n`th mutating call from now (rename, write, truncate, set_attributes, remove, create
    // directories, open that creates or truncates) ends the process with _exit(CRASH_EXIT_CODE) before
    // the call is made; for crash tests in a forked child.  0 switches it off.
    void crash_at_mutation(int n);
    // From now on keeps undo records of every change made through this platform that no flush has made
    // durable (see power_loss.hpp), and makes the crash point a power cut: before the process ends, the
    // changes that `pattern` forgets are rolled back on the disk, and what was done is written to
    // `report` when given.  `stash` is an existing folder on the same file system, outside what the test
    // looks at (removed entries wait there).  Every call that changes or flushes is then made one at a
    // time.  The inner platform's descriptors must be the system's own.  Call before the calls it is to
    // watch; PowerLoss::Off switches it off.
    void model_power_loss(PowerLoss pattern, const Path& stash, std::uint64_t seed = 0,
                          std::optional<Path> report = {});
    // Cuts the power now without ending the process: rolls back what the pattern forgets, answers what
    // was done, and counts everything still there as durable.  Nothing when no model is on.
    PowerCutSummary cut_power();
    // Forgets every fault, the crash point, the power-loss model, the counters, the calls and the sleeps.
    void reset();

    // Mutating calls seen so far (failed ones included).
    int mutation_count() const;
    // Every file-system call so far, in the order they started.
    std::vector<Call> calls() const;
    // Calls of one kind so far.
    int call_count(FsOp op) const;
    // The durations passed to sleep_for, in order; sleep_for never sleeps.
    std::vector<std::chrono::milliseconds> sleeps() const;
    // The clock: the inner platform's until a test sets it, then standing still at what was set (or
    // moved forward from there).  reset leaves it as it is.
    void set_now(std::chrono::system_clock::time_point when);
    // Moves the clock forward by `by`, starting from the inner platform's time when it was not set yet.
    void advance_clock(std::chrono::system_clock::duration by);

    IoStatus rename_noreplace(const Path& from, const Path& to) override;
    IoStatus rename_replace(const Path& from, const Path& to) override;
    IoResult<int> open_file(const Path& path, const platform::OpenMode& mode) override;
    IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) override;
    IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) override;
    IoStatus sync_file(int fd) override;
    IoStatus sync_filesystem(int fd) override;
    IoStatus truncate_file(int fd, std::uint64_t length) override;
    IoResult<platform::FileInfo> file_info(int fd) override;
    // Neither counts as a mutating call: a time stamp is no name and no byte, so a crash before one leaves
    // what a crash right after the call before it leaves.
    IoStatus set_file_times(int fd, platform::FileTime accessed, platform::FileTime modified) override;
    IoStatus set_modified_time(const Path& path, platform::FileTime modified) override;
    void close_file(int fd) override;
    IoResult<std::vector<platform::DirEntry>> list_dir(const Path& dir) override;
    IoResult<platform::FileInfo> symlink_status(const Path& path) override;
    IoResult<platform::FileInfo> status(const Path& path) override;
    IoStatus remove_file(const Path& path) override;
    IoStatus remove_dir(const Path& path) override;
    IoStatus remove_all(const Path& path) override;
    IoStatus create_directories(const Path& path, unsigned mode) override;
    IoResult<std::uint32_t> get_attributes(const Path& path) override;
    IoStatus set_attributes(const Path& path, std::uint32_t attributes) override;
    IoResult<std::uint64_t> file_index(const Path& path) override;
    IoResult<platform::IdentifiedFile> identify_file(int fd) override;
    // Each counts and fails as its path form above (open_directory and open_directory_at as OpenDir), and
    // records the path of the entry as the folder's descriptor was opened with and the entry's name.
    IoResult<platform::OpenedDir> open_directory(const Path& path) override;
    IoResult<platform::OpenedDir> open_directory_at(int dir, const std::string& name) override;
    IoResult<std::vector<platform::DirEntry>> list_dir_at(int dir) override;
    IoStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                       bool replace) override;
    IoResult<int> open_file_at(int dir, const std::string& name, const platform::OpenMode& mode) override;
    IoResult<platform::FileInfo> symlink_status_at(int dir, const std::string& name) override;
    IoStatus remove_file_at(int dir, const std::string& name) override;
    IoStatus remove_dir_at(int dir, const std::string& name) override;
    IoStatus remove_all_at(int dir, const std::string& name) override;
    IoStatus create_directory_at(int dir, const std::string& name, unsigned mode) override;
    IoResult<std::uint32_t> get_attributes_at(int dir, const std::string& name) override;
    IoStatus set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) override;
    IoStatus set_modified_time_at(int dir, const std::string& name, platform::FileTime modified) override;
    IoResult<std::uint64_t> file_index_at(int dir, const std::string& name) override;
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
    std::optional<Path> user_runtime_dir() override;
    std::optional<Path> protection_key_dir() override;
    IoStatus remove_protection_key() override;
    std::vector<Path> user_special_dirs() override;
    int current_pid() override;
    std::string executable_name() override;
    IoResult<std::string> protect_data(const std::string& plain) override;
    std::optional<std::string> unprotect_data(const std::string& blob) override;
    std::optional<platform::MountInfo> mount_of(const Path& path) override;
    std::vector<platform::MountInfo> mounts() override;
    bool probe_path(const Path& path) override;
    IoResult<std::vector<platform::FileHolder>> open_file_holders(const std::vector<Path>& files) override;
    IoResult<std::vector<platform::FileWriter>> files_open_for_writing() override;
    IoStatus reveal_in_file_manager(const Path& path) override;

  private:
    struct Fault {
        FsOp op;
        int nth;
        int errno_value;
        int times;
        std::optional<std::string> path_substring;
        int seen = 0;
    };

    // Records the call, counts a mutation (ending the process at the crash point) and answers the errno
    // of a fault that hits it, 0 when the call is to go through.
    int enter(FsOp op, const std::string& path, const std::string& path2, bool mutating);
    std::string path_of_fd(int fd) const;
    // The path of entry `name` of the folder open as `dir`.
    std::string entry_path(int dir, const std::string& name) const;
    void remember_path(int fd, std::string path);
    // After a rename: the descriptors opened at or below `from` are named from `to` on.
    void moved_paths(const std::string& from, const std::string& to);
    // Holds changes and flushes one at a time while the power-loss model is on (else holds nothing).
    std::unique_lock<std::mutex> one_at_a_time();
    [[noreturn]] void crash_now();

    platform::Platform& m_inner;
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
    std::vector<Call> m_calls;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::optional<std::chrono::system_clock::time_point> m_now;  // set by a test
    std::map<int, std::string> m_fd_paths;
    int m_mutations = 0;
    int m_crash_at = 0;

    std::mutex m_power_mutex;  // taken before m_mutex
    std::atomic<bool> m_power_on{false};
    PowerLoss m_power = PowerLoss::Off;
    std::uint64_t m_power_seed = 0;
    std::optional<Path> m_power_report;
    std::unique_ptr<UnflushedChanges> m_unflushed;  // under m_power_mutex
};

}  // namespace zul::testing
