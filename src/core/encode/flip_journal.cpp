#include "core/encode/flip_journal.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/codec/sha256.hpp"
#include "core/encode/engine_pool.hpp"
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

constexpr char RECORD_MAGIC[4] = {'Z', 'F', 'E', '1'};
constexpr std::uint8_t FLAG_WHOLE_FILE = 0x1;
// magic, flags, file index, span, digest, name length
constexpr std::size_t RECORD_FIXED = 4 + 1 + 8 + 8 + 32 + 2;
constexpr std::size_t RECORD_CHECK = 4;
constexpr char NAMES_MAGIC[4] = {'Z', 'N', 'P', '1'};
// magic, flags (none yet), file index, plain name length, encoded name length
constexpr std::size_t NAMES_FIXED = 4 + 1 + 8 + 2 + 2;
constexpr std::size_t MAX_NAME = 0xffff;
// A record of its own kind, so that a reader that does not know it steps over it as damaged bytes and still
// reads every other record: magic, flags (none yet), folder index, seconds, nanoseconds.
constexpr char TIMES_MAGIC[4] = {'Z', 'D', 'T', '1'};
constexpr std::size_t TIMES_FIXED = 4 + 1 + 8 + 8 + 4;
constexpr std::size_t READ_CHUNK = 64 * 1024;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_sha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), codec::sha256_md(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

Sha256Digest finish(EVP_MD_CTX* ctx) {
    Sha256Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Reads `length` bytes from the start of the open file, handing each chunk to `sink`; a file that ends
// early answers UnexpectedEof.
template <typename Sink>
IoStatus read_span(Platform& platform, int fd, std::uint64_t length, Sink&& sink) {
    std::vector<std::byte> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_CHUNK)));
    std::uint64_t offset = 0;
    while (offset < length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buf.size()));
        const std::size_t got =
            ZUL_TRY(platform::read_exact(platform, fd, std::span(buf.data(), want), offset));
        if (got > 0)
            sink(reinterpret_cast<const unsigned char*>(buf.data()), got);
        if (got < want)
            return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "file shorter than recorded"));
        offset += got;
    }
    return {};
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::size_t get_u16(const unsigned char* p) {
    return p[0] | (static_cast<std::size_t>(p[1]) << 8);
}

void put_u16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// A short check of the record itself, so a torn or zero-filled tail after a crash is recognised.
void append_check(std::string& out, std::size_t start) {
    Sha256Digest check = codec::sha256(std::string_view(out).substr(start));
    out.append(reinterpret_cast<const char*>(check.data()), RECORD_CHECK);
}

bool check_matches(std::string_view image, std::size_t pos, std::size_t body) {
    return std::memcmp(codec::sha256(image.substr(pos, body)).data(), image.data() + pos + body,
                       RECORD_CHECK) == 0;
}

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

std::filesystem::path flip_journal_path(const std::filesystem::path& manifest_path,
                                        std::uint64_t root_identity) {
    return manifest_path.parent_path() / FLIP_JOURNAL_DIR_NAME /
           fmt::format("root-{:016x}.log", root_identity);
}

IoResult<std::filesystem::path> flip_journal_path_for(Platform& platform,
                                                      const std::filesystem::path& manifest_path,
                                                      const std::filesystem::path& root) {
    return flip_journal_path(manifest_path, ZUL_TRY(platform.file_index(root)));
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

    MdCtx ctx = new_sha256();
    if (!ctx)
        return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 unavailable"));
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        if (currently_inverted) {
            invert_into(data, len, inverted);
            EVP_DigestUpdate(ctx.get(), inverted.data(), len);
        } else {
            EVP_DigestUpdate(ctx.get(), data, len);
        }
    });
    ZUL_TRY(read);
    evidence.plain_digest = finish(ctx.get());
    return evidence;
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
    MdCtx as_is = new_sha256();
    MdCtx as_inverted = new_sha256();
    if (!as_is || !as_inverted)
        return HeaderEvidence::Unknown;
    std::vector<unsigned char> inverted;
    auto read = read_span(platform, *fd, evidence.span, [&](const unsigned char* data, std::size_t len) {
        EVP_DigestUpdate(as_is.get(), data, len);
        invert_into(data, len, inverted);
        EVP_DigestUpdate(as_inverted.get(), inverted.data(), len);
    });
    if (!read)
        return read.error().kind == IoKind::UnexpectedEof ? HeaderEvidence::Neither : HeaderEvidence::Unknown;
    if (finish(as_is.get()) == evidence.plain_digest)
        return HeaderEvidence::Plain;
    if (finish(as_inverted.get()) == evidence.plain_digest)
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

std::string encode_flip_evidence(const FlipEvidence& evidence) {
    std::string out;
    std::size_t name_len = std::min<std::size_t>(evidence.dirty_name.size(), 0xffff);
    out.reserve(RECORD_FIXED + name_len + RECORD_CHECK);
    out.append(RECORD_MAGIC, sizeof RECORD_MAGIC);
    out.push_back(static_cast<char>(evidence.whole_file ? FLAG_WHOLE_FILE : 0));
    put_u64(out, evidence.file_index);
    put_u64(out, evidence.span);
    out.append(reinterpret_cast<const char*>(evidence.plain_digest.data()), evidence.plain_digest.size());
    put_u16(out, name_len);
    out.append(evidence.dirty_name.data(), name_len);
    append_check(out, 0);
    // Written and flushed with the evidence, so the time is known wherever the evidence is.
    if (evidence.modified)
        out += encode_folder_time(FolderTime{evidence.file_index, *evidence.modified});
    return out;
}

std::string encode_name_pair(const NamePair& pair) {
    std::string out;
    std::size_t plain_len = std::min(pair.plain_name.size(), MAX_NAME);
    std::size_t encoded_len = std::min(pair.encoded_name.size(), MAX_NAME);
    out.reserve(NAMES_FIXED + plain_len + encoded_len + RECORD_CHECK);
    out.append(NAMES_MAGIC, sizeof NAMES_MAGIC);
    out.push_back(0);
    put_u64(out, pair.file_index);
    put_u16(out, plain_len);
    put_u16(out, encoded_len);
    out.append(pair.plain_name.data(), plain_len);
    out.append(pair.encoded_name.data(), encoded_len);
    append_check(out, 0);
    return out;
}

std::string encode_folder_time(const FolderTime& time) {
    std::string out;
    out.reserve(TIMES_FIXED + RECORD_CHECK);
    out.append(TIMES_MAGIC, sizeof TIMES_MAGIC);
    out.push_back(0);
    put_u64(out, time.file_index);
    put_u64(out, static_cast<std::uint64_t>(time.modified.seconds));
    put_u32(out, time.modified.nanoseconds);
    append_check(out, 0);
    return out;
}

FlipJournal::FlipJournal(Platform& platform, std::filesystem::path file)
    : m_platform(platform), m_path(std::move(file)) {}

FlipJournal::~FlipJournal() {
    if (m_fd >= 0)
        m_platform.close_file(m_fd);
}

IoStatus FlipJournal::open_locked() {
    if (m_fd >= 0)
        return {};
    const auto dir = m_path.parent_path();
    bool dir_existed = static_cast<bool>(m_platform.symlink_status(dir));
    ZUL_TRY(m_platform.create_directories(dir, FLIP_JOURNAL_DIR_MODE));
    bool file_existed = static_cast<bool>(m_platform.symlink_status(m_path));

    OpenMode mode;
    mode.read = false;
    mode.write = true;
    mode.create = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    mode.mode = FLIP_JOURNAL_FILE_MODE;
    const int fd = ZUL_TRY(m_platform.open_file(m_path, mode));
    auto checked = check_new_journal(fd, dir, !file_existed, !dir_existed);
    if (!checked) {
        m_platform.close_file(fd);
        return checked;
    }
    m_fd = fd;
    return {};
}

IoStatus FlipJournal::check_new_journal(int fd, const std::filesystem::path& dir, bool new_file,
                                        bool new_dir) {
    const platform::FileInfo info = ZUL_TRY(m_platform.file_info(fd));
    if (info.type != platform::EntryType::File) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, "flip journal is not a regular file"));
    }
    m_size = info.size;
    // A new journal's directory entry (and a new journal folder's) must survive a crash as well as its
    // records, so the folders that gained an entry are flushed once.
    if (!new_file && !new_dir)
        return {};
    std::vector<std::filesystem::path> to_sync{dir};
    if (new_dir)
        to_sync.push_back(dir.parent_path());
    for (const auto& d : to_sync)
        ZUL_TRY(platform::sync_directory(m_platform, d));
    return {};
}

IoStatus FlipJournal::append(std::span<const FlipEvidence> records) {
    if (records.empty())
        return {};
    std::string image;
    for (const auto& r : records)
        image += encode_flip_evidence(r);
    return append_image(image);
}

IoStatus FlipJournal::append_names(std::span<const NamePair> pairs) {
    if (pairs.empty())
        return {};
    std::string image;
    for (const auto& p : pairs)
        image += encode_name_pair(p);
    return append_image(image);
}

IoStatus FlipJournal::append_times(std::span<const FolderTime> times) {
    if (times.empty())
        return {};
    std::string image;
    image.reserve(times.size() * (TIMES_FIXED + RECORD_CHECK));
    for (const auto& t : times)
        image += encode_folder_time(t);
    return append_image(image);
}

IoStatus FlipJournal::create() {
    std::lock_guard lock(m_mutex);
    return open_locked();
}

IoStatus FlipJournal::append_image(const std::string& image) {
    std::lock_guard lock(m_mutex);
    ZUL_TRY(open_locked());
    auto written = write_all(image);
    if (!written) {
        // A partial record would sit between good ones; cut it off so the journal stays a clean sequence
        // (the reader also skips damaged bytes, should the cut fail too).
        (void)m_platform.truncate_file(m_fd, m_size);
        return written;
    }
    ZUL_TRY(m_platform.sync_file(m_fd));
    m_size += image.size();
    return {};
}

IoStatus FlipJournal::write_all(const std::string& image) {
    return platform::write_all(m_platform, m_fd, image, platform::APPEND_OFFSET);
}

IoStatus FlipJournal::clear() {
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        m_platform.close_file(m_fd);
        m_fd = -1;
    }
    if (!m_platform.symlink_status(m_path))
        return {};
    return m_platform.remove_file(m_path);
}

namespace {

// Keeps the last of the records of each identity (`records` is in the journal's order) and sorts them by
// identity.
template <typename Record>
void keep_latest(std::vector<Record>& records) {
    std::vector<bool> latest(records.size(), false);
    {
        std::vector<std::pair<std::uint64_t, std::size_t>> keys;
        keys.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            keys.emplace_back(records[i].file_index, i);
        std::ranges::sort(keys);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k + 1 == keys.size() || keys[k + 1].first != keys[k].first)
                latest[keys[k].second] = true;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!latest[i])
            continue;
        if (kept != i)
            records[kept] = std::move(records[i]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    std::ranges::sort(records, {}, &Record::file_index);
}

// The record of identity `file_index` in records sorted by identity, or null.
template <typename Record>
const Record* find_sorted(const std::vector<Record>& records, std::uint64_t file_index) {
    auto it = std::ranges::lower_bound(records, file_index, {}, &Record::file_index);
    return it == records.end() || it->file_index != file_index ? nullptr : &*it;
}

}  // namespace

IoResult<FlipEvidenceIndex> FlipEvidenceIndex::load(Platform& platform,
                                                    const std::filesystem::path& journal_file) {
    FlipEvidenceIndex index;
    auto fd = platform.open_file(journal_file, header_read_mode());
    if (!fd) {
        if (fd.error().kind == IoKind::NotFound)
            return index;
        return std::unexpected(fd.error());
    }
    UniqueFd guard(platform, *fd);
    const platform::FileInfo info = ZUL_TRY(platform.file_info(*fd));
    if (info.type != platform::EntryType::File)
        return index;
    index.m_found = true;

    std::string image;
    image.reserve(static_cast<std::size_t>(info.size));
    auto read = read_span(platform, *fd, info.size, [&](const unsigned char* data, std::size_t len) {
        image.append(reinterpret_cast<const char*>(data), len);
    });
    if (!read && read.error().kind != IoKind::UnexpectedEof)
        return std::unexpected(read.error());

    const auto* p = reinterpret_cast<const unsigned char*>(image.data());
    const std::string_view view(image);
    // Records follow one another in a journal that no crash tore, so their bounds are found first and
    // their checks made on the pool; the records up to the first one that does not check out are taken
    // as they are, and from there on the bytes are read one record at a time as below.
    struct Bounds {
        std::size_t pos;
        std::size_t body;
        bool checked = false;
    };
    std::vector<Bounds> bounds;
    for (std::size_t at = 0; image.size() - at >= sizeof RECORD_MAGIC;) {
        const unsigned char* r = p + at;
        const std::size_t left = image.size() - at;
        std::size_t body = 0;
        if (std::memcmp(r, RECORD_MAGIC, sizeof RECORD_MAGIC) == 0 && left >= RECORD_FIXED + RECORD_CHECK) {
            body = RECORD_FIXED + get_u16(r + RECORD_FIXED - 2);
        } else if (std::memcmp(r, NAMES_MAGIC, sizeof NAMES_MAGIC) == 0 &&
                   left >= NAMES_FIXED + RECORD_CHECK) {
            body = NAMES_FIXED + get_u16(r + 13) + get_u16(r + 15);
        } else if (std::memcmp(r, TIMES_MAGIC, sizeof TIMES_MAGIC) == 0) {
            body = TIMES_FIXED;
        }
        if (body == 0 || left < body + RECORD_CHECK)
            break;
        bounds.push_back(Bounds{at, body});
        at += body + RECORD_CHECK;
    }
    constexpr std::size_t CHECKS_PER_TASK = 1024;
    std::vector<std::size_t> tasks;
    for (std::size_t i = 0; i < bounds.size(); i += CHECKS_PER_TASK)
        tasks.push_back(i);
    parallel_each(tasks, [&](std::size_t first) {
        for (std::size_t i = first; i < bounds.size() && i < first + CHECKS_PER_TASK; ++i)
            bounds[i].checked = check_matches(view, bounds[i].pos, bounds[i].body);
    });
    std::size_t evidence_count = 0;
    std::size_t times_count = 0;
    for (const auto& b : bounds) {
        evidence_count += std::memcmp(p + b.pos, RECORD_MAGIC, sizeof RECORD_MAGIC) == 0 ? 1 : 0;
        times_count += std::memcmp(p + b.pos, TIMES_MAGIC, sizeof TIMES_MAGIC) == 0 ? 1 : 0;
    }
    index.m_records.reserve(evidence_count);
    index.m_names.reserve(bounds.size() - evidence_count - times_count);
    index.m_times.reserve(times_count);
    // A record whose check is known to match is taken without a second digest.
    std::size_t next_bound = 0;
    auto checks_out = [&](std::size_t pos, std::size_t body) {
        if (next_bound < bounds.size() && bounds[next_bound].pos == pos && bounds[next_bound].checked) {
            ++next_bound;
            return true;
        }
        next_bound = bounds.size();
        return check_matches(view, pos, body);
    };
    std::size_t pos = 0;
    // Damaged bytes (a torn append) are stepped over one at a time until a record checks out again.
    while (image.size() - pos >= sizeof RECORD_MAGIC) {
        const unsigned char* r = p + pos;
        const std::size_t left = image.size() - pos;
        if (std::memcmp(r, RECORD_MAGIC, sizeof RECORD_MAGIC) == 0 && left >= RECORD_FIXED + RECORD_CHECK) {
            std::size_t name_len = get_u16(r + RECORD_FIXED - 2);
            std::size_t body = RECORD_FIXED + name_len;
            if (left >= body + RECORD_CHECK && checks_out(pos, body)) {
                FlipEvidence e;
                e.whole_file = (r[4] & FLAG_WHOLE_FILE) != 0;
                e.file_index = get_u64(r + 5);
                e.span = get_u64(r + 13);
                std::memcpy(e.plain_digest.data(), r + 21, e.plain_digest.size());
                e.dirty_name.assign(reinterpret_cast<const char*>(r + RECORD_FIXED), name_len);
                index.m_records.push_back(std::move(e));
                pos += body + RECORD_CHECK;
                continue;
            }
        }
        if (std::memcmp(r, NAMES_MAGIC, sizeof NAMES_MAGIC) == 0 && left >= NAMES_FIXED + RECORD_CHECK) {
            std::size_t plain_len = get_u16(r + 13);
            std::size_t encoded_len = get_u16(r + 15);
            std::size_t body = NAMES_FIXED + plain_len + encoded_len;
            if (left >= body + RECORD_CHECK && checks_out(pos, body)) {
                NamePair pair;
                pair.file_index = get_u64(r + 5);
                pair.plain_name.assign(reinterpret_cast<const char*>(r + NAMES_FIXED), plain_len);
                pair.encoded_name.assign(reinterpret_cast<const char*>(r + NAMES_FIXED + plain_len),
                                         encoded_len);
                if (pair.encoded_name.empty())
                    index.m_left_plain[pair.file_index].push_back(pair.plain_name);
                index.m_names.push_back(std::move(pair));
                pos += body + RECORD_CHECK;
                continue;
            }
        }
        if (std::memcmp(r, TIMES_MAGIC, sizeof TIMES_MAGIC) == 0 && left >= TIMES_FIXED + RECORD_CHECK &&
            checks_out(pos, TIMES_FIXED)) {
            FolderTime time;
            time.file_index = get_u64(r + 5);
            time.modified.seconds = static_cast<std::int64_t>(get_u64(r + 13));
            time.modified.nanoseconds = get_u32(r + 21);
            index.m_times.push_back(time);
            pos += TIMES_FIXED + RECORD_CHECK;
            continue;
        }
        ++pos;
    }
    // The bytes are parsed: they go before the records are sorted, which needs room of its own.
    std::vector<Bounds>().swap(bounds);
    std::string().swap(image);
    keep_latest(index.m_records);
    keep_latest(index.m_names);
    keep_latest(index.m_times);
    index.index_names();
    return index;
}

void FlipEvidenceIndex::index_names() {
    const std::hash<std::string_view> hash;
    m_dirty_names.reserve(m_records.size());
    for (const auto& record : m_records)
        m_dirty_names.push_back(hash(record.dirty_name));
    m_encoded_names.reserve(m_names.size());
    m_plain_names.reserve(m_names.size());
    for (const auto& pair : m_names) {
        m_encoded_names.push_back(hash(pair.encoded_name));
        m_plain_names.push_back(hash(pair.plain_name));
    }
    for (const auto& [id, names] : m_left_plain) {
        for (const auto& name : names)
            m_plain_names.push_back(hash(name));
    }
    for (auto* hashes : {&m_dirty_names, &m_encoded_names, &m_plain_names}) {
        std::sort(hashes->begin(), hashes->end());
        hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
        hashes->shrink_to_fit();
    }
}

const FlipEvidence* FlipEvidenceIndex::find(std::uint64_t file_index) const {
    return find_sorted(m_records, file_index);
}

HeaderEvidence FlipEvidenceIndex::classify(Platform& platform, const std::filesystem::path& path) const {
    auto index = platform.file_index(path);
    if (!index)
        return HeaderEvidence::Unknown;
    const FlipEvidence* evidence = find(*index);
    if (evidence == nullptr)
        return HeaderEvidence::Unknown;
    return classify_header(platform, path, *evidence);
}

const FolderTime* FlipEvidenceIndex::find_time(std::uint64_t file_index) const {
    return find_sorted(m_times, file_index);
}

const NamePair* FlipEvidenceIndex::find_name(std::uint64_t file_index) const {
    return find_sorted(m_names, file_index);
}

std::optional<std::string> FlipEvidenceIndex::recorded_plain_name(Platform& platform,
                                                                  const std::filesystem::path& path) const {
    if (m_names.empty() || !may_hold(m_encoded_names, path.filename().native()))
        return std::nullopt;
    auto index = platform.file_index(path);
    if (!index)
        return std::nullopt;
    const NamePair* pair = find_name(*index);
    if (pair == nullptr || pair->encoded_name != path.filename().native() || pair->plain_name.empty())
        return std::nullopt;
    return pair->plain_name;
}

bool FlipEvidenceIndex::records_as_plain(Platform& platform, const std::filesystem::path& path,
                                         std::optional<std::uint64_t> known_index) const {
    if (m_names.empty() || !may_hold(m_plain_names, path.filename().native()))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NamePair* pair = find_name(*index);
    // A copy: filename() gives a temporary path, whose text would be gone by the comparison.
    const std::string name = path.filename().native();
    if (pair != nullptr && pair->plain_name == name && pair->encoded_name != name)
        return true;
    auto kept = m_left_plain.find(*index);
    return kept != m_left_plain.end() &&
           std::find(kept->second.begin(), kept->second.end(), name) != kept->second.end();
}

bool FlipEvidenceIndex::records_as_encoded(Platform& platform, const std::filesystem::path& path,
                                           std::string_view name,
                                           std::optional<std::uint64_t> known_index) const {
    if (m_names.empty() || name.empty() || !may_hold(m_encoded_names, name))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NamePair* pair = find_name(*index);
    return pair != nullptr && pair->encoded_name == name && pair->plain_name != name &&
           !pair->plain_name.empty();
}

HeaderEvidence read_flip_evidence(Platform& platform, const std::filesystem::path& journal_file,
                                  const std::filesystem::path& dirty_path) {
    auto index = FlipEvidenceIndex::load(platform, journal_file);
    if (!index)
        return HeaderEvidence::Unknown;
    return index->classify(platform, dirty_path);
}

}  // namespace zul::core::encode
