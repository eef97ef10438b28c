#pragma once
// Taking folders into the managed list and out of it, and the folder picker's question whether a folder
// has sub-folders.  None of these touches a folder's contents.

#include <cstdint>
#include <string>

#include "commands/dispatcher.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

inline constexpr std::string_view NOT_A_DIRECTORY = "Path is not a directory";
inline constexpr std::string_view REMOVE_NEEDS_UNLOCKED =
    "Unlock and resolve this folder before removing it from ZUL.";

// Records the existing directory `path` as a new "unlocked" folder under its canonical path and answers
// its id; refuses what the lockable-path guard refuses, an overlap with a managed folder in either of its
// forms included.  Takes no operation lock and changes nothing on disk.
CommandResult add_folder(platform::Platform& platform, const std::string& path);

// Deletes the "unlocked" folder `folder_id` and its failure records from the manifest under the operation
// lock "remove" and answers null; any other status is refused.  Leaves the folder on disk alone.
CommandResult remove_folder(platform::Platform& platform, std::int64_t folder_id);

// Answers whether the existing directory `path` has a direct entry that is a directory (links not
// counted); false when it cannot be listed.
CommandResult has_subfolders(platform::Platform& platform, const std::string& path);

// Registers add_folder, remove_folder and has_subfolders (all synchronous).
void register_folder_commands(CommandRegistry& registry);

}  // namespace zul::commands
