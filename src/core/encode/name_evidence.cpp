#include "core/encode/name_evidence.hpp"

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/flip_names.hpp"

namespace zul::core::encode {

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !codec::check_utf8(name))
        return std::nullopt;
    return name;
}

bool is_already_encoded(std::string_view name, std::string_view pin) {
    auto decoded = codec::decode_name(name, pin);
    return decoded && !decoded->empty() && *decoded != name && codec::is_plausible_name(*decoded);
}

std::filesystem::path with_name(const std::filesystem::path& path, std::string_view name) {
    return path.parent_path() / std::filesystem::path(std::string(name));
}

std::optional<FlipEvidence> evidence_naming(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                            EntryPath file, std::string_view stem) {
    if (evidence.size() == 0)
        return std::nullopt;
    const std::string name = file.path.filename().native();
    const std::string dirty = ends_in_two_tildes(name) ? name : std::string(stem) + std::string(DIRTY_SUFFIX);
    if (!evidence.may_hold_dirty_name(dirty))
        return std::nullopt;
    auto index = known_or_read_index(platform, file.path, file.known_index);
    return index ? evidence.find_named(*index, dirty) : std::nullopt;
}

bool is_flip_leftover(platform::Platform& platform, EntryPath file, std::string_view stem,
                      std::string_view pin, const FlipEvidenceIndex& evidence) {
    if (evidence_naming(platform, evidence, file, stem))
        return true;
    // A "~~" file a relock took through the window again ("E~~" -> "E~~~~" -> "E~~~") is given its stem
    // "E~" by the unlock: the record of that window still says the file is the program's, though the
    // state of its header before the relock is known to no record.
    if (ends_in_one_tilde(file.path.filename().native()) && evidence.size() > 0 &&
        evidence.may_hold_dirty_name(rewindowed_name(stem))) {
        auto index = known_or_read_index(platform, file.path, file.known_index);
        if (index && evidence.find_named(*index, rewindowed_name(stem)))
            return true;
    }
    // Where the journal covers the folder, only its records make a file the program's own: the flip
    // evidence above, or the name record of its stem (a flip of length 0 takes no evidence).
    if (evidence.records_only())
        return evidence.records_as_encoded(platform, file.path, stem, file.known_index);
    // A stem that merely decodes is not enough when the journal knows the name as the user's own.
    return is_already_encoded(stem, pin) && !evidence.records_as_plain(platform, file.path, file.known_index);
}

}  // namespace zul::core::encode
