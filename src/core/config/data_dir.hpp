#pragma once
// Where the program keeps its own state: the user's local application-data folder joined with "ZUL".

#include <filesystem>
#include <optional>

#include "platform/platform.hpp"

namespace zul::core::config {

inline constexpr const char* DATA_DIR_NAME = "ZUL";
inline constexpr const char* DATA_DIR_UNKNOWN_MESSAGE = "Could not determine local app data directory";

// The desktop program's own folder name in the user's state, cache and runtime folders.  Older installs
// kept their log in the folder LEGACY_LOG_DIR_NAME of the folder of this name beside the data directory.
inline constexpr const char* APP_DIR_NAME = "com.zul.app";
inline constexpr const char* LEGACY_LOG_DIR_NAME = "logs";

// The log folder's path (the user's state folder joined with APP_DIR_NAME), or nothing when the state
// folder is unknown; only computes it.
std::optional<std::filesystem::path> log_dir(platform::Platform& platform);

// The log folder of older installs (<local application data>/APP_DIR_NAME/LEGACY_LOG_DIR_NAME), or
// nothing when the local application-data folder is unknown; only computes it.
std::optional<std::filesystem::path> legacy_log_dir(platform::Platform& platform);

// The data directory's path, or nothing when the local application-data folder is unknown; only
// computes the path, never creates the folder.
std::optional<std::filesystem::path> data_dir(platform::Platform& platform);

// The data directory's path; when it is unknown, logs and prints DATA_DIR_UNKNOWN_MESSAGE and aborts the
// process.  Only for callers that cannot go on without it (the application's set-up).
std::filesystem::path data_dir_or_abort(platform::Platform& platform);

}  // namespace zul::core::config
