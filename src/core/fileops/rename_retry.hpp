#pragma once
// Renames that never replace an existing destination and retry a few times on transient errors.

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/platform.hpp"

namespace zul::core::fileops {

// The pauses slept before the second, third and fourth attempt.
inline constexpr std::array<std::chrono::milliseconds, 3> RENAME_RETRY_DELAYS_MS{
    std::chrono::milliseconds(50), std::chrono::milliseconds(150), std::chrono::milliseconds(500)};
// The error kinds treated as transient.
inline constexpr std::array<platform::IoKind, 3> RENAME_RETRY_KINDS{
    platform::IoKind::NotFound, platform::IoKind::TimedOut, platform::IoKind::Interrupted};
// The system error numbers treated as transient (busy, text file busy, try again).
inline constexpr std::array<int, 3> RENAME_RETRY_OS_ERRORS{EBUSY, ETXTBSY, EAGAIN};
// The most attempts of one rename.
inline constexpr int RENAME_MAX_ATTEMPTS = 4;

// True when a rename error is worth another attempt (its kind or its error number is transient).
bool is_transient_rename_error(const platform::IoError& error);

// Whether a source that is not found is waited for.
enum class MissingSource {
    Retry,  // it may be a passing state of the file system
    Fail,   // the caller knows where its source is: "not found" is final (a repair never waits on a path
            // it made stale itself)
};

// Moves `from` to `to` without ever replacing an existing `to` (that fails with AlreadyExists, not
// retried); a transient error is retried after each pause of RENAME_RETRY_DELAYS_MS (slept through the
// platform), up to four attempts.  Returns success, the first non-transient error, or the first
// attempt's error when all four failed transiently.
platform::IoStatus rename_with_retry(platform::Platform& platform, const std::filesystem::path& from,
                                     const std::filesystem::path& to,
                                     MissingSource missing = MissingSource::Retry);

}  // namespace zul::core::fileops
