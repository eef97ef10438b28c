#pragma once
// Where the desktop program keeps its files outside the data folder, by the XDG rules: the single-instance
// lock and socket in the session's runtime folder, the log in the state folder, the regenerated tray
// picture in the runtime (else the cache) folder.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace zul::app {

struct ProgramPlaces {
    std::filesystem::path instance_dir;   // the instance lock and socket
    std::filesystem::path log_dir;        // the log file
    std::filesystem::path tray_icon_dir;  // the tray picture, written afresh at each start
};

// The folder of the instance lock and socket for the data folder `data_dir`: with a runtime folder,
// <runtime>/com.zul.app/<16 hex digits of the SHA-256 of data_dir's path>, so that one instance runs per
// data folder and the socket's path stays short whatever that path's length; without one, `app_dir` (the
// program's folder beside the data folder, as older versions used).  Pure.
std::filesystem::path instance_dir_for(const std::optional<std::filesystem::path>& runtime_dir,
                                       const std::filesystem::path& data_dir,
                                       const std::filesystem::path& app_dir);

// The places of this user, or the text of why they cannot be named (no home and no XDG folders).  Only
// computes the paths.
std::expected<ProgramPlaces, std::string> program_places(platform::Platform& platform);

// Moves an older install's log out of the way: its log folder (<local app data>/com.zul.app/logs) is
// removed, and the folder that held it too once it is empty.  Never fails; a leftover is tried again at
// the next start.
void remove_legacy_log_dir(platform::Platform& platform);

}  // namespace zul::app
