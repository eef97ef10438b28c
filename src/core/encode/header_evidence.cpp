/*
 * Ties a header on disk to a SHA-256 digest of its plain bytes. Capturing reads the span once and
 * stores the digest with the file's index; classifying reads the span again and digests it both as
 * it stands and inverted, so one pass tells Plain from Flipped. The two window paths also carry
 * the digest of a long span's first read, which expected_header_check compares just before a flip
 * writes. Identity, size and bytes are taken through a single descriptor, so they describe the
 * same file even if its path is renamed meanwhile. Only mend_cut_flip writes.
 */
#include "core/encode/header_evidence.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/sha256.hpp"
#include "core/fileops/flip.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::IoStatus;
using platform::OpenMode;
using platform::Platform;
using platform::UniqueFd;

// The same call turns plain bytes into inverted ones and back, so callers need no direction. The
// buffer is resized, not replaced, so a caller that passes the same one for each chunk reuses its
// storage.
void invert_into(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    fileops::invert_bytes(data, out.data(), n);
}

// The digest of a span fed in order that, for a span longer than the flip's first read, also gives the
// digest of that read's bytes, taken where they end: no byte is read or digested twice for it.
class SpanDigest {
  public:
    // An end of 0 switches the first-read digest off, because m_fed is never below it. A span of
    // exactly FLIP_CHUNK_SIZE counts as short, since the digest of the whole span already covers
    // that read.
    SpanDigest(std::uint64_t span, bool want_first_read)
        : m_first_read_end(want_first_read && span > fileops::FLIP_CHUNK_SIZE ? fileops::FLIP_CHUNK_SIZE
                                                                              : 0) {}

    bool ok() const { return m_digest.ok(); }

    // Chunks must arrive in file order and add up to the span, because m_fed is the only record of
    // the position.
    void update(std::span<const unsigned char> bytes) {
        // True only for the chunk that reaches the end of the first read. With 64 KiB chunks and a
        // 4 MiB first read that is the 64th: 63 chunks are fed, head is 65536 and nothing of the
        // chunk is left over. A chunk that crossed the end would be split here, its tail going to
        // the update below.
        if (m_fed < m_first_read_end && bytes.size() >= m_first_read_end - m_fed) {
            const auto head = static_cast<std::size_t>(m_first_read_end - m_fed);
            m_digest.update(bytes.first(head));
            // Taken between the two updates, so it covers the first read and nothing after it,
            // while the stream goes on to the end of the span.
            m_first_read = m_digest.digest_so_far();
            bytes = bytes.subspan(head);
            m_fed += head;
        }
        m_digest.update(bytes);
        m_fed += bytes.size();
    }

    // Set once the first read's bytes were all fed, for a long span when asked for.
    const std::optional<Sha256Digest>& first_read() const { return m_first_read; }
    Sha256Digest finish() { return m_digest.finish(); }

  private:
    codec::Sha256Stream m_digest;
    std::uint64_t m_first_read_end;
    std::uint64_t m_fed = 0;
    std::optional<Sha256Digest> m_first_read;
};

// The digest of the plain form of `bytes`, which are its inversion when `inverted`; a flip's whole first
// read (4 MiB) is inverted a piece at a time, so the check costs no second buffer of that size.
Sha256Digest plain_digest_of(std::span<const unsigned char> bytes, bool inverted) {
    constexpr std::size_t PIECE = 64 * 1024;
    auto text = [](std::span<const unsigned char> b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    if (!inverted)
        return codec::sha256(text(bytes));
    // One buffer serves all the pieces. A 4 MiB header takes 64 rounds through it, and the digest
    // is the same as that of one call over the whole.
    std::vector<unsigned char> plain;
    if (bytes.size() <= PIECE) {
        invert_into(bytes.data(), bytes.size(), plain);
        return codec::sha256(text(plain));
    }
    // A stream that could not be made answers an all-zero digest, which matches no header.
    codec::Sha256Stream digest;
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
        const auto piece = bytes.subspan(at, std::min(PIECE, bytes.size() - at));
        invert_into(piece.data(), piece.size(), plain);
        digest.update(plain);
    }
    return digest.finish();
}

// classify_header of the open file `fd` (described by `info`); `first_read` as WindowHeader's.
HeaderEvidence classify_open_header(Platform& platform, int fd, const platform::FileInfo& info,
                                    const FlipEvidence& evidence, std::optional<Sha256Digest>* first_read) {
    // A file that grew can still match when the evidence covers only its first bytes; evidence of
    // a whole file needs the exact size. Both cases are settled before anything is read.
    if (info.size < evidence.span || (evidence.whole_file && info.size != evidence.span)) {
        return HeaderEvidence::Neither;
    }
    // Both digests are fed from the same chunks, so the file is read once whatever the answer is.
    SpanDigest as_is(evidence.span, first_read != nullptr);
    SpanDigest as_inverted(evidence.span, first_read != nullptr);
    if (!as_is.ok() || !as_inverted.ok())
        return HeaderEvidence::Unknown;
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        as_is.update(std::span(data, len));
        invert_into(data, len, inverted);
        as_inverted.update(inverted);
    });
    // The file may shrink between the size check and the read. That is a changed header, hence
    // Neither; another read error says nothing about the bytes, hence Unknown.
    if (!read)
        return read.error().kind == IoKind::UnexpectedEof ? HeaderEvidence::Neither : HeaderEvidence::Unknown;
    // The form on disk is tried first. An empty span has the same digest both ways, so evidence of
    // one answers Plain and never Flipped.
    if (as_is.finish() == evidence.plain_digest) {
        if (first_read != nullptr)
            *first_read = as_is.first_read();
        return HeaderEvidence::Plain;
    }
    if (as_inverted.finish() == evidence.plain_digest) {
        // The inverted stream is the one whose input was the plain bytes here, so its first-read
        // digest is of plain bytes too, as in the Plain case.
        if (first_read != nullptr)
            *first_read = as_inverted.first_read();
        return HeaderEvidence::Flipped;
    }
    return HeaderEvidence::Neither;
}

}  // namespace

const char* header_evidence_name(HeaderEvidence evidence) {
    // There is no default label, so a compiler can warn when an enumerator is added and not named
    // here. Unknown shares the final return with a value outside the enumeration.
    switch (evidence) {
        case HeaderEvidence::Plain:
            return "plain";
        case HeaderEvidence::Flipped:
            return "flipped";
        case HeaderEvidence::Neither:
            return "neither";
        case HeaderEvidence::Unknown:
            break;
    }
    return "unknown";
}

OpenMode header_read_mode() {
    OpenMode mode;
    mode.read = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    mode.keep_access_time = true;
    return mode;
}

IoResult<FlipEvidence> capture_flip_evidence(Platform& platform, const std::filesystem::path& file,
                                             FlipLength length, bool currently_inverted,
                                             std::string dirty_name) {
    const int fd = ZUL_TRY(platform.open_file(file, header_read_mode()));
    UniqueFd guard(platform, fd);
    // Identity and size come from the descriptor and not from the path, so they belong to the very
    // file digested below.
    const platform::IdentifiedFile identified = ZUL_TRY(platform.identify_file(fd));
    return capture_open_flip_evidence(platform, OpenHeader{fd, identified}, length, currently_inverted,
                                      std::move(dirty_name));
}

IoResult<FlipEvidence> capture_open_flip_evidence(Platform& platform, OpenHeader file, FlipLength length,
                                                  bool currently_inverted, std::string dirty_name,
                                                  std::optional<Sha256Digest>* first_read) {
    const int fd = file.fd;
    FlipEvidence evidence;
    evidence.file_index = file.identified.index;
    evidence.dirty_name = std::move(dirty_name);
    evidence.whole_file = length.whole_file();
    // The span is fixed from the size read at identification. A file that shrinks before the read
    // ends gives an UnexpectedEof error and no evidence; bytes added later are not read.
    evidence.span = length.span_of(file.identified.info.size);
    evidence.modified = file.identified.info.modified;

    SpanDigest digest(evidence.span, first_read != nullptr);
    if (!digest.ok())
        return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 unavailable"));
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        // The digest is of the plain bytes in both directions, so the evidence of a flip and that
        // of its undoing can be compared with each other.
        if (currently_inverted) {
            invert_into(data, len, inverted);
            digest.update(inverted);
        } else {
            digest.update(std::span(data, len));
        }
    });
    ZUL_TRY(read);
    evidence.plain_digest = digest.finish();
    // Assigned only when there is a value, so a short span does not clear what the caller held.
    if (first_read != nullptr && digest.first_read())
        *first_read = digest.first_read();
    return evidence;
}

// The checks run from cheap to costly: identity, then size, then the digest. The length is copied
// into the check, while the expected header and the flag are held by reference.
fileops::FlipCheck expected_header_check(FlipLength length, const ExpectedHeader& expected, bool& refused) {
    return [length, &expected, &refused](const platform::FileInfo& info,
                                         std::span<const std::byte> header) -> IoStatus {
        const FlipEvidence& evidence = expected.evidence;
        auto refuse = [&](std::string_view why) -> IoStatus {
            // The flag is set here and never cleared, so the caller must start it as false. An
            // error with the flag still false did not come from this check.
            refused = true;
            return std::unexpected(IoError::custom(IoKind::Other, std::string(why)));
        };
        if (std::pair{info.device, info.inode} != expected.file)
            return refuse(expected.replaced);
        // The span is worked out again from the size the flip sees, so a file that shrank below a
        // fixed length is refused even though its identity is the same.
        if (length.span_of(info.size) != evidence.span || (evidence.whole_file && info.size != evidence.span))
            return refuse(HEADER_CHANGED_AFTER_EVIDENCE);
        // A longer span is compared by its first read, which is all the flip holds before it writes.
        const bool long_span = evidence.span > fileops::FLIP_CHUNK_SIZE;
        if (long_span && !expected.first_read)
            return {};
        // The digest means something only over the exact bytes recorded. A 10 MiB span needs a
        // header of 4 MiB here, and a 100 KiB span needs all of its 100 KiB; any other size is
        // refused.
        if (header.size() != (long_span ? fileops::FLIP_CHUNK_SIZE : evidence.span))
            return refuse(HEADER_CHANGED_AFTER_EVIDENCE);
        const Sha256Digest digest =
            plain_digest_of(std::span(reinterpret_cast<const unsigned char*>(header.data()), header.size()),
                            expected.currently_inverted);
        if (digest != (long_span ? *expected.first_read : evidence.plain_digest))
            return refuse(HEADER_CHANGED_AFTER_EVIDENCE);
        return {};
    };
}

HeaderEvidence classify_header(Platform& platform, const std::filesystem::path& file,
                               const FlipEvidence& evidence) {
    auto fd = platform.open_file(file, header_read_mode());
    if (!fd)
        return HeaderEvidence::Unknown;
    UniqueFd guard(platform, *fd);
    auto info = platform.file_info(*fd);
    if (!info)
        return HeaderEvidence::Unknown;
    // Nothing is flipped on the strength of this answer alone through the same call, so no
    // first-read digest is asked for.
    return classify_open_header(platform, *fd, *info, evidence, nullptr);
}

WindowHeader classify_window_header(Platform& platform, const std::filesystem::path& file,
                                    const std::function<std::optional<FlipEvidence>(std::uint64_t)>& find) {
    // Each early return hands back the defaults, whose state is Unknown. The device and inode are
    // filled in only once a record was found, so they mean nothing without one.
    WindowHeader out;
    auto fd = platform.open_file(file, header_read_mode());
    if (!fd)
        return out;
    UniqueFd guard(platform, *fd);
    auto identified = platform.identify_file(*fd);
    if (!identified)
        return out;
    out.evidence = find(identified->index);
    if (!out.evidence)
        return out;
    out.file = {identified->info.device, identified->info.inode};
    out.state = classify_open_header(platform, *fd, identified->info, *out.evidence, &out.first_read);
    return out;
}

IoResult<bool> mend_cut_flip(Platform& platform, const std::filesystem::path& file,
                             const FlipEvidence& evidence) {
    // A span of one page or less has no boundary inside it to be cut at. The upper bound limits
    // both the memory held and the digests made: 256 KiB has 63 inner boundaries and two
    // candidates at each, so 126 digests at most.
    if (evidence.span <= CUT_BOUNDARY || evidence.span > MAX_MENDED_CUT_SPAN)
        return false;
    OpenMode mode = header_read_mode();
    mode.write = true;
    const int fd = ZUL_TRY(platform.open_file(file, mode));
    UniqueFd guard(platform, fd);
    const platform::IdentifiedFile identified = ZUL_TRY(platform.identify_file(fd));
    // Only the file the evidence was taken of is written to.
    if (identified.index != evidence.file_index)
        return std::unexpected(IoError::custom(IoKind::Other, std::string(FILE_REPLACED_BEFORE_RESTORE)));
    const platform::FileInfo& info = identified.info;
    // Only a regular file that still holds the whole span is worth trying; a changed size cannot
    // give the recorded digest back.
    if (info.type != platform::EntryType::File || info.size < evidence.span ||
        (evidence.whole_file && info.size != evidence.span)) {
        return false;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(evidence.span));
    // A failed or short read returns its error here, before anything was written.
    ZUL_TRY(read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        bytes.append(reinterpret_cast<const char*>(data), len);
    }));
    auto invert = [](std::string& s, std::size_t from, std::size_t to) {
        fileops::invert_bytes(s.data() + from, s.data() + from, to - from);
    };
    std::string candidate;
    std::optional<std::string> plain;
    // For a span of 12288 bytes the cuts are 4096 and 8192. If the first two pages are inverted
    // and the third is plain, both tries at 4096 fail and inverting the part before 8192 matches
    // on the third digest.
    for (std::size_t cut = CUT_BOUNDARY; cut < bytes.size() && !plain; cut += CUT_BOUNDARY) {
        // Inverting the part before the cut undoes a flip of plain bytes that stopped there.
        // Inverting the part after it completes a restore that stopped there.
        for (const bool before : {true, false}) {
            // Inversion works in place, so each try starts from a fresh copy of the bytes read.
            candidate = bytes;
            if (before)
                invert(candidate, 0, cut);
            else
                invert(candidate, cut, candidate.size());
            if (codec::sha256(candidate) == evidence.plain_digest) {
                plain = std::move(candidate);
                break;
            }
        }
    }
    if (!plain)
        return false;
    // The result is kept and not returned at once, so that the times are put back after a failed
    // write as well.
    auto written = platform::write_all(platform, fd, *plain);
    // Putting back the user's bytes is no change of the user's: the file keeps its times.
    (void)platform.set_file_times(fd, info.accessed, info.modified);
    ZUL_TRY(std::move(written));
    // True is answered only once the flush succeeded, so a caller can rely on the plain header
    // being on disk.
    ZUL_TRY(platform.sync_file(fd));
    return true;
}

}  // namespace zul::core::encode
