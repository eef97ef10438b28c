#include "core/recovery/orphan_files.hpp"

#include <fmt/format.h>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/recovery/findings.hpp"
#include "core/recovery/folder_recovery.hpp"

namespace zul::core::recovery {

namespace {

namespace fs = std::filesystem;

// A decoded name that would move the file out of its folder, or give it no name at all.
bool is_single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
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

std::expected<std::string, std::string> recover_orphan_file(platform::Platform& platform,
                                                            std::string_view pin,
                                                            const std::string& ciphered_path) {
    std::string trimmed = ciphered_path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const fs::path path(trimmed);
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !codec::check_utf8(name)) {
        return std::unexpected(fmt::format("Invalid path: {}", ciphered_path));
    }
    auto decoded = codec::decode_name(name, pin);
    if (!decoded)
        return std::unexpected(fmt::format("Decode failed: {}", decoded.error().to_string()));
    if (!is_single_name(*decoded))
        return std::unexpected(fmt::format(fmt::runtime(DECODED_NAME_REFUSAL), name));
    HealOutcome outcome = rename_back(platform, path, *decoded);
    if (!outcome.is_healed())
        return std::unexpected(outcome.reason);
    return platform::path_text(path.parent_path() / fs::path(*decoded));
}

}  // namespace zul::core::recovery
