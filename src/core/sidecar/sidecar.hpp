#pragma once
// The recovery file ".zul-recovery" kept directly inside a locked folder's root: a version word and the
// folder's RecoveryMetadata as JSON scrambled with the PIN's key, so a locked folder that the manifest no
// longer knows can still be recognised and registered again.
//
// The operations keep no state, start no thread and take no lock; they run on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fileops/reserved_names.hpp"
#include "platform/platform.hpp"

namespace zul::core::sidecar {

// The file's name inside the root.
inline constexpr std::string_view SIDECAR_FILE_NAME = fileops::SIDECAR_FILE_NAME;
// The name a new file is written under beside the old one before it replaces it.
inline constexpr std::string_view SIDECAR_TEMP_FILE_NAME = fileops::SIDECAR_TEMP_FILE_NAME;
// The leading version word and the record's `version`.
inline constexpr std::uint32_t SIDECAR_FORMAT_VERSION = 1;
// The check text stored in `canary`; the reader accepts it or an empty text.
inline constexpr std::string_view SIDECAR_CHECK_TEXT = "ZUL";
// Largest file the reader accepts; a real one is a few hundred bytes.
inline constexpr std::uint64_t SIDECAR_MAX_FILE_BYTES = 1024 * 1024;

// What the recovery file records of the managed folder whose locked tree it sits in.  Member order is
// the order of the members in the written JSON.
struct RecoveryMetadata {
    std::uint32_t version = SIDECAR_FORMAT_VERSION;
    std::string canary;
    std::string original_path;
    std::string display_name;
    std::optional<std::int64_t> inode;
    std::int64_t locked_conceal_bytes = 0;
    std::string locked_at;
    std::optional<std::int64_t> locked_file_count;
    std::optional<std::int64_t> locked_dir_count;
    std::optional<std::int64_t> locked_total_bytes;

    bool operator==(const RecoveryMetadata&) const = default;
};

// Why the content of a recovery file was refused.
enum class InvalidReason {
    TooSmall,            // "file too small"
    TooLarge,            // "file too large: {} bytes"
    UnsupportedVersion,  // "unsupported version: {}"
    JsonParse,           // "JSON parse failed (wrong PIN?): {}"
    VersionMismatch,     // "metadata version mismatch: {}"
    CanaryMismatch,      // "canary mismatch: expected '{}' or empty, got '{}'"
};

// The error of read_sidecar: the file could not be read (Io), or its content was refused (Invalid).
struct SidecarError {
    enum class Kind { Io, Invalid };

    Kind kind = Kind::Io;
    platform::IoError io;                                     // Kind::Io: the error of reading
    InvalidReason invalid_reason = InvalidReason::JsonParse;  // Kind::Invalid
    std::string reason;                                       // Kind::Invalid: the refusal text

    SidecarError() = default;
    // An Io error carrying `error`: a read that fails is the reader's error as it stands, so ZUL_TRY passes
    // it up.
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward
    SidecarError(platform::IoError error) : io(std::move(error)) {}
    // An Invalid error with its reason kind and refusal text.
    static SidecarError invalid(InvalidReason why, std::string text);

    bool is_io() const { return kind == Kind::Io; }
    bool is_invalid() const { return kind == Kind::Invalid; }
    // True for a file written by a newer format (unknown version word or record version): such a file
    // must be kept as it is, never overwritten.
    bool is_newer_format() const;
    // "IO error: {}" or "Invalid recovery file: {}".
    std::string to_string() const;
};

// The path of the recovery file inside `root`.
std::filesystem::path sidecar_path(const std::filesystem::path& root);

// Reads and checks the recovery file inside `root` with `pin`; never follows a link at the file's
// name, never blocks on a special file and never reads more than SIDECAR_MAX_FILE_BYTES; writes no log
// line and changes nothing on disk.
std::expected<RecoveryMetadata, SidecarError> read_sidecar(platform::Platform& platform,
                                                           const std::filesystem::path& root,
                                                           std::string_view pin);

// The concealment level recorded in the recovery file inside `root`, or read_sidecar's error.
std::expected<std::int64_t, SidecarError> read_sidecar_conceal_bytes(platform::Platform& platform,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view pin);

// Writes `metadata` (with the check text as canary) as the recovery file inside `root`: the image goes
// to a fresh temporary file beside it, is flushed to disk and then moved over the old file, so the old
// file stays whole until the new one is complete and a link at either name is replaced, never followed.
// Returns the I/O error of the failing step, after removing the temporary file; logs only on success.
platform::IoStatus write_sidecar(platform::Platform& platform, const std::filesystem::path& root,
                                 const RecoveryMetadata& metadata, std::string_view pin);

// Removes the recovery file inside `root` (and a temporary one left by an interrupted write); a file
// that cannot be examined is left silently, a failed removal is logged at warn and its error returned
// (the first one, when both fail).
platform::IoStatus delete_sidecar(platform::Platform& platform, const std::filesystem::path& root);

// The entry at the recovery file's name or at its temporary name inside `root` that is not this folder's
// own: anything but a regular single-named file, a recovery file that does not read with `pin` or records
// another folder (neither `original_path` nor `inode` match), a temporary file that is not the start of
// this folder's recovery file.  Nothing when both names are free or this folder's; the error when an
// entry there cannot be examined.  Changes nothing.
platform::IoResult<std::optional<std::filesystem::path>> foreign_recovery_entry(
    platform::Platform& platform, const std::filesystem::path& root, std::string_view pin,
    std::string_view original_path, std::optional<std::int64_t> inode);

// The entries at the recovery file's name and at its temporary name inside `root` that are this folder's
// own, as foreign_recovery_entry judges them: empty when both names are free or the recovery file's name
// holds a foreign entry (the temporary name beside it is then left unjudged); the error when an entry
// there cannot be examined.  Changes nothing.
platform::IoResult<std::vector<std::filesystem::path>> own_recovery_entries(
    platform::Platform& platform, const std::filesystem::path& root, std::string_view pin,
    std::string_view original_path, std::optional<std::int64_t> inode);

// The scrambled file image of a JSON text: the version word, then each byte XORed with the PIN's key.
std::string build_sidecar_image(std::string_view json_text, std::string_view pin);

}  // namespace zul::core::sidecar
