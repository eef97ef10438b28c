#include "core/recovery/orphan_files.hpp"

#include <fmt/format.h>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/recovery/findings.hpp"
#include "core/recovery/folder_recovery.hpp"
#include "core/recovery/location.hpp"

namespace zul::core::recovery {

namespace {

namespace fs = std::filesystem;

// A decoded name that would move the file out of its folder, or give it no name at all.
bool is_single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// True when `path` is a regular file below `root`, each directory on the way (the root too) a directory
// and no link: a name that merely decodes somewhere else on the system is never the program's to change.
bool is_file_below(platform::Platform& platform, const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || rel == ".")
        return false;
    fs::path at = root.lexically_normal();
    auto is_dir = [&](const fs::path& p) {
        auto info = platform.symlink_status(p);
        return info && info->type == platform::EntryType::Directory;
    };
    if (!is_dir(at))
        return false;
    const fs::path parent_rel = rel.parent_path();
    for (const auto& part : parent_rel) {
        at /= part;
        if (!is_dir(at))
            return false;
    }
    auto info = platform.symlink_status(path);
    return info && info->type == platform::EntryType::File;
}

bool is_managed_file(platform::Platform& platform, const fs::path& path,
                     const std::vector<manifest::FolderRecord>& managed, std::string_view pin) {
    for (const auto& record : managed) {
        if (is_file_below(platform, fs::path(record.original_path), path))
            return true;
        if (auto hidden = hidden_root_of(record, pin); hidden && is_file_below(platform, *hidden, path))
            return true;
    }
    return false;
}

}  // namespace

nlohmann::ordered_json orphan_file_to_json(const OrphanFile& file) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ciphered_path"] = file.ciphered_path;
    j["deciphered_name"] = file.deciphered_name;
    return j;
}

std::vector<OrphanFile> find_orphan_files(platform::Platform& platform, manifest::Manifest& manifest,
                                          const manifest::FolderRecord& record, std::string_view pin) {
    auto evidence = load_folder_evidence(platform, manifest.path(), record, pin);
    // A listing the user asked for: every name that decodes is shown, recorded or not.
    evidence.set_records_only(false);
    std::vector<OrphanFile> out;
    for (const auto& finding : scan_folder_findings(platform, record, pin, evidence)) {
        if (const auto* f = finding.get<findings::EncodedFileNoSuffix>()) {
            out.push_back(OrphanFile{platform::path_text(f->path), f->deciphered_name});
        }
    }
    return out;
}

std::expected<std::string, std::string> recover_orphan_file(
    platform::Platform& platform, std::string_view pin, const std::string& ciphered_path,
    const std::vector<manifest::FolderRecord>& managed) {
    std::string trimmed = ciphered_path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string name = fs::path(trimmed).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !codec::check_utf8(name)) {
        return std::unexpected(fmt::format("Invalid path: {}", ciphered_path));
    }
    auto decoded = codec::decode_name(name, pin);
    if (!decoded)
        return std::unexpected(fmt::format("Decode failed: {}", decoded.error().to_string()));
    if (!is_single_name(*decoded))
        return std::unexpected(fmt::format(fmt::runtime(DECODED_NAME_REFUSAL), name));
    // Resolved by name (the last component is a plain name by now), so that the path checked is the path
    // renamed: a ".." after a link would lead elsewhere.
    const fs::path path = fs::path(trimmed).lexically_normal();
    if (!is_managed_file(platform, path, managed, pin))
        return std::unexpected(fmt::format(fmt::runtime(NOT_A_MANAGED_FILE_REFUSAL), ciphered_path));
    HealOutcome outcome = rename_back(platform, path, *decoded);
    if (!outcome.is_healed())
        return std::unexpected(outcome.reason);
    return platform::path_text(path.parent_path() / fs::path(*decoded));
}

}  // namespace zul::core::recovery
