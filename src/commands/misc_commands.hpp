#pragma once
// Small synchronous commands around the folders: which programs hold files of unlocked folders open,
// the decoding of one encoded name with the stored PIN, showing a path in the file manager, and
// forgetting the cached volume reachability.  None of them takes the operation lock or changes the
// manifest.

#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

// The lead-in of every refusal of reveal_in_finder; the page shows the whole text in its banner.
inline constexpr std::string_view REVEAL_FAILED_PREFIX = "Failed to show in the file manager: ";

// Shows `path` selected in the file manager (or opens its parent folder) without ever opening or running
// it; only an absolute path of something that exists is passed on.  Answers the refusal text
// "Failed to show in the file manager: {}" otherwise.
std::expected<void, std::string> reveal_in_finder(platform::Platform& platform, std::string_view path);

// The refusal of decode_filename for `name`, whose decoding failed with `reason`: a plain sentence first,
// then the name (control characters escaped) and the reason, with one full stop at its end.
std::string decode_refusal(std::string_view name, std::string_view reason);

// Registers decode_filename, check_open_files, check_folder_open_files, reveal_in_finder and
// clear_volume_status_cache (all synchronous).
void register_misc_commands(CommandRegistry& registry);

}  // namespace zul::commands
