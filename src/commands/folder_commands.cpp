#include "commands/folder_commands.hpp"

#include "commands/command_errors.hpp"
#include "commands/manifest_with_pin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "commands/path_guard.hpp"
#include "core/codec/utf8.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/location.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/folder_volume.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
using platform::EntryType;
using platform::Path;

namespace {

// True when `path` names an existing directory, links followed.  A NUL would cut the path short in every
// system call, so such a text names nothing.
bool is_existing_dir(platform::Platform& platform, const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    auto info = platform.status(Path(path));
    return info && info->type == EntryType::Directory;
}

}  // namespace

CommandResult add_folder(platform::Platform& platform, const std::string& path) {
    if (!is_existing_dir(platform, path))
        return fail(std::string(NOT_A_DIRECTORY));
    if (auto refusal = check_lockable_path(platform, path))
        return fail(std::move(*refusal));

    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto folders = ZUL_TRY(manifest::list_folders(m));

    // The canonical form is what every later operation finds the folder by; the argument may name it
    // through links that change or vanish.
    std::string refusal;
    auto canonical = resolve_lockable_path(path, refusal);
    if (!canonical)
        return fail(std::move(refusal));
    const std::string stored = canonical->string();
    if (!zul::core::codec::check_utf8(stored))
        return fail("Cannot resolve path: path is not valid UTF-8");

    // A folder inside or around a managed one, in its plain or its hidden form, would have its files
    // renamed behind the other's record; so would the managed folder itself reached by another path (a
    // link, a ".." in it).  Only the same path text again is left to the manifest's uniqueness rule.
    const auto pin = manifest::read_pin(m);
    std::vector<OccupiedFolder> occupied;
    for (const auto& f : folders) {
        if (f.original_path == stored && path == stored)
            continue;
        occupied.push_back(OccupiedFolder{
            f.original_path, pin ? core::recovery::hidden_root_of(f, *pin) : std::optional<Path>{}});
    }
    if (auto overlap = check_lockable_path(platform, stored, occupied))
        return fail(std::move(*overlap));

    auto id = ZUL_TRY(manifest::insert_folder(m, stored));
    // Lets a later lock find the folder after a rename; without it the add still stands.
    if (auto index = core::fileops::file_index(platform, *canonical))
        (void)manifest::set_inode(m, id, static_cast<std::int64_t>(*index));
    return Answer(id);
}

CommandResult remove_folder(platform::Platform& platform, std::int64_t folder_id) {
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    auto lock = core::session::acquire_operation_lock(m, "remove", folder_id);
    if (!lock)
        return fail(lock.error().to_string());
    auto it = ZUL_TRY(folder_record(m, folder_id));
    // A folder that is not found leaves nothing on disk to restore: its record may go in any status.  One
    // on a drive that is gone cannot be unlocked first; its record may go too, as its recovery file stays
    // with it on the drive and lets the orphan scan adopt it once the drive is back.
    if (!it.has_status(manifest::FolderStatus::Unlocked) &&
        !core::volume::offline_folder_volume(m, platform, it)) {
        const auto pin = manifest::read_pin(m);
        if (!pin || !core::recovery::folder_not_found(platform, m, it, *pin))
            return fail(std::string(REMOVE_NEEDS_UNLOCKED));
    }
    // The volume it was last seen on goes with the record: a later folder may get the same id.
    auto tx = ZUL_TRY(manifest::begin_transaction(m));
    ZUL_TRY(manifest::delete_folder(m, folder_id));
    ZUL_TRY(manifest::delete_setting(m, core::volume::folder_volume_setting(folder_id)));
    if (auto committed = tx.commit(); !committed)
        return fail(manifest::ManifestError(std::move(committed.error())).to_string());
    return Answer(nullptr);
}

CommandResult has_subfolders(platform::Platform& platform, const std::string& path) {
    if (!is_existing_dir(platform, path))
        return fail(std::string(NOT_A_DIRECTORY));
    // The trailing separator makes the listing follow a link that the path itself is.
    auto entries = platform.list_dir(Path(path) / "");
    if (!entries)
        return Answer(false);
    const bool any = std::any_of(entries->begin(), entries->end(),
                                 [](const platform::DirEntry& e) { return e.type == EntryType::Directory; });
    return Answer(any);
}

void register_folder_commands(CommandRegistry& registry) {
    constexpr auto S = CommandMode::Sync;
    add_command(registry, "add_folder", S, args(key("path", arg_string)),
                [](const CommandContext& ctx, auto path) { return add_folder(ctx.platform, path); });
    add_command(registry, "remove_folder", S, args(key("folderId", arg_i64)),
                [](const CommandContext& ctx, auto id) { return remove_folder(ctx.platform, id); });
    add_command(registry, "has_subfolders", S, args(key("path", arg_string)),
                [](const CommandContext& ctx, auto path) { return has_subfolders(ctx.platform, path); });
}

}  // namespace zul::commands
