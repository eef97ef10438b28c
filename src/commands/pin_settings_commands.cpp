#include "commands/pin_settings_commands.hpp"

#include "commands/lock_commands.hpp"

#include "commands/command_errors.hpp"
#include "commands/manifest_with_pin.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/codec/name_codec.hpp"
#include "core/encode/lock_speed.hpp"
#include "core/fileops/walk.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/location.hpp"
#include "core/volume/folder_volume.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
using platform::EntryType;

namespace {

bool is_pin_form(std::string_view pin) {
    return pin.size() >= 4 && pin.size() <= 6 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- bodies
// -------------------------------------------------------------------------------------------------

CommandResult setup_pin(platform::Platform& platform, const std::string& pin) {
    if (!is_pin_form(pin))
        return fail(PIN_FORMAT_ERROR);
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    if (manifest::read_pin(m))
        return fail(PIN_ALREADY_SET);
    // The stored PIN can be unreadable while folders locked with it remain (the manifest was moved to
    // another account, the key file was lost).  A new PIN then has to be the old one, or those folders
    // could never be decoded again.
    if (manifest::get_setting(m, manifest::SETTING_PIN_CANARY)) {
        auto folders = ZUL_TRY(manifest::list_folders(m));
        const bool all_unlocked = std::all_of(folders.begin(), folders.end(), [](const auto& f) {
            return f.has_status(manifest::FolderStatus::Unlocked);
        });
        if (!all_unlocked && manifest::check_pin_canary(m, pin) != manifest::PinCheckResult::Match) {
            return fail(PIN_ALREADY_SET);
        }
    }
    ZUL_TRY(manifest::store_pin(m, pin));
    return Answer(nullptr);
}

CommandResult verify_pin(platform::Platform& platform, const std::string& pin) {
    auto [m, stored] = ZUL_TRY(open_manifest_with_pin(platform));
    const auto expected = core::codec::pin_key(stored);
    const auto given = core::codec::pin_key(pin);
    // Compared in constant time so that the answer's timing tells nothing about the digest.
    return Answer(CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0);
}

CommandResult get_stored_pin(platform::Platform& platform, ShellHost& shell) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto stored = manifest::read_pin(m);
    if (!stored)
        return Answer(nullptr);
    // The page cannot vouch for the user: only the shell's own check, just passed, releases the PIN.
    if (!shell.recent_user_verification())
        return fail(PIN_REVEAL_NEEDS_VERIFICATION);
    return Answer(*stored);
}

CommandResult store_setting(platform::Platform& platform, std::string_view key, std::string_view value) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    ZUL_TRY(manifest::set_setting(m, key, value));
    return Answer(nullptr);
}

CommandResult is_touchid_enabled(platform::Platform& platform) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    return Answer(manifest::get_setting(m, manifest::SETTING_TOUCHID_ENABLED) == "true");
}

CommandResult get_conceal_bytes(platform::Platform& platform) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    return Answer(manifest::read_conceal_bytes(m));
}

CommandResult set_conceal_bytes(platform::Platform& platform, std::int64_t bytes) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto folders = ZUL_TRY(manifest::list_folders(m));
    // A folder that is not found holds no file flipped at the old level any more.  One on a drive that is
    // gone keeps the level it was locked at in its record, which its unlock uses, so it never holds the
    // others back.
    const auto pin = manifest::read_pin(m);
    const bool blocked = std::any_of(folders.begin(), folders.end(), [&](const auto& f) {
        const bool holds_flipped = f.has_status(manifest::FolderStatus::Locked) ||
                                   f.has_status(manifest::FolderStatus::Locking) ||
                                   f.has_status(manifest::FolderStatus::PartialFailure);
        if (!holds_flipped)
            return false;
        if (f.locked_conceal_bytes && core::volume::offline_folder_volume(m, platform, f))
            return false;
        return !(pin && core::recovery::folder_not_found(platform, m, f, *pin));
    });
    if (blocked)
        return fail(CONCEAL_CHANGE_BLOCKED);
    const auto& levels = manifest::CONCEAL_LEVELS;
    if (std::none_of(std::begin(levels), std::end(levels), [&](const auto& l) { return l.bytes == bytes; })) {
        return fail(fmt::format("Invalid concealment level: {}. Use {}, {}, or {}.", bytes, levels[0].bytes,
                                levels[1].bytes, levels[2].bytes));
    }
    ZUL_TRY(manifest::write_conceal_bytes(m, bytes));
    return Answer(nullptr);
}

// Files under `root` (links and directories left out, links never followed); 0 when the path cannot be
// reached.  A stored path that is itself a link is followed, as the user chose that path.
std::uint64_t count_files(platform::Platform& platform, const platform::Path& root) {
    auto info = platform.status(root);
    if (!info)
        return 0;
    if (info->type != EntryType::Directory)
        return info->type == EntryType::Symlink ? 0 : 1;
    std::uint64_t count = 0;
    // The trailing separator makes the walker's first look at the root follow a link there.
    core::fileops::walk_tree(platform, root / "", [&](const core::fileops::WalkEntry& e) {
        if (e.type != EntryType::Directory && e.type != EntryType::Symlink)
            ++count;
        return core::fileops::WalkControl::Continue;
    });
    return count;
}

CommandResult get_conceal_estimate(platform::Platform& platform, std::int64_t bytes) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto folders = ZUL_TRY(manifest::list_folders(m));
    std::uint64_t total_files = 0;
    for (const auto& folder : folders)
        total_files += count_files(platform, folder.original_path);
    const std::uint64_t level = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    Answer estimate = Answer::object();
    estimate["total_files"] = total_files;
    estimate["total_bytes"] = std::uint64_t{0};
    // Saturated: a wrapped product would promise far less work than the level asks for.
    const std::uint64_t io_bytes =
        total_files != 0 && level > UINT64_MAX / total_files ? UINT64_MAX : level * total_files;
    estimate["io_bytes"] = io_bytes;
    // At the speed this machine's own locks have shown, so a larger level costs its bytes.
    estimate["estimated_seconds"] =
        core::encode::estimate_lock_seconds(core::encode::read_lock_speed(m), total_files, io_bytes);
    return estimate;
}

}  // namespace

void register_pin_settings_commands(CommandRegistry& registry) {
    constexpr auto S = CommandMode::Sync;
    add_command(registry, "setup_pin", S, args(key("pin", arg_string)),
                [](const CommandContext& ctx, auto pin) { return setup_pin(ctx.platform, pin); });
    add_command(registry, "verify_pin", S, args(key("pin", arg_string)),
                [](const CommandContext& ctx, auto pin) { return verify_pin(ctx.platform, pin); });
    add_command(registry, "get_stored_pin", S, args(),
                [](const CommandContext& ctx) { return get_stored_pin(ctx.platform, ctx.shell); });
    add_command(registry, "save_settings", S, args(key("defaultUnlockMinutes", arg_u32)),
                [](const CommandContext& ctx, std::uint32_t minutes) -> CommandResult {
                    // Every unlock would refuse a longer default.
                    if (minutes > MAX_UNLOCK_MINUTES)
                        return fail(unlock_cap_text());
                    return store_setting(ctx.platform, manifest::SETTING_DEFAULT_UNLOCK_MINUTES,
                                         std::to_string(minutes));
                });
    add_command(registry, "enable_touchid", S, args(), [](const CommandContext& ctx) {
        return store_setting(ctx.platform, manifest::SETTING_TOUCHID_ENABLED, "true");
    });
    add_command(registry, "disable_touchid", S, args(), [](const CommandContext& ctx) {
        return store_setting(ctx.platform, manifest::SETTING_TOUCHID_ENABLED, "false");
    });
    add_command(registry, "is_touchid_enabled", S, args(),
                [](const CommandContext& ctx) { return is_touchid_enabled(ctx.platform); });
    add_command(registry, "get_conceal_bytes", S, args(),
                [](const CommandContext& ctx) { return get_conceal_bytes(ctx.platform); });
    add_command(registry, "set_conceal_bytes", S, args(key("bytes", arg_i64)),
                [](const CommandContext& ctx, auto bytes) { return set_conceal_bytes(ctx.platform, bytes); });
    add_command(
        registry, "get_conceal_estimate", CommandMode::Async, args(key("bytes", arg_i64)),
        [](const CommandContext& ctx, auto bytes) { return get_conceal_estimate(ctx.platform, bytes); });
}

}  // namespace zul::commands
