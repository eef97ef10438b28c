#pragma once
// Preparing the removal of the program: the legacy scheduled task is removed, every locked folder is
// unlocked with the stored PIN and, only when no folder is left locked anywhere the program knows of,
// the data folder is deleted.  The program's own files are never touched.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "core/encode/engine_types.hpp"

namespace zul::commands {

inline constexpr std::string_view UNINSTALL_PROGRESS_EVENT = "uninstall-progress";
// At most one "restoring-files" event per this period, except the one that reaches the running total.
inline constexpr std::chrono::milliseconds UNINSTALL_PROGRESS_THROTTLE{100};
inline constexpr std::string_view UNINSTALL_PROGRESS_POISONED_WARNING =
    "Uninstall progress mutex was poisoned; continuing";
// The reason given for a locked folder found on disk that the manifest does not list: wiping the data
// folder would leave it without any record, so the user is sent to adopt and unlock it first.
inline constexpr std::string_view ORPHANED_FOLDER_REASON =
    "locked folder is not in ZUL's folder list; adopt it with \"Scan for orphaned folders\" and unlock it "
    "first";

// The reason given for a locked folder that is not found: {0} its path, {1} its hidden form.  It may have
// been moved elsewhere as it is, still concealed, and only this manifest's PIN can bring it back.
inline constexpr std::string_view NOT_FOUND_FOLDER_REASON =
    "locked folder not found: it was at {0} (hidden as {1}). If you moved it, put it back and run the "
    "uninstall again, or adopt it from its new place with \"Scan for orphaned folders\"; if it was deleted, "
    "remove it from ZUL";

// One folder that kept the uninstall from wiping the data folder.
struct FailedFolder {
    std::string original_path;
    std::string reason;
};

// The answer of uninstall_zul.  The program's files are never removed by it, so there is no removal
// to report.
struct UninstallReport {
    std::vector<FailedFolder> failed_folders;
    // After a stop before the wipe: the folders the call unlocked, which lock again after relock_minutes
    // (the default unlock session); empty, and 0, otherwise.
    std::vector<std::string> relocking_folders;
    std::uint32_t relock_minutes = 0;
};

// {"failed_folders": [...], "app_removal_scheduled": false, "app_removal_path": null,
// "relocking_folders": [...], "relock_minutes": n}.
Answer to_json(const UninstallReport& report);

// Turns the unlock engine's progress over all folders of one uninstall into "uninstall-progress"
// events: the total counts the files of every folder to unlock from before the first one starts, the
// index runs on across folders, and the events are throttled across the whole call, so the bar and its
// counter go forward only.  Callable from several threads at once.
class UninstallProgressEmitter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Emits through `shell`; `clock` (default: the steady clock) gives the time the throttle compares.
    explicit UninstallProgressEmitter(ShellHost& shell, Clock clock = {});

    // Announces the files of all folders to unlock, counted before the first one starts, as
    // {"index": 0, "stage": "restoring-files", "total": files}.  Call once, before the first folder.
    void plan(std::uint64_t files);

    // Marks the start of the next folder, which the count before the run found to hold `expected` files
    // (0 when nothing was planned): the files finished so far become its base.  Call between folders only.
    void begin_folder(std::uint64_t expected = 0);

    // Settles the folder just run: the total keeps of it only the files it finished, so a folder that
    // stopped early, or never started, moves the bar forward instead of holding it short of its end.
    // Call between folders only.
    void end_folder();

    // emit_uninstall_progress: takes one progress value of the engine; never fails.
    void operator()(const core::encode::OperationProgress& progress) const;

    // Leaves the counters as a holder that failed mid-update would; every later use logs
    // UNINSTALL_PROGRESS_POISONED_WARNING and goes on with the values as they are.
    void poison();

  private:
    // A value behind its own mutex, with the poisoned mark of a holder that failed while holding it.
    template <typename T>
    struct Guarded {
        mutable std::mutex mutex;
        mutable bool poisoned = false;
        mutable T value{};
        // Runs `fn` on the value under the mutex; a failure inside marks the value poisoned.
        template <typename Fn>
        auto with(Fn&& fn) const -> decltype(fn(value));
    };

    ShellHost& m_shell;
    Clock m_clock;
    Guarded<std::uint64_t> m_total;
    Guarded<std::uint64_t> m_finished;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> m_last_emit;
    // The folder being run: its files by the count before the run, and by the engine once it started.
    struct FolderShare {
        std::uint64_t expected = 0;
        std::optional<std::uint64_t> started;
    };
    Guarded<FolderShare> m_folder;
    std::uint64_t m_base = 0;  // written between folders only
};

// Registers uninstall_zul (asynchronous).
void register_uninstall_commands(CommandRegistry& registry);

}  // namespace zul::commands
