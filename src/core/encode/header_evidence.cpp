#include "core/encode/header_evidence.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/sha256.hpp"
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

void invert_into(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(~data[i]);
}

}  // namespace

const char* header_evidence_name(HeaderEvidence evidence) {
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
    const platform::IdentifiedFile identified = ZUL_TRY(platform.identify_file(fd));
    return capture_open_flip_evidence(platform, OpenHeader{fd, identified}, length, currently_inverted,
                                      std::move(dirty_name));
}

IoResult<FlipEvidence> capture_open_flip_evidence(Platform& platform, OpenHeader file, FlipLength length,
                                                  bool currently_inverted, std::string dirty_name) {
    const int fd = file.fd;
    FlipEvidence evidence;
    evidence.file_index = file.identified.index;
    evidence.dirty_name = std::move(dirty_name);
    evidence.whole_file = length.whole_file();
    evidence.span = length.span_of(file.identified.info.size);
    evidence.modified = file.identified.info.modified;

    codec::Sha256Stream digest;
    if (!digest.ok())
        return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 unavailable"));
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        if (currently_inverted) {
            invert_into(data, len, inverted);
            digest.update(inverted);
        } else {
            digest.update(std::span(data, len));
        }
    });
    ZUL_TRY(read);
    evidence.plain_digest = digest.finish();
    return evidence;
}

fileops::FlipCheck expected_header_check(FlipLength length, const ExpectedHeader& expected, bool& refused) {
    return [length, &expected, &refused](const platform::FileInfo& info,
                                         std::span<const std::byte> header) -> IoStatus {
        const FlipEvidence& evidence = expected.evidence;
        auto refuse = [&](std::string_view why) -> IoStatus {
            refused = true;
            return std::unexpected(IoError::custom(IoKind::Other, std::string(why)));
        };
        if (std::pair{info.device, info.inode} != expected.file)
            return refuse(expected.replaced);
        if (length.span_of(info.size) != evidence.span || (evidence.whole_file && info.size != evidence.span))
            return refuse(HEADER_CHANGED_AFTER_EVIDENCE);
        if (evidence.span > fileops::FLIP_CHUNK_SIZE)
            return {};
        if (header.size() != evidence.span)
            return refuse(HEADER_CHANGED_AFTER_EVIDENCE);
        const auto* data = reinterpret_cast<const unsigned char*>(header.data());
        Sha256Digest digest{};
        if (expected.currently_inverted) {
            std::vector<unsigned char> plain;
            invert_into(data, header.size(), plain);
            digest =
                codec::sha256(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
        } else {
            digest = codec::sha256(std::string_view(reinterpret_cast<const char*>(data), header.size()));
        }
        if (digest != evidence.plain_digest)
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
    if (info->size < evidence.span || (evidence.whole_file && info->size != evidence.span)) {
        return HeaderEvidence::Neither;
    }
    codec::Sha256Stream as_is;
    codec::Sha256Stream as_inverted;
    if (!as_is.ok() || !as_inverted.ok())
        return HeaderEvidence::Unknown;
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, *fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        as_is.update(std::span(data, len));
        invert_into(data, len, inverted);
        as_inverted.update(inverted);
    });
    if (!read)
        return read.error().kind == IoKind::UnexpectedEof ? HeaderEvidence::Neither : HeaderEvidence::Unknown;
    if (as_is.finish() == evidence.plain_digest)
        return HeaderEvidence::Plain;
    if (as_inverted.finish() == evidence.plain_digest)
        return HeaderEvidence::Flipped;
    return HeaderEvidence::Neither;
}

IoResult<bool> mend_cut_flip(Platform& platform, const std::filesystem::path& file,
                             const FlipEvidence& evidence) {
    if (evidence.span <= CUT_BOUNDARY || evidence.span > MAX_MENDED_CUT_SPAN)
        return false;
    OpenMode mode = header_read_mode();
    mode.write = true;
    const int fd = ZUL_TRY(platform.open_file(file, mode));
    UniqueFd guard(platform, fd);
    const platform::FileInfo info = ZUL_TRY(platform.file_info(fd));
    if (info.type != platform::EntryType::File || info.size < evidence.span ||
        (evidence.whole_file && info.size != evidence.span)) {
        return false;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(evidence.span));
    ZUL_TRY(read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        bytes.append(reinterpret_cast<const char*>(data), len);
    }));
    auto invert = [](std::string& s, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            s[i] = static_cast<char>(~static_cast<unsigned char>(s[i]));
    };
    std::string candidate;
    std::optional<std::string> plain;
    for (std::size_t cut = CUT_BOUNDARY; cut < bytes.size() && !plain; cut += CUT_BOUNDARY) {
        for (const bool before : {true, false}) {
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
    auto written = platform::write_all(platform, fd, *plain);
    // Putting back the user's bytes is no change of the user's: the file keeps its times.
    (void)platform.set_file_times(fd, info.accessed, info.modified);
    ZUL_TRY(std::move(written));
    ZUL_TRY(platform.sync_file(fd));
    return true;
}

}  // namespace zul::core::encode
