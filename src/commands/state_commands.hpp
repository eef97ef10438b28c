#pragma once
// The application state the front end draws every screen from (get_app_state, with its folder and
// settings views), the data folder it names when the manifest cannot be opened (get_data_dir), and the
// number of folders an exit would relock (get_unlocked_folder_count).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

// One managed folder as the front end sees it.  Every member is always written; absent values as null.
// The partial target of a "partial_failure" folder that reads as not found (recovery::folder_not_found).
inline constexpr std::string_view NOT_FOUND_TARGET = "not_found";

struct FolderView {
    std::int64_t id = 0;
    std::string display_name;
    std::string path;  // the stored original path, also while the folder sits under its hidden name
    std::string status;
    std::optional<std::int64_t> session_expires_at;
    std::uint64_t failure_count = 0;
    std::optional<std::int64_t> locked_file_count;
    std::optional<std::int64_t> locked_dir_count;
    std::optional<std::int64_t> locked_total_bytes;
    std::optional<std::string> partial_target;  // "locked", "unlocked", "ambiguous" or NOT_FOUND_TARGET
    bool volume_offline = false;
};

// The user settings as the front end reads them.
struct SettingsView {
    std::int64_t conceal_bytes = 0;
    std::uint32_t default_unlock_minutes = 0;
    bool touchid_enabled = false;
};

// The answer of get_app_state.
struct AppStateView {
    bool is_setup_complete = false;
    std::vector<FolderView> folders;
    SettingsView settings;
};

// The view of one record: partial_target only for a "partial_failure" folder while `pin` is known (the
// disk is looked at then, and only then); volume_offline for every folder: its last-seen volume not
// mounted, or the reachability cache reading it offline.
FolderView folder_view(platform::Platform& platform, core::manifest::Manifest& manifest,
                       const core::manifest::FolderRecord& record, const std::optional<std::string>& pin);

// The partial target of `record` as folder_view gives it: only for a "partial_failure" folder while `pin`
// is known (the disk is looked at then, and only then), else nothing.
std::optional<std::string> partial_target_of(platform::Platform& platform, core::manifest::Manifest& manifest,
                                             const core::manifest::FolderRecord& record,
                                             const std::optional<std::string>& pin);

// Whether a folder counts as unlocked wherever the program counts them (the status bar, the quit question,
// the close warning): "unlocked", or a "partial_failure" that reads as unlocked and has a session.  Each
// such folder is one the relock loop locks again (at the end of its session, or at its next pass when it
// has none); a folder that reads as not found, or as locked, is not unlocked.  A session end of 0 is no
// session, as the page reads it.  Pure.
bool counts_as_unlocked(std::string_view status, const std::optional<std::string>& partial_target,
                        std::optional<std::int64_t> session_expires_at);

// How many folders of the open manifest count as unlocked (counts_as_unlocked), or the manifest error's
// text when they cannot be read.  Looks at the disk only for "partial_failure" folders; probes no volume.
std::expected<std::size_t, std::string> unlocked_folder_count(platform::Platform& platform,
                                                              core::manifest::Manifest& manifest);

// The settings view of the open manifest; never fails (unreadable settings read as their defaults).
SettingsView settings_view(core::manifest::Manifest& manifest);

// The whole state of the open manifest, or the manifest error's text when the folder list cannot be read.
std::expected<AppStateView, std::string> app_state_view(platform::Platform& platform,
                                                        core::manifest::Manifest& manifest);

// The views as JSON objects with their members in declaration order.
Answer to_json(const FolderView& view);
Answer to_json(const SettingsView& view);
Answer to_json(const AppStateView& view);

// Registers get_app_state, get_data_dir and get_unlocked_folder_count (all synchronous).
void register_state_commands(CommandRegistry& registry);

}  // namespace zul::commands
