#pragma once
// The operation lock: an exclusive lock on "zul.lock" beside the manifest that serializes folder-changing
// work across the threads of this process and across processes, recording who holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::session {

inline constexpr std::string_view LOCK_FILE_NAME = "zul.lock";
inline constexpr int LOCK_FILE_VERSION = 1;
// The sentence a refusal begins with; the front end recognises the refusal by it.
inline constexpr std::string_view LOCK_HELD_MESSAGE = "Another ZUL operation is already running.";

// The guard of a taken operation lock.  It owns the descriptor that holds the lock; dropping it releases
// the lock (empties the file and unlocks it) and closes the descriptor.  After release_operation_lock the
// drop only closes, so it can never wipe the record of a newer holder.
class OperationLock {
  public:
    OperationLock(OperationLock&& other) noexcept;
    OperationLock& operator=(OperationLock&& other) noexcept;
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;
    ~OperationLock();

    // The lock file this guard holds (or held).
    const std::filesystem::path& path() const { return m_path; }
    // True until the lock has been released.
    bool held() const { return m_fd && !m_released; }

  private:
    friend platform::IoResult<OperationLock> acquire_operation_lock_at(platform::Platform&,
                                                                       const std::filesystem::path&,
                                                                       std::string_view,
                                                                       std::optional<std::int64_t>);
    friend void release_operation_lock(OperationLock& lock);

    OperationLock(platform::Platform& platform, platform::UniqueFd fd, std::filesystem::path path);
    void release();
    void drop();

    platform::Platform* m_platform = nullptr;
    platform::UniqueFd m_fd;
    std::filesystem::path m_path;
    bool m_released = false;
};

// The lock file of a manifest path: its folder ("." when it has none) joined with "zul.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& manifest_path);

// Takes the operation lock beside the open manifest (through the manifest's platform) for `operation`
// and the folder id, when any, without waiting.  A held lock is refused at once with an IoError of kind
// WouldBlock whose text is "Another ZUL operation is already running. {holder detail}"; any other
// failure is the failing step's IoError.
platform::IoResult<OperationLock> acquire_operation_lock(const manifest::Manifest& manifest,
                                                         std::string_view operation,
                                                         std::optional<std::int64_t> folder_id);

// As acquire_operation_lock, for the manifest file at `manifest_path`.
platform::IoResult<OperationLock> acquire_operation_lock_at(platform::Platform& platform,
                                                            const std::filesystem::path& manifest_path,
                                                            std::string_view operation,
                                                            std::optional<std::int64_t> folder_id);

// Releases the lock early while the caller keeps the guard: empties the file and unlocks it, ignoring
// every failure.  A second release, and the later drop, leave the file alone.
void release_operation_lock(OperationLock& lock);

// The value of the first line "name=value" of a holder record (a carriage return before a line feed is
// dropped); nothing when no line has the name or the first such value is empty or "-".
std::optional<std::string> lock_file_field(std::string_view record, std::string_view name);

// The part of a refusal that names the holder, chosen from the record's operation, folder_id, pid and
// started_at (e.g. "Current holder: lock folder 7 by pid 42 since ..."); "Please wait for it to finish."
// when the record names no operation.
std::string holder_detail(std::string_view record);

// The holder record for the given values, exactly as the lock file holds it.
std::string format_holder_record(int pid, std::string_view thread, std::string_view exe,
                                 std::string_view operation, std::optional<std::int64_t> folder_id,
                                 std::string_view started_at);

// "ThreadId(N)" with the calling thread's process-unique serial number (1 for the first thread asking).
std::string current_thread_label();

}  // namespace zul::core::session
