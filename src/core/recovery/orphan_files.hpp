#pragma once
// Orphaned encoded files: files of one managed folder left under an encoded name without a flip suffix,
// listed from the findings scan and given their decoded names back one at a time.
//
// Neither operation touches file contents, takes the operation lock or changes the manifest.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

// One file with an encoded name and what it decodes to.
struct OrphanFile {
    std::string ciphered_path;  // the file's full path as text (invalid bytes replaced)
    std::string deciphered_name;

    bool operator==(const OrphanFile&) const = default;
};

// {"ciphered_path","deciphered_name"} in that order.
nlohmann::ordered_json orphan_file_to_json(const OrphanFile& file);

// The EncodedFileNoSuffix findings of a fresh scan of the folder (whatever its direction), in scan order.
// Never fails; changes nothing.
std::vector<OrphanFile> find_orphan_files(platform::Platform& platform, manifest::Manifest& manifest,
                                          const manifest::FolderRecord& record, std::string_view pin);

// The refusal of a decoded name that would not stay a single name inside the file's own folder.
inline constexpr std::string_view DECODED_NAME_REFUSAL = "Decoded name of {} is not a single file name";

// The refusal of a path that is not a file inside a managed folder: {} the path as given.
inline constexpr std::string_view NOT_A_MANAGED_FILE_REFUSAL =
    "Refused: {} is not a file inside a folder that ZUL manages, so its name is left as it is";

// Renames the file at `ciphered_path` (a trailing separator ignored, "." and ".." resolved by name) to
// what its last component decodes to with `pin`, in its own folder, and returns the new path as text.
// Refusals, in order: an invalid path (no last component, "." or "..", or not valid UTF-8), a name that
// does not decode, DECODED_NAME_REFUSAL (the decoded text is empty, "." or "..", or holds "/" or NUL),
// NOT_A_MANAGED_FILE_REFUSAL (not a regular file below the plain or hidden root of one of `managed`,
// reached through directories only, no link on the way), then rename_back's failure text.
std::expected<std::string, std::string> recover_orphan_file(
    platform::Platform& platform, std::string_view pin, const std::string& ciphered_path,
    const std::vector<manifest::FolderRecord>& managed);

}  // namespace zul::core::recovery
