#pragma once
// The lockable-path guard: which folders may become managed folders.

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace zul::commands {

// Folders under the same roots the program keeps for itself, beside the data directory.
inline constexpr const char* APP_IDENTIFIER = "com.zul.app";

// System folders refused together with everything below them.
inline constexpr const char* PROTECTED_SYSTEM_DIRS[] = {
    "/usr", "/etc",  "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot",
    "/dev", "/proc", "/sys", "/run",  "/var", "/opt",   "/srv",   "/snap",   "/lost+found",
};

// A managed folder that a new one must not overlap: its stored path and, when locked, its hidden root.
struct OccupiedFolder {
    std::string original_path;
    std::optional<platform::Path> hidden_root;
};

// Refusal text for a folder that may not be managed, or nothing when it may; writes nothing.
// `occupied` lists the folders already managed (a candidate inside or around one is refused).  With
// `allow_missing_last` a path whose last component does not exist (a locked folder's plain path) is
// judged as its resolved parent joined with that component.
std::optional<std::string> check_lockable_path(platform::Platform& platform, const std::string& path,
                                               const std::vector<OccupiedFolder>& occupied = {},
                                               bool allow_missing_last = false);

// The guard's refusal of a path text that names nothing on its own: one holding NUL, or one that is not
// absolute (it would be resolved against whatever the working folder is); nothing for any other text.
std::optional<std::string> refuse_unanchored_path(const std::string& path);

// The canonical form of an absolute, existing path (or, with `allow_missing_last`, of its parent joined
// with a missing last component), or the refusal text for it.
std::optional<platform::Path> resolve_lockable_path(const std::string& path, std::string& refusal,
                                                    bool allow_missing_last = false);

}  // namespace zul::commands
