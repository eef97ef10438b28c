/*
 * Turns evidence, name pairs and folder times into journal records and back. A record is a magic,
 * a flags byte, little-endian fields and a check: the leading bytes of the SHA-256 of everything
 * before it in the record. Decoding works in two steps, decode_record for the bounds and
 * record_checks_out for the digest, and decode_before joins them, skipping damaged bytes one at a
 * time. JournalDecoder does the same over input fed in parts, holding back a tail long enough for
 * a record that is not complete yet.
 */
#include "core/encode/journal_format.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/encode/engine_pool.hpp"

namespace zul::core::encode::journal {

namespace {

constexpr std::string_view EVIDENCE_MAGIC = "ZFE1";
constexpr std::string_view NAMES_MAGIC = "ZNP1";
constexpr std::string_view TIMES_MAGIC = "ZDT1";
// decode_record reads MAGIC_SIZE bytes before it knows the kind, so a magic of another length
// would never match.
static_assert(EVIDENCE_MAGIC.size() == MAGIC_SIZE && NAMES_MAGIC.size() == MAGIC_SIZE &&
              TIMES_MAGIC.size() == MAGIC_SIZE);

// A longer name is cut to MAX_NAME bytes. The writers store this length and the same prefix of the
// name, so the two agree.
std::uint16_t name_length(const std::string& name) {
    return static_cast<std::uint16_t>(std::min(name.size(), MAX_NAME));
}

// The check after the body that starts at `start` of `out`.
void append_check(std::string& out, std::size_t start) {
    // The digest runs from the start to the present end of the buffer, so this must be called
    // right after the body and before anything else is appended.
    const Sha256Digest check = codec::sha256(std::string_view(out).substr(start));
    out.append(reinterpret_cast<const char*>(check.data()), CHECK_SIZE);
}

// The order of reads must mirror append_record. The modified time is not among these fields: it
// comes back as a FolderTime record of its own, and the evidence decoded here leaves it untouched.
void decode_fields(ByteReader& in, FlipEvidence& out) {
    out.whole_file = (in.u8() & FLAG_WHOLE_FILE) != 0;
    out.file_index = in.u64();
    out.span = in.u64();
    const std::string_view digest = in.bytes(out.plain_digest.size());
    // After a failed read the view is empty and the old digest stays in place. That does no harm,
    // as decode_after_magic drops a record whose reader failed.
    std::copy(digest.begin(), digest.end(), out.plain_digest.begin());
    const std::uint16_t length = in.u16();
    out.dirty_name.assign(in.bytes(length));
}

void decode_fields(ByteReader& in, NamePair& out) {
    (void)in.u8();  // flags
    out.file_index = in.u64();
    // Both lengths stand before both names, so they must be read first.
    const std::uint16_t plain_length = in.u16();
    const std::uint16_t encoded_length = in.u16();
    out.plain_name.assign(in.bytes(plain_length));
    out.encoded_name.assign(in.bytes(encoded_length));
}

void decode_fields(ByteReader& in, FolderTime& out) {
    out.gone = (in.u8() & FLAG_FOLDER_GONE) != 0;
    out.file_index = in.u64();
    // The cast undoes the one made in writing, so times before 1970 survive: -1 second is stored
    // as eight 0xff bytes and read back as -1.
    out.modified.seconds = static_cast<std::int64_t>(in.u64());
    out.modified.nanoseconds = in.u32();
}

// Decodes the fields after the magic; the extent when they and the check after them are all there.
template <typename Record>
std::optional<RecordExtent> decode_after_magic(ByteReader& in, RecordKind kind, Record& out) {
    // The reads are not checked one by one, because a failure sticks in the reader and a single
    // test afterwards covers them.
    decode_fields(in, out);
    if (!in.ok() || in.left() < CHECK_SIZE)
        return std::nullopt;
    // The reader began at the magic, so its position is the length of the body with the magic
    // included, which is also where the check starts. Whether the check matches is not decided
    // here.
    return RecordExtent{kind, in.position()};
}

}  // namespace

// A request that does not fit takes nothing and makes every later one fail too, so a decoder
// cannot resume in the middle of a field. The view points into the input and lives no longer than
// it.
std::string_view ByteReader::bytes(std::size_t count) {
    if (m_failed || left() < count) {
        m_failed = true;
        return {};
    }
    const std::string_view out = m_bytes.substr(m_pos, count);
    m_pos += count;
    return out;
}

std::uint64_t ByteReader::little_endian(std::size_t width) {
    const std::string_view b = bytes(width);
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant one: bytes 34 12 in hex give 0x12, then
    // 0x1234. A failed read has no bytes and gives 0, which callers can tell from a real zero only
    // by ok().
    for (std::size_t i = b.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

void ByteWriter::little_endian(std::uint64_t v, std::size_t width) {
    // Lowest byte first: 0x1234 in a width of 2 is written as 34 12.
    for (std::size_t i = 0; i < width; ++i)
        m_out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_record(std::string& out, const FlipEvidence& record) {
    // The buffer may already hold other records, and the check must cover this one alone.
    const std::size_t start = out.size();
    const std::uint16_t length = name_length(record.dirty_name);
    ByteWriter w(out);
    w.bytes(EVIDENCE_MAGIC);
    w.u8(record.whole_file ? FLAG_WHOLE_FILE : 0);
    w.u64(record.file_index);
    w.u64(record.span);
    w.bytes(std::string_view(reinterpret_cast<const char*>(record.plain_digest.data()),
                             record.plain_digest.size()));
    w.u16(length);
    w.bytes(std::string_view(record.dirty_name).substr(0, length));
    // The check closes this record before the time record is appended; the other way round it
    // would cover both.
    append_check(out, start);
    // Written and flushed with the evidence, so the time is known wherever the evidence is.
    if (record.modified)
        append_record(out, FolderTime{record.file_index, *record.modified});
}

// A name pair has no flags of its own, but a zero byte keeps the layout shared by all three kinds:
// magic, flags, file index.
void append_record(std::string& out, const NamePair& record) {
    const std::size_t start = out.size();
    const std::uint16_t plain_length = name_length(record.plain_name);
    const std::uint16_t encoded_length = name_length(record.encoded_name);
    ByteWriter w(out);
    w.bytes(NAMES_MAGIC);
    w.u8(0);
    w.u64(record.file_index);
    w.u16(plain_length);
    w.u16(encoded_length);
    w.bytes(std::string_view(record.plain_name).substr(0, plain_length));
    w.bytes(std::string_view(record.encoded_name).substr(0, encoded_length));
    append_check(out, start);
}

void append_record(std::string& out, const FolderTime& record) {
    const std::size_t start = out.size();
    ByteWriter w(out);
    w.bytes(TIMES_MAGIC);
    w.u8(record.gone ? FLAG_FOLDER_GONE : 0);
    w.u64(record.file_index);
    w.u64(static_cast<std::uint64_t>(record.modified.seconds));
    w.u32(record.modified.nanoseconds);
    append_check(out, start);
}

// Finds the kind and the extent of a record that begins at the first byte. Input too short for a
// magic gives an empty view, which matches none. The record may be partly overwritten even when
// the answer is nullopt, so it is to be read only after success and a matching check.
std::optional<RecordExtent> decode_record(std::string_view bytes, DecodedRecord& into) {
    ByteReader in(bytes);
    const std::string_view magic = in.bytes(MAGIC_SIZE);
    if (magic == EVIDENCE_MAGIC)
        return decode_after_magic(in, RecordKind::FlipEvidence, into.evidence);
    if (magic == NAMES_MAGIC)
        return decode_after_magic(in, RecordKind::NamePair, into.names);
    if (magic == TIMES_MAGIC)
        return decode_after_magic(in, RecordKind::FolderTime, into.time);
    return std::nullopt;
}

bool record_checks_out(std::string_view record, std::size_t body) {
    // Needs at least CHECK_SIZE bytes after the body, which a successful decode_record has made
    // sure of. The digest is a temporary that lives until the comparison is done.
    return std::memcmp(codec::sha256(record.substr(0, body)).data(), record.data() + body, CHECK_SIZE) == 0;
}

namespace {

// Gathers the records into lists.
class GatherRecords final : public RecordSink {
  public:
    explicit GatherRecords(JournalRecords& records) : m_records(records) {}
    // The counts are a hint for the size of the lists and not a promise: they include records
    // whose check may fail and leave out those found after damage.
    void expect(std::size_t evidence, std::size_t names, std::size_t times) override {
        make_room(m_records.evidence, evidence);
        make_room(m_records.names, names);
        make_room(m_records.times, times);
    }
    void take(FlipEvidence&& record) override { m_records.evidence.push_back(std::move(record)); }
    void take(NamePair&& record) override { m_records.names.push_back(std::move(record)); }
    void take(const FolderTime& record) override { m_records.times.push_back(record); }

  private:
    JournalRecords& m_records;
};

// Hands the records of `image` that start before `limit` to `records` and answers where the next record
// may start (at or past `limit`).  Every record that starts before `limit` must lie whole in `image`, or
// `limit` be its end.
std::size_t decode_before(std::string_view image, std::size_t limit, RecordSink& records) {
    // Records follow one another in a journal that no crash tore, so their bounds are found first and
    // their checks made on the pool; the records up to the first one that does not check out are taken
    // as they are, and from there on the bytes are read one record at a time, stepping over damage.
    struct Bounds {
        std::size_t pos;
        RecordExtent extent;
        bool checked = false;
    };
    std::vector<Bounds> bounds;
    {
        // Only the bounds are kept from this pass. The fields are decoded again when a record is
        // handed over, so the records are never all in memory twice.
        DecodedRecord scratch;
        for (std::size_t at = 0; at < limit;) {
            const auto extent = decode_record(image.substr(at), scratch);
            if (!extent)
                break;
            bounds.push_back(Bounds{at, *extent});
            at += extent->body + CHECK_SIZE;
        }
    }
    constexpr std::size_t CHECKS_PER_TASK = 1024;
    std::vector<std::size_t> tasks;
    for (std::size_t i = 0; i < bounds.size(); i += CHECKS_PER_TASK)
        tasks.push_back(i);
    // Each task takes up to 1024 records: 2500 of them give tasks starting at 0, 1024 and 2048,
    // the last with 452. No two tasks write the same element, so no lock is needed.
    parallel_each(tasks, [&](std::size_t first) {
        for (std::size_t i = first; i < bounds.size() && i < first + CHECKS_PER_TASK; ++i)
            bounds[i].checked = record_checks_out(image.substr(bounds[i].pos), bounds[i].extent.body);
    });

    {
        // Indexed by the value of the kind, so the three RecordKind values must be 0, 1 and 2.
        std::size_t count[3] = {};
        for (const auto& b : bounds)
            ++count[static_cast<std::size_t>(b.extent.kind)];
        records.expect(count[static_cast<std::size_t>(RecordKind::FlipEvidence)],
                       count[static_cast<std::size_t>(RecordKind::NamePair)],
                       count[static_cast<std::size_t>(RecordKind::FolderTime)]);
    }
    // A record whose check is known to match is taken without a second digest.
    std::size_t next_bound = 0;
    auto checks_out = [&](std::size_t pos, std::size_t body) {
        if (next_bound < bounds.size() && bounds[next_bound].pos == pos && bounds[next_bound].checked) {
            ++next_bound;
            return true;
        }
        // The first record that is not the next checked bound ends the use of the list. From there
        // on each record is digested on the spot, as positions after damage need not agree with
        // the bounds.
        next_bound = bounds.size();
        return record_checks_out(image.substr(pos), body);
    };
    DecodedRecord decoded;
    std::size_t pos = 0;
    while (pos < limit) {
        const auto extent = decode_record(image.substr(pos), decoded);
        if (!extent || !checks_out(pos, extent->body)) {
            // A single byte and not the claimed extent, since the length fields of a damaged
            // record cannot be relied on and a whole record may begin inside it.
            ++pos;
            continue;
        }
        switch (extent->kind) {
            case RecordKind::FlipEvidence:
                records.take(std::move(decoded.evidence));
                break;
            case RecordKind::NamePair:
                records.take(std::move(decoded.names));
                break;
            case RecordKind::FolderTime:
                records.take(decoded.time);
                break;
        }
        // The last record may start before the limit and end after it, so the position returned
        // can lie past the limit and the caller must drop the bytes up to there.
        pos += extent->body + CHECK_SIZE;
    }
    return pos;
}

}  // namespace

JournalRecords decode_journal(std::string_view image) {
    JournalRecords records;
    GatherRecords gather(records);
    (void)decode_before(image, image.size(), gather);
    return records;
}

JournalDecoder::JournalDecoder(std::size_t hold)
    : m_hold(hold), m_gather(std::make_unique<GatherRecords>(m_records)), m_sink(m_gather.get()) {}

// Records go to the caller's sink, which must outlive the decoder. The decoder's own lists stay
// empty, and so does what finish returns.
JournalDecoder::JournalDecoder(RecordSink& sink, std::size_t hold) : m_hold(hold), m_sink(&sink) {}

JournalDecoder::~JournalDecoder() = default;

void JournalDecoder::feed(std::string_view bytes) {
    m_pending.append(bytes);
    // Waiting for this much means that each pass covers at least m_hold bytes, so small feeds do
    // not each start a decode.
    if (m_pending.size() < m_hold + MAX_RECORD_SIZE)
        return;
    // A record that starts before this limit has at least MAX_RECORD_SIZE bytes from its start, so
    // it lies whole in the buffer. At most that many bytes stay behind for the next feed.
    const std::size_t next = decode_before(m_pending, m_pending.size() - MAX_RECORD_SIZE, *m_sink);
    m_pending.erase(0, next);
}

// Must be the last call. No more bytes will come, so the limit is the true end, and a record cut
// off there is skipped as damage.
JournalRecords JournalDecoder::finish() {
    (void)decode_before(m_pending, m_pending.size(), *m_sink);
    // Swapping with an empty string gives the storage back, which clearing it need not do.
    std::string().swap(m_pending);
    return std::move(m_records);
}

}  // namespace zul::core::encode::journal

namespace zul::core::encode {

namespace {

template <typename Record>
std::string encode_one(const Record& record) {
    std::string out;
    journal::append_record(out, record);
    return out;
}

}  // namespace

// The result holds two records when the evidence has a modified time, the second being the
// FolderTime with the same file index.
std::string encode_flip_evidence(const FlipEvidence& evidence) {
    return encode_one(evidence);
}

std::string encode_name_pair(const NamePair& pair) {
    return encode_one(pair);
}

std::string encode_folder_time(const FolderTime& time) {
    return encode_one(time);
}

}  // namespace zul::core::encode
