/*
 * Builds, reads, replaces and deletes the recovery file in a folder's root, and judges whether the
 * entries at its two names belong to that folder. Writing turns a record into JSON, scrambles it
 * with the PIN's key behind a plain version word, and moves the finished image into place. Reading
 * undoes this in reverse and stops at the first check that fails. The ownership functions build on
 * the same pieces: a full read judges the recovery file, while a rebuilt image prefix judges a
 * leftover temporary file. Nothing is shared between calls except what is on disk.
 */
#include "core/sidecar/sidecar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "core/codec/name_codec.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::sidecar {

namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoStatus;
using platform::OpenMode;
using platform::Platform;
using platform::UniqueFd;

// Offset of the scrambled JSON in the image; the key index counts from here, not from the start of
// the file.
constexpr std::size_t VERSION_WORD_BYTES = 4;

std::string too_large_text(std::uint64_t size) {
    return fmt::format("file too large: {} bytes", size);
}

// Reads the whole open file, refusing more than SIDECAR_MAX_FILE_BYTES even when it grows meanwhile.
std::expected<std::string, SidecarError> read_bounded(Platform& platform, int fd, std::uint64_t size_hint) {
    // One byte past the limit is enough to tell a full file from an oversized one: 1048576 bytes
    // pass, 1048577 are refused below. Taking the minimum before adding 1 keeps a huge reported
    // size from wrapping to 0.
    auto data = ZUL_TRY(platform::read_to_end(
        platform, fd, static_cast<std::size_t>(std::min(size_hint, SIDECAR_MAX_FILE_BYTES) + 1),
        static_cast<std::size_t>(SIDECAR_MAX_FILE_BYTES + 1)));
    if (data.size() > SIDECAR_MAX_FILE_BYTES)
        return std::unexpected(SidecarError::invalid(InvalidReason::TooLarge, too_large_text(data.size())));
    return data;
}

// Makes the rename itself durable; the new file is already flushed, so a failure here loses nothing that
// the old state did not already risk, and it is not reported.
void sync_dir(Platform& platform, const std::filesystem::path& dir) {
    (void)platform::sync_directory(platform, dir);
}

}  // namespace

SidecarError SidecarError::invalid(InvalidReason why, std::string text) {
    SidecarError e;
    e.kind = Kind::Invalid;
    e.invalid_reason = why;
    e.reason = std::move(text);
    return e;
}

// A version word of 2 is caught before unscrambling and gives UnsupportedVersion; a record whose
// `version` is 2 behind a word of 1 gives VersionMismatch. Callers need both to count here.
bool SidecarError::is_newer_format() const {
    return kind == Kind::Invalid && (invalid_reason == InvalidReason::UnsupportedVersion ||
                                     invalid_reason == InvalidReason::VersionMismatch);
}

std::string SidecarError::to_string() const {
    if (kind == Kind::Io)
        return fmt::format("IO error: {}", io.to_string());
    return fmt::format("Invalid recovery file: {}", reason);
}

std::filesystem::path sidecar_path(const std::filesystem::path& root) {
    return root / SIDECAR_FILE_NAME;
}

// XOR is its own inverse, so read_sidecar recovers the text with the same key and index. The image
// is always 4 bytes longer than the JSON.
std::string build_sidecar_image(std::string_view json_text, std::string_view pin) {
    const codec::PinKey key = codec::pin_key(pin);
    std::string image;
    image.reserve(VERSION_WORD_BYTES + json_text.size());
    // Lowest byte first, whatever the machine's byte order: version 1 becomes 01 00 00 00.
    for (std::size_t i = 0; i < VERSION_WORD_BYTES; ++i) {
        image += static_cast<char>((SIDECAR_FORMAT_VERSION >> (8 * i)) & 0xFF);
    }
    // The key repeats every PIN_KEY_LEN bytes, starting with key[0] at the first JSON byte.
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        image += static_cast<char>(static_cast<std::uint8_t>(json_text[i]) ^ key[i % codec::PIN_KEY_LEN]);
    }
    return image;
}

std::expected<RecoveryMetadata, SidecarError> read_sidecar(platform::Platform& platform,
                                                           const std::filesystem::path& root,
                                                           std::string_view pin) {
    // Not following a link keeps a planted link from pointing the read elsewhere, and not blocking keeps
    // a FIFO at the name from hanging the caller; the type is checked on the open descriptor.
    OpenMode mode;
    mode.read = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    const int fd = ZUL_TRY(platform.open_file(sidecar_path(root), mode));
    UniqueFd guard(platform, fd);
    const auto info = ZUL_TRY(platform.file_info(fd));
    if (info.type != platform::EntryType::File)
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
    // Refuses by the reported size before reading anything; read_bounded checks again because the
    // file can grow after this point.
    if (info.size > SIDECAR_MAX_FILE_BYTES) {
        return std::unexpected(SidecarError::invalid(InvalidReason::TooLarge, too_large_text(info.size)));
    }
    const std::string data = ZUL_TRY(read_bounded(platform, fd, info.size));
    guard.reset();

    if (data.size() < VERSION_WORD_BYTES) {
        return std::unexpected(SidecarError::invalid(InvalidReason::TooSmall, "file too small"));
    }
    // Bytes 01 00 00 00 give 1, and 00 01 00 00 give 256. The cast through uint8_t matters: a
    // negative char would otherwise set every higher bit of the word.
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < VERSION_WORD_BYTES; ++i) {
        word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << (8 * i);
    }
    // The word is not scrambled, so another format is recognised even with the wrong PIN, and its
    // content is never unscrambled as if it were this one.
    if (word != SIDECAR_FORMAT_VERSION) {
        return std::unexpected(SidecarError::invalid(InvalidReason::UnsupportedVersion,
                                                     fmt::format("unsupported version: {}", word)));
    }

    const codec::PinKey key = codec::pin_key(pin);
    // The size check above keeps this subtraction from wrapping. A file of exactly 4 bytes yields
    // an empty text, which is not valid JSON and ends as JsonParse.
    std::string json(data.size() - VERSION_WORD_BYTES, '\0');
    for (std::size_t i = 0; i < json.size(); ++i) {
        json[i] = static_cast<char>(static_cast<std::uint8_t>(data[VERSION_WORD_BYTES + i]) ^
                                    key[i % codec::PIN_KEY_LEN]);
    }
    // The image holds no separate check of the PIN: a wrong key normally shows only as text that
    // does not parse, hence the hint in the message.
    auto record = parse_metadata(json);
    if (!record) {
        return std::unexpected(SidecarError::invalid(
            InvalidReason::JsonParse, fmt::format("JSON parse failed (wrong PIN?): {}", record.error())));
    }
    if (record->version != 1) {
        return std::unexpected(SidecarError::invalid(
            InvalidReason::VersionMismatch, fmt::format("metadata version mismatch: {}", record->version)));
    }
    if (!record->canary.empty() && record->canary != SIDECAR_CHECK_TEXT) {
        return std::unexpected(SidecarError::invalid(
            InvalidReason::CanaryMismatch, fmt::format("canary mismatch: expected '{}' or empty, got '{}'",
                                                       SIDECAR_CHECK_TEXT, record->canary)));
    }
    return std::move(*record);
}

std::expected<std::int64_t, SidecarError> read_sidecar_conceal_bytes(platform::Platform& platform,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view pin) {
    // Goes through the complete read, so a level is returned only from a record that passed every
    // check.
    return ZUL_TRY(read_sidecar(platform, root, pin)).locked_conceal_bytes;
}

platform::IoStatus write_sidecar(platform::Platform& platform, const std::filesystem::path& root,
                                 const RecoveryMetadata& metadata, std::string_view pin) {
    // Works on a copy so that the check text replaces whatever canary the caller passed without
    // changing the caller's record. `version` is written as given, and read_sidecar accepts only
    // 1.
    RecoveryMetadata copy = metadata;
    copy.canary = std::string(SIDECAR_CHECK_TEXT);
    // Serialised before the disk is touched: a text that is not valid UTF-8 fails here and leaves
    // both names as they were.
    const std::string json = ZUL_TRY(serialize_metadata(copy));
    const std::string image = build_sidecar_image(json, pin);

    // The new image goes to a temporary file first, so the file in place stays whole until the new one
    // is complete on disk; the rename then replaces whatever entry holds the name (a link included)
    // without writing through it.
    const auto temp = root / SIDECAR_TEMP_FILE_NAME;
    const auto target = sidecar_path(root);
    // A leftover at the temporary name would make the exclusive create below fail. The result of
    // the removal is ignored because that create reports an entry that is still there.
    if (platform.symlink_status(temp))
        (void)platform.remove_file(temp);

    OpenMode mode;
    mode.read = false;
    mode.write = true;
    mode.create = true;
    mode.exclusive = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    const int fd = ZUL_TRY(platform.open_file(temp, mode));
    UniqueFd guard(platform, fd);

    // Shared exit for failures after the temporary file exists: closes it, removes it and passes
    // on the original error, so a failing clean-up cannot hide the cause.
    auto fail = [&](IoError error) -> IoStatus {
        guard.reset();
        (void)platform.remove_file(temp);
        return std::unexpected(std::move(error));
    };
    if (auto wrote = platform::write_all(platform, fd, image); !wrote)
        return fail(wrote.error());
    // Must come before the rename; otherwise a crash could leave the final name pointing at
    // content that never reached the disk, with the old file already gone.
    if (auto synced = platform.sync_file(fd); !synced)
        return fail(synced.error());
    guard.reset();
    if (auto moved = platform.rename_replace(temp, target); !moved)
        return fail(moved.error());
    sync_dir(platform, root);

    log::debug(log::TARGET_SIDECAR, "Wrote recovery file: {}", platform::path_text(target));
    return {};
}

platform::IoStatus delete_sidecar(platform::Platform& platform, const std::filesystem::path& root) {
    platform::IoStatus result;
    const auto path = sidecar_path(root);
    if (platform.status(path)) {
        if (auto removed = platform.remove_file(path); !removed) {
            log::warn(log::TARGET_SIDECAR, "Failed to delete recovery file {}: {}", platform::path_text(path),
                      removed.error().to_string());
            result = std::unexpected(removed.error());
        } else {
            log::debug(log::TARGET_SIDECAR, "Deleted recovery file: {}", platform::path_text(path));
        }
    }
    // A write interrupted by a crash leaves its temporary file; the folder it sits in is being restored,
    // so it goes too.
    const auto temp = root / SIDECAR_TEMP_FILE_NAME;
    // Runs even when removing the recovery file failed, so one stuck file does not keep the other.
    if (platform.symlink_status(temp)) {
        if (auto removed = platform.remove_file(temp); !removed) {
            log::warn(log::TARGET_SIDECAR, "Failed to delete recovery file {}: {}", platform::path_text(temp),
                      removed.error().to_string());
            // Keeps the first error; the second is then only logged.
            if (result)
                result = std::unexpected(removed.error());
        } else {
            log::debug(log::TARGET_SIDECAR, "Deleted recovery file: {}", platform::path_text(temp));
        }
    }
    return result;
}

namespace {

// The bytes of the file at `path` (never through a link, never blocking on a FIFO); nothing for an entry
// that is not a regular single-named file, the error when it cannot be read.
platform::IoResult<std::optional<std::string>> read_plain_file(Platform& platform,
                                                               const std::filesystem::path& path) {
    OpenMode mode;
    mode.read = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    auto fd = platform.open_file(path, mode);
    if (!fd) {
        // A link at the name cannot be opened without following it: it is not a file of ours.
        if (fd.error().code == ELOOP)
            return std::optional<std::string>{};
        return std::unexpected(fd.error());
    }
    UniqueFd guard(platform, *fd);
    const auto info = ZUL_TRY(platform.file_info(*fd));
    // A link count above 1 means the same file also has a name elsewhere, so it is not treated as
    // a recovery file.
    if (info.type != platform::EntryType::File || info.links > 1)
        return std::optional<std::string>{};
    auto data = read_bounded(platform, *fd, info.size);
    if (!data) {
        // Only I/O failures are errors here; being too large is an answer about the entry, so it
        // becomes an empty result.
        if (data.error().is_io())
            return std::unexpected(data.error().io);
        return std::optional<std::string>{};  // larger than any recovery file
    }
    return std::optional<std::string>(std::move(*data));
}

// True when `temp` can be what an interrupted write of this folder's recovery file left: its image and
// the image of the folder's own record agree as far as both go through the original path.
bool is_own_temp_image(std::string_view temp, std::string_view pin, std::string_view original_path) {
    // Only the members written before `display_name` matter, so the rest keep their defaults. For
    // the path /a the compared text is {"version":1,"canary":"ZUL","original_path":"/a", which is
    // 49 bytes, or 53 with the version word.
    RecoveryMetadata metadata;
    metadata.canary = std::string(SIDECAR_CHECK_TEXT);
    metadata.original_path = std::string(original_path);
    auto json = serialize_metadata(metadata);
    if (!json)
        return false;
    // A path cannot produce a false match: JSON escapes quotes inside a text, so a backslash would
    // stand before the closing quote.
    const auto end = json->find("\"display_name\"");
    if (end == std::string::npos)
        return false;
    const std::string prefix = build_sidecar_image(std::string_view(*json).substr(0, end), pin);
    // A write can stop at any byte. With a 53-byte prefix, a 20-byte leftover is compared on 20
    // bytes, a longer one on 53, and an empty one matches.
    const std::size_t common = std::min(prefix.size(), temp.size());
    return temp.substr(0, common) == std::string_view(prefix).substr(0, common);
}

}  // namespace

platform::IoResult<std::optional<std::filesystem::path>> foreign_recovery_entry(
    platform::Platform& platform, const std::filesystem::path& root, std::string_view pin,
    std::string_view original_path, std::optional<std::int64_t> inode) {
    using Answer = std::optional<std::filesystem::path>;
    const auto file = sidecar_path(root);
    // Looks at the entry itself, so a link is judged as a link and not by its target.
    if (auto info = platform.symlink_status(file)) {
        if (info->type != platform::EntryType::File || info->links > 1)
            return Answer(file);
        auto record = read_sidecar(platform, root, pin);
        if (!record) {
            // An I/O error leaves the question open and goes to the caller; refused content, a
            // wrong PIN included, makes the entry foreign.
            if (record.error().is_io())
                return std::unexpected(record.error().io);
            return Answer(file);
        }
        // Either match is enough: a renamed folder still matches by inode, and one whose inode
        // changed still matches by path. An inode missing on either side never counts as a match.
        const bool same_path = record->original_path == original_path;
        const bool same_folder = inode && record->inode && *record->inode == *inode;
        if (!same_path && !same_folder)
            return Answer(file);
    } else if (info.error().kind != IoKind::NotFound) {
        // Only NotFound proves that the name is free; after any other error the entry may exist
        // unseen.
        return std::unexpected(info.error());
    }
    const auto temp = root / SIDECAR_TEMP_FILE_NAME;
    if (auto info = platform.symlink_status(temp)) {
        const auto image = ZUL_TRY(read_plain_file(platform, temp));
        // The inode plays no part here, since it is written after the compared prefix; only the
        // path decides.
        if (!image || !is_own_temp_image(*image, pin, original_path))
            return Answer(temp);
    } else if (info.error().kind != IoKind::NotFound) {
        return std::unexpected(info.error());
    }
    return Answer();
}

platform::IoResult<std::vector<std::filesystem::path>> own_recovery_entries(
    platform::Platform& platform, const std::filesystem::path& root, std::string_view pin,
    std::string_view original_path, std::optional<std::int64_t> inode) {
    using Entries = std::vector<std::filesystem::path>;
    const auto foreign = ZUL_TRY(foreign_recovery_entry(platform, root, pin, original_path, inode));
    const auto file = sidecar_path(root);
    // The recovery file is judged first and ends the check when foreign, so the temporary name was
    // not examined and cannot be claimed as own. An empty `foreign` equals no path.
    if (foreign == file)
        return Entries{};
    Entries own;
    const auto temp = root / SIDECAR_TEMP_FILE_NAME;
    for (const auto& path : {file, temp}) {
        // Only the temporary name can still be foreign at this point.
        if (foreign == path)
            continue;
        // Looked up again because "not foreign" covers both an own entry and a free name; only
        // existing entries are listed.
        if (auto info = platform.symlink_status(path)) {
            own.push_back(path);
        } else if (info.error().kind != IoKind::NotFound) {
            return std::unexpected(info.error());
        }
    }
    return own;
}

}  // namespace zul::core::sidecar
