#include "core/recovery/orphaned_folders.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/fileops/confined_platform.hpp"
#include "core/manifest/folders.hpp"
#include "core/session/operation_lock.hpp"
#include "log/log.hpp"
#include "platform/json_optional.hpp"
#include "platform/try.hpp"

namespace zul::core::recovery {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::size_t MIN_HIDDEN_ROOT_NAME = 10;

// The path without trailing separators, so that "/a/b/" names the folder b in /a.
fs::path without_trailing_separator(const fs::path& path) {
    fs::path p = path;
    while (!p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    return p;
}

// The folder that holds `path`, or nothing for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
    fs::path p = without_trailing_separator(path);
    if (!p.has_relative_path() || !p.has_parent_path())
        return std::nullopt;
    return p.parent_path();
}

std::optional<std::string> middle_of_hidden_root_name(const std::string& name) {
    if (!codec::check_utf8(name) || name.size() < MIN_HIDDEN_ROOT_NAME || name.front() != '.' ||
        !name.ends_with(codec::NOINDEX_SUFFIX)) {
        return std::nullopt;
    }
    return name.substr(1, name.size() - 1 - codec::NOINDEX_SUFFIX.size());
}

// The adoption's record in one statement, so nobody ever sees the folder registered half-way.

}  // namespace

OrphanedFolder orphaned_folder_from(const FoundOrphan& found) {
    const sidecar::RecoveryMetadata& metadata = found.metadata;
    const fs::path name = without_trailing_separator(fs::path(metadata.original_path)).filename();
    return OrphanedFolder{
        metadata.original_path,        metadata.display_name,
        metadata.locked_conceal_bytes, metadata.locked_at,
        metadata.locked_file_count,    metadata.locked_dir_count,
        metadata.locked_total_bytes,   platform::path_text(found.hidden_root.parent_path() / name)};
}

ordered_json orphaned_folder_to_json(const OrphanedFolder& folder) {
    ordered_json j = ordered_json::object();
    j["original_path"] = folder.original_path;
    j["display_name"] = folder.display_name;
    j["locked_conceal_bytes"] = folder.locked_conceal_bytes;
    j["locked_at"] = folder.locked_at;
    j["locked_file_count"] = optional_to_json<ordered_json>(folder.locked_file_count);
    j["locked_dir_count"] = optional_to_json<ordered_json>(folder.locked_dir_count);
    j["locked_total_bytes"] = optional_to_json<ordered_json>(folder.locked_total_bytes);
    j["current_path"] = folder.current_path;
    return j;
}

std::vector<FoundOrphan> scan_orphaned_locked_folders(platform::Platform& platform,
                                                      manifest::Manifest& manifest, std::string_view pin) {
    auto records = manifest::list_folders(manifest);
    std::unordered_set<std::string> managed;
    std::set<fs::path> candidates;
    if (records) {
        for (const auto& record : *records) {
            managed.insert(record.original_path);
            if (auto parent = parent_of(fs::path(record.original_path)))
                candidates.insert(*parent);
        }
    }
    if (auto profile = platform.profile_dir())
        candidates.insert(*profile);

    std::vector<FoundOrphan> found;
    for (const auto& folder : candidates) {
        auto entries = platform.list_dir(folder);
        if (!entries)
            continue;
        std::vector<fs::path> roots;
        for (const auto& entry : *entries) {
            if (entry.type != platform::EntryType::Directory)
                continue;
            auto middle = middle_of_hidden_root_name(entry.name);
            if (!middle)
                continue;
            if (auto decoded = codec::decode_name(*middle, pin)) {
                if (managed.contains(platform::path_text(folder / fs::path(*decoded))))
                    continue;
            }
            roots.push_back(folder / fs::path(entry.name));
        }
        // Each recovery file is read through its hidden root's handle: a link another program puts in
        // place of the root after the listing is not followed.
        fileops::ConfinedPlatform confined(platform, roots);
        for (const auto& root : roots) {
            auto metadata = sidecar::read_sidecar(confined, root, pin);
            if (!metadata) {
                log::debug(log::TARGET_SIDECAR, "Candidate {} has no valid recovery file: {}",
                           platform::path_text(root), metadata.error().to_string());
                continue;
            }
            log::info(log::TARGET_SIDECAR, "Found orphaned locked folder (was {})", metadata->original_path);
            found.push_back(FoundOrphan{std::move(*metadata), root});
        }
    }
    return found;
}

std::expected<std::int64_t, std::string> adopt_orphaned_folder(platform::Platform& platform,
                                                               manifest::Manifest& manifest,
                                                               std::string_view pin,
                                                               const std::string& original_path,
                                                               const LockablePathGuard& guard) {
    const fs::path given = without_trailing_separator(fs::path(original_path));
    const auto parent = parent_of(given);
    const std::string last = given.has_relative_path() ? given.filename().native() : std::string();

    // The folder itself is hidden under its encoded name, so only its parent can be resolved; the guard
    // judges that resolved parent with the folder's own name.
    fs::path guarded = given;
    if (parent && !last.empty()) {
        std::error_code ec;
        fs::path resolved = fs::canonical(*parent, ec);
        if (!ec)
            guarded = resolved / fs::path(last);
    }
    if (auto refusal = guard(guarded))
        return std::unexpected(*refusal);
    const fs::path hidden_root = parent && !last.empty() && codec::check_utf8(last)
                                     ? *parent / fs::path(codec::hidden_root_name(last, pin))
                                     : fs::path();
    // The hidden root is reached through its parent's handle and never through a link, so a root swapped
    // for a link to another folder meanwhile gets no recovery file written into that folder.
    fileops::ConfinedPlatform confined(platform, {hidden_root});

    // Held until the record is written, so a sweep never heals the folder from a half-made record.
    auto lock = session::acquire_operation_lock(manifest, ADOPT_OPERATION, std::nullopt);
    if (!lock)
        return std::unexpected(lock.error().to_string());

    const auto records = ZUL_TRY(manifest::list_folders(manifest));
    for (const auto& record : records) {
        if (record.original_path == original_path) {
            return std::unexpected(fmt::format("Folder {} is already managed", original_path));
        }
    }
    if (last.empty() || !codec::check_utf8(last))
        return std::unexpected(std::string("Invalid path"));
    if (!parent)
        return std::unexpected(std::string("No parent directory"));
    if (!confined.status(hidden_root)) {
        return std::unexpected(
            fmt::format("Locked folder not found at {}", platform::path_text(hidden_root)));
    }
    auto metadata = sidecar::read_sidecar(confined, hidden_root, pin);
    if (!metadata)
        return std::unexpected(fmt::format("Failed to read recovery file: {}", metadata.error().to_string()));
    // A folder the user moved, hidden as it is, keeps its name: its recovery file names its old place.
    const bool moved = metadata->original_path != original_path;
    if (moved && without_trailing_separator(fs::path(metadata->original_path)).filename() != fs::path(last)) {
        return std::unexpected(fmt::format("Recovery file path mismatch: expected {}, found {}",
                                           original_path, metadata->original_path));
    }
    if (moved) {
        // The engines take only a recovery file that names the folder's own path for theirs.
        sidecar::RecoveryMetadata here = *metadata;
        const std::string was = here.original_path;
        here.original_path = original_path;
        if (auto index = confined.file_index(hidden_root))
            here.inode = static_cast<std::int64_t>(*index);
        if (auto written = sidecar::write_sidecar(confined, hidden_root, here, pin); !written) {
            return std::unexpected(fmt::format("Could not record the folder's new place in {}: {}",
                                               platform::path_text(sidecar::sidecar_path(hidden_root)),
                                               written.error().to_string()));
        }
        log::info(log::TARGET_SIDECAR, "Adopting locked folder moved from {} to {}", was, original_path);
    }

    manifest::AdoptedFolder adopted;
    adopted.original_path = original_path;
    adopted.locked_conceal_bytes = metadata->locked_conceal_bytes;
    if (auto index = confined.file_index(hidden_root))
        adopted.inode = static_cast<std::int64_t>(*index);
    if (metadata->locked_file_count && metadata->locked_dir_count && metadata->locked_total_bytes) {
        adopted.locked_file_count = metadata->locked_file_count;
        adopted.locked_dir_count = metadata->locked_dir_count;
        adopted.locked_total_bytes = metadata->locked_total_bytes;
    }
    return ZUL_TRY(manifest::insert_adopted_folder(manifest, adopted));
}

}  // namespace zul::core::recovery
