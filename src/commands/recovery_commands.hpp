#pragma once
// The recovery commands: a folder's failure list and its repair, the search for orphaned locked folders
// and their adoption, and the stray encoded files of one folder.

#include "commands/dispatcher.hpp"

namespace zul::commands {

inline constexpr std::string_view EVENT_LOCK_PROGRESS = "lock-progress";

// Registers describe_folder_failures, scan_for_orphaned_folders and adopt_orphaned_folder (synchronous)
// and retry_folder_failures, recover_orphan_file and scan_folder_for_orphan_files (tasks).
void register_recovery_commands(CommandRegistry& registry);

}  // namespace zul::commands
