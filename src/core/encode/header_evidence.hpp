#pragma once
// What a file's header is by its evidence: the digest taken before the file enters the dirty "~~" window
// of a header flip, and the comparison of its current header with that digest.
//
// A file named "X~~" may or may not have its header inverted: the flip and the renames around it are
// separate steps, and a crash can fall between any two.  Before a file is renamed into that window its
// header is digested and the digest appended to the folder's journal (flip_journal.hpp), flushed before
// the rename is made.  Later anyone holding a "~~" file (the engines, the repairs) can ask whether its
// current header is the user's plain bytes, the inverted bytes, or neither.  The digest always covers the
// user's plain bytes, whichever direction the flip was going.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/flip_length.hpp"
#include "core/encode/journal_format.hpp"
#include "platform/platform.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

// What a file's current header is, according to the evidence.
enum class HeaderEvidence {
    Plain,    // matches the recorded plain digest
    Flipped,  // matches the digest of the inverted bytes
    Neither,  // a record exists but the header matches neither (changed, or a flip stopped part-way)
    Unknown,  // no record for the file, or the file or journal cannot be read
};

// "plain", "flipped", "neither" or "unknown".
const char* header_evidence_name(HeaderEvidence evidence);

// How a user's file is opened to read its header: links are not followed, a FIFO does not hang the read,
// and the access time stays as it was (taking evidence is no access of the user's, and no inode is dirtied
// for it).
platform::OpenMode header_read_mode();

// `known_index` when given (the entry's identity, already read), else the identity read from `path`.
inline platform::IoResult<std::uint64_t> known_or_read_index(platform::Platform& platform,
                                                             const std::filesystem::path& path,
                                                             std::optional<std::uint64_t> known_index) {
    return known_index ? platform::IoResult<std::uint64_t>(*known_index) : platform.file_index(path);
}

// Digests the header of `file` as a flip of `length` covers it; `currently_inverted` says the bytes on
// disk are the inverted form, so the digest is taken of their inversion.  `dirty_name` is stored as given.
// Returns the open, read or identity error; never changes the file.
platform::IoResult<FlipEvidence> capture_flip_evidence(platform::Platform& platform,
                                                       const std::filesystem::path& file, FlipLength length,
                                                       bool currently_inverted, std::string dirty_name);

// A file open to read its header: its descriptor, and its size and identity read from that descriptor.
struct OpenHeader {
    int fd;
    const platform::IdentifiedFile& identified;
};

// As capture_flip_evidence, of the open file `file` (read from its start).  `first_read`, when given,
// receives for a span longer than the flip's first read (fileops::FLIP_CHUNK_SIZE) the digest of the plain
// bytes of that read, taken in the same pass over the span; it is left as it is for a shorter span.
platform::IoResult<FlipEvidence> capture_open_flip_evidence(
    platform::Platform& platform, OpenHeader file, FlipLength length, bool currently_inverted,
    std::string dirty_name, std::optional<Sha256Digest>* first_read = nullptr);

// Why a flip checked against evidence wrote nothing because the file's header is no longer the bytes the
// evidence describes (after "header flip: " or "header restore: ").
inline constexpr std::string_view HEADER_CHANGED_AFTER_EVIDENCE =
    "its header changed after its evidence was taken";
// Why a flip checked against evidence wrote nothing because the file it opened is not the one the
// evidence was taken of: a flip that inverts the user's bytes, and one that puts them back (after
// "header flip: " or "header restore: ").
inline constexpr std::string_view FILE_REPLACED_BEFORE_FLIP =
    "another file took its place before its header was inverted";
inline constexpr std::string_view FILE_REPLACED_BEFORE_RESTORE =
    "another file took its place before its header was restored";

// What a flip must find through its own descriptor before its first write, when the evidence was taken
// through another: the file the evidence was taken of (`file`: its device and inode, read with the
// evidence), with the header `evidence` describes, as it is on the disk (`currently_inverted`: in its
// inverted form).  A span longer than the flip's first read (fileops::FLIP_CHUNK_SIZE) cannot be compared
// whole before the first write without being read twice: it is checked by the file's identity and size
// and by `first_read`, the digest of the plain bytes of that first read taken with the evidence (by
// identity and size only without it).
struct ExpectedHeader {
    const FlipEvidence& evidence;
    std::pair<std::uint64_t, std::uint64_t> file;
    bool currently_inverted = false;
    std::string_view replaced;  // the error's text when the file opened is another one
    std::optional<Sha256Digest> first_read;
};

// The check for fileops::flip_header: it answers an error (with `replaced`, or with
// HEADER_CHANGED_AFTER_EVIDENCE) and sets `refused` when the file is not the expected one, so that the
// caller knows that nothing was written.  `expected` and `refused` must outlive the check.
fileops::FlipCheck expected_header_check(FlipLength length, const ExpectedHeader& expected, bool& refused);

// Compares the current header of `file` with a record; Unknown only when the file cannot be read.
HeaderEvidence classify_header(platform::Platform& platform, const std::filesystem::path& file,
                               const FlipEvidence& evidence);

// What a look at a file found in the window told, all through one descriptor: its header by the record of
// its identity, and what a flip of it must find again before it writes (ExpectedHeader).
struct WindowHeader {
    HeaderEvidence state = HeaderEvidence::Unknown;  // Unknown without a record (or a readable file)
    const FlipEvidence* evidence = nullptr;          // the record compared, when there is one
    std::pair<std::uint64_t, std::uint64_t> file{};  // the device and inode of the file read
    // Plain or Flipped, for a span longer than the flip's first read: the digest of that read's plain bytes.
    std::optional<Sha256Digest> first_read;
};

// Opens `file` once, reads its identity and looks up its record with `find` (null for none), then
// compares its header with that record as classify_header does.  Never changes the file.
WindowHeader classify_window_header(platform::Platform& platform, const std::filesystem::path& file,
                                    const std::function<const FlipEvidence*(std::uint64_t)>& find);

// The largest span mend_cut_flip looks into: each page boundary of the span is one candidate.
inline constexpr std::uint64_t MAX_MENDED_CUT_SPAN = 256 * 1024;
// Writes are cut, when a process ends inside one, at boundaries of this size.
inline constexpr std::uint64_t CUT_BOUNDARY = 4096;

// A header that matches neither recorded state may be a flip cut short: a process that ended inside
// the write leaves the pages before a page boundary written and the rest not, so one part of the span
// is inverted and the other is not.  When inverting the part before, or the part after, some boundary
// gives exactly the recorded plain bytes, those bytes are written back and flushed, and the answer is
// true: the header is plain again.  Answers false (changing nothing) when no boundary does, the span is
// larger than MAX_MENDED_CUT_SPAN or the header is in a recorded state; FILE_REPLACED_BEFORE_RESTORE
// (changing nothing) when the file opened is not the one the evidence was taken of; an I/O error otherwise.
platform::IoResult<bool> mend_cut_flip(platform::Platform& platform, const std::filesystem::path& file,
                                       const FlipEvidence& evidence);

// Reads `length` bytes from the start of the open file, handing each chunk (of at most 64 KiB) to
// `sink(const unsigned char*, std::size_t)`; a file that ends early answers UnexpectedEof after handing
// over what it held.
template <typename Sink>
platform::IoStatus read_span(platform::Platform& platform, int fd, std::uint64_t length, Sink&& sink) {
    constexpr std::uint64_t READ_CHUNK = 64 * 1024;
    std::vector<std::byte> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_CHUNK)));
    std::uint64_t offset = 0;
    while (offset < length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buf.size()));
        const std::size_t got =
            ZUL_TRY(platform::read_exact(platform, fd, std::span(buf.data(), want), offset));
        if (got > 0)
            sink(reinterpret_cast<const unsigned char*>(buf.data()), got);
        if (got < want) {
            return std::unexpected(
                platform::IoError::custom(platform::IoKind::UnexpectedEof, "file shorter than recorded"));
        }
        offset += got;
    }
    return {};
}

}  // namespace zul::core::encode
