#pragma once
// The tests that tell the program's own names from the user's, by the folder's evidence and the PIN: the
// "~" / "~~" suffix protocol (its name rules are in flip_names.hpp) and the encoded names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_names.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The last component of a path as UTF-8 text; nothing when it is missing or not valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

// True when `name` decodes with the PIN to a non-empty plausible name different from itself.
bool is_already_encoded(std::string_view name, std::string_view pin);

// `path` with its last component replaced by `name`.
std::filesystem::path with_name(const std::filesystem::path& path, std::string_view name);

// An entry as the tests below look at it: its path and, when the caller has read it already, its identity
// (which is then not read again).
struct EntryPath {
    // NOLINTNEXTLINE(google-explicit-constructor): a path alone is an entry whose identity is still unread
    EntryPath(const std::filesystem::path& path, std::optional<std::uint64_t> known_index = std::nullopt)
        : path(path), known_index(known_index) {}

    const std::filesystem::path& path;
    std::optional<std::uint64_t> known_index;
};

// The flip evidence record that names the "~" or "~~" file `file` (its stem `stem`): a record of the file
// itself (by identity, its latest or an earlier one) taken when it entered the window under the name it has
// now ("~~") or would have had there (stem + "~~"); nothing otherwise, so a record of a window the file has
// long left says nothing.
std::optional<FlipEvidence> evidence_naming(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                            EntryPath file, std::string_view stem);

// True when a "~" or "~~" file with the stem `stem` is one of the engines' own: the folder's flip evidence
// names the file, or the journal records `stem` as the name it gave the file, or (only where the evidence
// does not count records only) its stem passes the already-encoded test and the journal does not record
// its name as plain (a rename that failed).  A user's own "notes.txt~" is none of these, and no engine or
// repair inverts it.
bool is_flip_leftover(platform::Platform& platform, EntryPath file, std::string_view stem,
                      std::string_view pin, const FlipEvidenceIndex& evidence);

}  // namespace zul::core::encode
