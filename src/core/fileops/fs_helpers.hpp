#pragma once
// Small file, path and task helpers shared by the engines, the recovery code and the commands: the hidden
// and not-content-indexed attributes, the path form the file calls take, file identity, network volumes
// and the removal of the legacy scheduled task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace zul::core::fileops {

// The legacy scheduled task that earlier versions registered.
inline constexpr std::string_view WATCHDOG_TASK_NAME = "ZUL\\Watchdog";

// Sets the hidden bit of a file or folder; writes nothing when it is already set.  Returns the I/O error
// of the failing read or write (not-found for a missing path); no other bit is changed.
platform::IoStatus set_hidden(platform::Platform& platform, const std::filesystem::path& path);

// Clears the hidden bit; writes nothing when it is already clear.  Errors as set_hidden.
platform::IoStatus remove_hidden(platform::Platform& platform, const std::filesystem::path& path);

// Sets the not-content-indexed bit; writes nothing when it is already set.  Errors as set_hidden.
platform::IoStatus exclude_from_indexing(platform::Platform& platform, const std::filesystem::path& path);

// The form of a path that the file calls take; this system needs no long-path prefix, so the path is
// returned unchanged.
std::filesystem::path to_wide_path(const std::filesystem::path& path);

// The 64-bit identity of a file or folder (stable across renames within its volume), or the I/O error.
platform::IoResult<std::uint64_t> file_index(platform::Platform& platform, const std::filesystem::path& path);

// The information and the identity of the file at `path`, read from one descriptor (opened read-only and
// non-blocking, links not followed, so a link is an error), or the open or read error.
platform::IoResult<platform::IdentifiedFile> identify_file(platform::Platform& platform,
                                                           const std::filesystem::path& path);

// Flushes everything written to the file system that holds `dir` (a directory), and to every file system
// mounted below it, to their devices: header flips are overwrites in place, and a name or a manifest status
// must never become durable before the bytes it describes.  Returns the first open or flush error.
platform::IoStatus flush_file_system(platform::Platform& platform, const std::filesystem::path& dir);

// Flushes the bytes and metadata of the file at `path` to its device (opened read-only, links not
// followed).  Returns the open or flush error.
platform::IoStatus flush_file(platform::Platform& platform, const std::filesystem::path& path);

// True when the path lies on a network mount; a removable mount is not external.  Never fails: a path
// whose mount cannot be told is not external.
bool is_external_volume(platform::Platform& platform, const std::filesystem::path& path);

// How a run of the task program's "/Delete" ended, when it is not an error.
enum class TaskDeleteOutcome {
    Deleted,        // exit code 0
    NotRegistered,  // the task did not exist
};

// Classifies the end of "schtasks /Delete /TN ZUL\Watchdog /F" from its exit code and its raw standard
// output and error: 0 is Deleted; output mentioning "cannot find", "does not exist" or "not found" (any
// letter case) is NotRegistered; anything else is the error text "schtasks /Delete exited {status}: {out}
// {err}".  Pure: runs nothing and logs nothing.
std::expected<TaskDeleteOutcome, std::string> classify_task_delete(std::uint32_t exit_code,
                                                                   std::string_view out,
                                                                   std::string_view err);

// The line remove_watchdog_task logs on this system.
inline constexpr std::string_view NO_WATCHDOG_TASK_LINE =
    "No legacy scheduled task to remove: this system has no task scheduler of that kind (ok)";

// Removes the legacy scheduled task.  No such task exists on this system, so it logs the info line
// NO_WATCHDOG_TASK_LINE and answers NotRegistered; the error text is kept for other systems.
std::expected<TaskDeleteOutcome, std::string> remove_watchdog_task();

}  // namespace zul::core::fileops
