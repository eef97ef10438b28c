/*
 * Builds the snapshot of folders and settings that the page draws, and answers two smaller queries
 * for the data folder and the number of unlocked folders. Records are first turned into plain view
 * structs and then into JSON, so other code can use the views without parsing an answer. The PIN
 * is read once per request and passed down, because judging a partly failed folder needs it. The
 * snapshot and the count share the same judgement of such folders, which looks at the disk and not
 * just at the record.
 */
#include "commands/state_commands.hpp"

#include "commands/command_errors.hpp"

#include <algorithm>
#include <filesystem>

#include "core/config/data_dir.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/location.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace recovery = core::recovery;

namespace {

// These words are part of the answer, and counts_as_unlocked compares against them too. A state
// without a case of its own would read as "ambiguous".
std::string_view partial_target_text(recovery::TargetState state) {
    switch (state) {
        case recovery::TargetState::Locked:
            return "locked";
        case recovery::TargetState::Unlocked:
            return "unlocked";
        case recovery::TargetState::Ambiguous:
            break;
    }
    return "ambiguous";
}

// Keeps an absent value apart from a zero: an empty optional becomes null, while an optional
// holding 0 stays 0.
template <typename T>
Answer or_null(const std::optional<T>& value) {
    return value ? Answer(*value) : Answer(nullptr);
}

CommandResult get_app_state(platform::Platform& platform) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto view = ZUL_TRY(app_state_view(platform, m));
    return to_json(view);
}

CommandResult get_data_dir(platform::Platform& platform) {
    auto dir = core::config::data_dir(platform);
    // Only reachable without a home folder; the page ignores this answer, so it need not end the program.
    if (!dir)
        return std::unexpected(std::string(core::config::DATA_DIR_UNKNOWN_MESSAGE));
    return Answer(platform::path_text(*dir));
}

CommandResult get_unlocked_folder_count(platform::Platform& platform) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    const std::size_t count = ZUL_TRY(unlocked_folder_count(platform, m));
    return Answer(static_cast<std::uint32_t>(count));
}

}  // namespace

// Tells which state a partly failed folder is really in, going by the disk. The answer is empty
// for any other status and also when there is no PIN, since both lookups below need one.
std::optional<std::string> partial_target_of(platform::Platform& platform, manifest::Manifest& manifest,
                                             const manifest::FolderRecord& record,
                                             const std::optional<std::string>& pin) {
    if (!record.has_status(manifest::FolderStatus::PartialFailure) || !pin)
        return std::nullopt;
    // Neither form on disk points anywhere: the folder reads as not found, which the page names and
    // offers to take off the list.
    if (recovery::folder_not_found(platform, manifest, record, *pin))
        return std::string(NOT_FOUND_TARGET);
    // Reached only once the folder is known to be present in some form, so a missing folder is
    // never reported as one of the three located states.
    return std::string(partial_target_text(recovery::locate_folder(platform, record, *pin)));
}

// Decides whether a folder counts as unlocked. Fully unlocked folders do, with or without a
// session; a partial failure does only if it has a session and its disk state is "unlocked". For
// example, a partial failure with target "unlocked" counts with expiry 1700000000 but not with
// expiry 0.
bool counts_as_unlocked(std::string_view status, const std::optional<std::string>& partial_target,
                        std::optional<std::int64_t> session_expires_at) {
    if (status == manifest::to_text(manifest::FolderStatus::Unlocked))
        return true;
    // A stored 0 means no session, the same as no value. The expiry is not compared with the
    // clock, so a session past its time still counts here.
    const bool has_session = session_expires_at.has_value() && *session_expires_at != 0;
    // An empty target never equals the text, so without a PIN no partial failure is counted.
    return status == manifest::to_text(manifest::FolderStatus::PartialFailure) && has_session &&
           partial_target == partial_target_text(recovery::TargetState::Unlocked);
}

// Fails only when the folders cannot be listed. An unlocked folder, a locked one and a partial
// failure with a session and target "unlocked" give 2; without a readable PIN the same three give
// 1.
std::expected<std::size_t, std::string> unlocked_folder_count(platform::Platform& platform,
                                                              manifest::Manifest& manifest) {
    const auto pin = manifest::read_pin(manifest);
    const auto folders = ZUL_TRY(manifest::list_folders(manifest));
    return static_cast<std::size_t>(std::count_if(folders.begin(), folders.end(), [&](const auto& record) {
        return counts_as_unlocked(record.status.text(), partial_target_of(platform, manifest, record, pin),
                                  record.session_expires_at);
    }));
}

FolderView folder_view(platform::Platform& platform, manifest::Manifest& manifest,
                       const manifest::FolderRecord& record, const std::optional<std::string>& pin) {
    FolderView view;
    view.partial_target = partial_target_of(platform, manifest, record, pin);
    // Only the presence of a result matters: any value means the folder's volume is offline.
    view.volume_offline = core::volume::offline_folder_volume(manifest, platform, record).has_value();
    view.path = record.original_path;
    view.id = record.id;
    view.display_name = record.display_name;
    view.status = record.status.text();
    view.session_expires_at = record.session_expires_at;
    // Clamped before the cast, as a negative count would wrap to a huge unsigned number: -1
    // becomes 0 and not 18446744073709551615.
    view.failure_count = static_cast<std::uint64_t>(std::max<std::int64_t>(record.failure_count, 0));
    view.locked_file_count = record.locked_file_count;
    view.locked_dir_count = record.locked_dir_count;
    view.locked_total_bytes = record.locked_total_bytes;
    return view;
}

SettingsView settings_view(manifest::Manifest& manifest) {
    SettingsView view;
    view.conceal_bytes = manifest::read_conceal_bytes(manifest);
    view.default_unlock_minutes = manifest::read_default_unlock_minutes(manifest);
    // Only the exact text "true" switches it on; a setting that was never stored reads as off.
    view.touchid_enabled = manifest::get_setting(manifest, manifest::SETTING_TOUCHID_ENABLED) == "true";
    return view;
}

std::expected<AppStateView, std::string> app_state_view(platform::Platform& platform,
                                                        manifest::Manifest& manifest) {
    AppStateView view;
    const auto pin = manifest::read_pin(manifest);
    // A stored PIN that cannot be read also counts as setup not complete, because only a
    // successful read gives a value.
    view.is_setup_complete = pin.has_value();
    // A failed listing fails the whole snapshot, so the page never gets a partial one that looks
    // like an empty list.
    auto folders = ZUL_TRY(manifest::list_folders(manifest));
    view.folders.reserve(folders.size());
    for (const auto& record : folders)
        view.folders.push_back(folder_view(platform, manifest, record, pin));
    view.settings = settings_view(manifest);
    return view;
}

// Every key is written each time, with null for absent values, so the page can tell "unknown" from
// 0. The key names are what the page reads and must change together with it.
Answer to_json(const FolderView& view) {
    Answer out = Answer::object();
    out["id"] = view.id;
    out["display_name"] = view.display_name;
    out["path"] = view.path;
    out["status"] = view.status;
    out["session_expires_at"] = or_null(view.session_expires_at);
    out["failure_count"] = view.failure_count;
    out["locked_file_count"] = or_null(view.locked_file_count);
    out["locked_dir_count"] = or_null(view.locked_dir_count);
    out["locked_total_bytes"] = or_null(view.locked_total_bytes);
    out["partial_target"] = or_null(view.partial_target);
    out["volume_offline"] = view.volume_offline;
    return out;
}

Answer to_json(const SettingsView& view) {
    Answer out = Answer::object();
    out["conceal_bytes"] = view.conceal_bytes;
    out["default_unlock_minutes"] = view.default_unlock_minutes;
    out["touchid_enabled"] = view.touchid_enabled;
    return out;
}

Answer to_json(const AppStateView& view) {
    Answer out = Answer::object();
    out["is_setup_complete"] = view.is_setup_complete;
    // An explicit array, so that no folders gives [] and not null. The order is that of the
    // manifest's listing.
    Answer folders = Answer::array();
    for (const auto& folder : view.folders)
        folders.push_back(to_json(folder));
    out["folders"] = std::move(folders);
    out["settings"] = to_json(view.settings);
    return out;
}

void register_state_commands(CommandRegistry& registry) {
    constexpr auto S = CommandMode::Sync;
    add_command(registry, "get_app_state", S, args(),
                [](const CommandContext& ctx) { return get_app_state(ctx.platform); });
    add_command(registry, "get_data_dir", S, args(),
                [](const CommandContext& ctx) { return get_data_dir(ctx.platform); });
    add_command(registry, "get_unlocked_folder_count", S, args(),
                [](const CommandContext& ctx) { return get_unlocked_folder_count(ctx.platform); });
}

}  // namespace zul::commands
