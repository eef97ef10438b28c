#pragma once
// The open-file check: which programs hold files of a folder open, on a bounded breadth-first sample of
// its files.  It only reports; it never closes or signals another process.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace zul::core::session {

// The most files of one folder asked about per check.
inline constexpr std::size_t OPEN_FILE_SAMPLE_LIMIT = 200;

// One program holding files of a folder open.
struct OpenFileHolder {
    std::string path;     // the folder's path exactly as given, never the held file's
    std::string process;  // the program's name (valid UTF-8)

    bool operator==(const OpenFileHolder&) const = default;
};

// {"path": ..., "process": ...}, members in that order.
nlohmann::ordered_json to_json(const OpenFileHolder& holder);

// Up to OPEN_FILE_SAMPLE_LIMIT files under `folder`, breadth-first, in listing order; links are ignored
// and unreadable directories skipped silently.
std::vector<std::filesystem::path> sample_folder_files(platform::Platform& platform,
                                                       const std::filesystem::path& folder);

// The programs other than this process that hold any sampled file of `folder` open, sorted by name
// (bytewise) and one entry per distinct name; a process table that cannot be read is logged at warn with
// "[RM]" and answered as its error, never as an empty list.
platform::IoResult<std::vector<OpenFileHolder>> find_open_file_holders(platform::Platform& platform,
                                                                       const std::filesystem::path& folder);

}  // namespace zul::core::session
