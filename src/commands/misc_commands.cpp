#include "commands/misc_commands.hpp"

#include "commands/command_errors.hpp"
#include "commands/manifest_with_pin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/location.hpp"
#include "core/session/open_files.hpp"
#include "core/volume/volume.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace session = core::session;

namespace {

// Only folders the user can have open right now are asked about; a locked folder's files are hidden.
bool is_eligible(platform::Platform& platform, const manifest::FolderRecord& record) {
    const bool open_status = record.has_status(manifest::FolderStatus::Unlocked) ||
                             record.has_status(manifest::FolderStatus::PartialFailure);
    return open_status && core::recovery::path_exists(platform, std::filesystem::path(record.original_path));
}

// Appends the folder's holders; a check that could not be made is the command's answer.
std::optional<std::string> append_holders(Answer& list, platform::Platform& platform,
                                          const std::string& folder) {
    auto holders = session::find_open_file_holders(platform, folder);
    if (!holders)
        return fmt::format("Could not check which programs hold files open in {}: {}", folder,
                           holders.error().to_string());
    for (const auto& holder : *holders)
        list.push_back(session::to_json(holder));
    return std::nullopt;
}

CommandResult check_open_files(platform::Platform& platform) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto folders = ZUL_TRY(manifest::list_folders(m));
    Answer list = Answer::array();
    for (const auto& record : folders) {
        if (is_eligible(platform, record)) {
            if (auto failed = append_holders(list, platform, record.original_path))
                return fail(std::move(*failed));
        }
    }
    return list;
}

CommandResult check_folder_open_files(platform::Platform& platform, std::int64_t folder_id) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto it = ZUL_TRY(folder_record(m, folder_id));
    Answer list = Answer::array();
    if (is_eligible(platform, it)) {
        if (auto failed = append_holders(list, platform, it.original_path))
            return fail(std::move(*failed));
    }
    return list;
}

CommandResult decode_filename(platform::Platform& platform, const std::string& encoded) {
    auto [m, pin] = ZUL_TRY(open_manifest_with_pin(platform));
    // A name as it stands in a locked folder carries the header flip's "~" (or, cut short mid-flip, "~~")
    // after its encoded stem; neither character is in the code's alphabet, so the stem is what was encoded.
    std::string_view stem = encoded;
    const std::size_t suffix = stem.ends_with("~~") ? 2 : stem.ends_with('~') ? 1 : 0;
    if (stem.size() > suffix)
        stem.remove_suffix(suffix);
    auto decoded = core::codec::decode_name(stem, pin);
    if (!decoded)
        return fail(decode_refusal(encoded, decoded.error().to_string()));
    return Answer(std::move(*decoded));
}

}  // namespace

std::string decode_refusal(std::string_view name, std::string_view reason) {
    // The codec's own texts may end in a full stop; the sentence adds its own.
    while (reason.ends_with('.'))
        reason.remove_suffix(1);
    return fmt::format(
        "This name isn't one ZUL made with your PIN: either ZUL never encoded it, or it was "
        "encoded with a different PIN. (Couldn't decode '{}': {}.)",
        core::codec::escape_control_characters(name), reason);
}

std::expected<void, std::string> reveal_in_finder(platform::Platform& platform, std::string_view path) {
    auto refuse = [](const platform::IoError& error) {
        return std::unexpected(fmt::format("{}{}", REVEAL_FAILED_PREFIX, error.to_string()));
    };
    // The path comes from the page; handing anything but an existing absolute path to the desktop could
    // make it resolve the text in unexpected ways, so nothing else leaves the program.
    if (path.find('\0') != std::string_view::npos)
        return refuse(
            platform::IoError::custom(platform::IoKind::InvalidInput, "path contains a NUL character"));
    const std::filesystem::path target{std::string(path)};
    if (target.empty() || !target.is_absolute())
        return refuse(platform::IoError::custom(platform::IoKind::InvalidInput, "path is not absolute"));
    if (auto info = platform.symlink_status(target); !info)
        return refuse(info.error());
    if (auto shown = platform.reveal_in_file_manager(target); !shown)
        return refuse(shown.error());
    return {};
}

void register_misc_commands(CommandRegistry& registry) {
    constexpr auto S = CommandMode::Sync;
    add_command(
        registry, "decode_filename", S, args(key("encoded", arg_string)),
        [](const CommandContext& ctx, auto encoded) { return decode_filename(ctx.platform, encoded); });
    add_command(registry, "check_open_files", S, args(),
                [](const CommandContext& ctx) { return check_open_files(ctx.platform); });
    add_command(registry, "check_folder_open_files", S, args(key("folderId", arg_i64)),
                [](const CommandContext& ctx, auto id) { return check_folder_open_files(ctx.platform, id); });
    add_command(registry, "reveal_in_finder", S, args(key("path", arg_string)),
                [](const CommandContext& ctx, const std::string& path) -> CommandResult {
                    ZUL_TRY(reveal_in_finder(ctx.platform, path));
                    return Answer(nullptr);
                });
    add_command(registry, "clear_volume_status_cache", S, args(), [](const CommandContext&) -> CommandResult {
        core::volume::clear_volume_cache();
        return Answer(nullptr);
    });
}

}  // namespace zul::commands
