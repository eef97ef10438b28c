#pragma once
// The byte layout of a folder's journal, and the one encoder and one decoder of each record kind.
//
// A journal is a sequence of records with nothing between them, appended and never rewritten:
//
//   journal := record*
//   record  := magic[4] flags[1] fields check[4]
//   check   := the first 4 bytes of SHA-256(magic .. the last byte of fields)
//
// Integers are little-endian; a name is its raw bytes, at most MAX_NAME of them (a longer one is cut
// there when it is written).  The three kinds, field by field after the flags:
//
//   "ZFE1" flip evidence   flags: 0x1 the span is the whole file
//                          file index u64 | span u64 | SHA-256 of the span's plain bytes [32] |
//                          name length u16 | the dirty "~~" name
//   "ZNP1" name pair       flags: none yet (0)
//                          file index u64 | plain length u16 | encoded length u16 | plain name |
//                          encoded name (empty: the entry is left plain on purpose)
//   "ZDT1" folder time     flags: 0x2 the folder is gone (a relock did not find it)
//                          folder index u64 | seconds i64 | nanoseconds u32
//
// A file's modification time taken with its evidence is written as a folder time record right after the
// evidence record (encode_flip_evidence), in the same append.  A folder time marked gone keeps the time it
// replaces; a reader that knows no such mark takes the folder for one still to be found, the safe side.
//
// Reading (decode_journal) takes the records in order.  Where the bytes start no whole record of a known
// kind, or a record's check does not match (a torn or zero-filled tail after a crash, or a kind written by
// a newer program), the reader steps over one byte and tries again, so damage costs only the records it
// touches and an older reader still reads every record it knows.  Each kind is a magic of its own for
// that reason: a new kind needs no version, only a new magic.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/sha256.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

using codec::Sha256Digest;

// One evidence record: which file, under which dirty name, and the digest of its plain header.
struct FlipEvidence {
    std::uint64_t file_index = 0;  // identity of the file (stable across renames)
    std::string dirty_name;        // the file's name inside the window ("...~~"), raw bytes
    std::uint64_t span = 0;        // bytes the digest covers: the flip length, or the whole file
    bool whole_file = false;       // the flip covers the whole file, so its size must still be `span`
    Sha256Digest plain_digest{};   // SHA-256 of the plain (not inverted) bytes of that span
    // The file's modification time before its header is written, which a run killed inside the write
    // leaves changed: it is recorded as a time record of its own beside the evidence (encode_flip_evidence)
    // and read back through FlipEvidenceIndex::find_time, so it takes no part in the comparison.
    std::optional<platform::FileTime> modified;

    bool operator==(const FlipEvidence& other) const {
        return file_index == other.file_index && dirty_name == other.dirty_name && span == other.span &&
               whole_file == other.whole_file && plain_digest == other.plain_digest;
    }
};

// A name an engine is about to give a file or directory, recorded before the rename is made.  An encoded
// name of a short plain name is too short to be told from a plain one by its shape, so after a crash the
// record is what says that the entry carries an encoded name, and which plain name it stands for.
struct NamePair {
    std::uint64_t file_index = 0;  // identity of the entry (stable across renames)
    std::string plain_name;        // raw bytes
    std::string encoded_name;      // raw bytes

    bool operator==(const NamePair&) const = default;
};

// The modification time a folder had before a lock first changed its entries, recorded before that change
// (and kept however often the folder is locked again while it stays locked): once the unlock has given the
// folder's entries their plain names back, it gives the folder this time back too.
struct FolderTime {
    std::uint64_t file_index = 0;  // identity of the folder (stable across renames)
    platform::FileTime modified;
    // A relock of the folder still locked part-way found it nowhere in the tree: the user removed it or
    // put it elsewhere, and its files are no longer the unlock's to find.  A later record of the same
    // identity without the mark (a relock met it again) takes it back.
    bool gone = false;

    bool operator==(const FolderTime&) const = default;
};

namespace journal {

inline constexpr std::size_t MAGIC_SIZE = 4;
inline constexpr std::size_t CHECK_SIZE = 4;
inline constexpr std::size_t MAX_NAME = 0xffff;
inline constexpr std::uint8_t FLAG_WHOLE_FILE = 0x1;
inline constexpr std::uint8_t FLAG_FOLDER_GONE = 0x2;
// The bytes of a whole folder time record, check included: the one kind of a fixed size.
inline constexpr std::size_t FOLDER_TIME_RECORD_SIZE = MAGIC_SIZE + 1 + 8 + 8 + 4 + CHECK_SIZE;

// A cursor over bytes, read in order: little-endian integers and byte strings.  A read past the end
// answers zeros (an empty string) and leaves the cursor failed.
class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes) : m_bytes(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    std::uint64_t u64() { return little_endian(8); }
    std::string_view bytes(std::size_t count);

    bool ok() const { return !m_failed; }
    std::size_t position() const { return m_pos; }
    std::size_t left() const { return m_bytes.size() - m_pos; }

  private:
    std::uint64_t little_endian(std::size_t width);

    std::string_view m_bytes;
    std::size_t m_pos = 0;
    bool m_failed = false;
};

// Appends little-endian integers and byte strings to `out`.
class ByteWriter {
  public:
    explicit ByteWriter(std::string& out) : m_out(out) {}

    void u8(std::uint8_t v) { little_endian(v, 1); }
    void u16(std::uint16_t v) { little_endian(v, 2); }
    void u32(std::uint32_t v) { little_endian(v, 4); }
    void u64(std::uint64_t v) { little_endian(v, 8); }
    void bytes(std::string_view b) { m_out.append(b); }

  private:
    void little_endian(std::uint64_t v, std::size_t width);

    std::string& m_out;
};

enum class RecordKind : std::uint8_t { FlipEvidence, NamePair, FolderTime };

// Where a record lies: its kind and the bytes from its magic to its check (the check not counted).
struct RecordExtent {
    RecordKind kind;
    std::size_t body = 0;
};

// One record of each kind, for decode_record to fill.
struct DecodedRecord {
    FlipEvidence evidence;
    NamePair names;
    FolderTime time;
};

// Appends the record image of `record` (its check included) to `out`; for evidence with a modification
// time, the folder time record after it.
void append_record(std::string& out, const FlipEvidence& record);
void append_record(std::string& out, const NamePair& record);
void append_record(std::string& out, const FolderTime& record);

// Decodes the record at the start of `bytes` into the member of `into` of its kind (the others are left
// as they are): its extent, or nothing when the bytes there are no whole record of a known kind.  The
// check is not compared (record_checks_out does that).
std::optional<RecordExtent> decode_record(std::string_view bytes, DecodedRecord& into);

// True when the check that follows the `body` bytes at the start of `record` matches them.
bool record_checks_out(std::string_view record, std::size_t body);

// Where a reader hands the records that check out, in the journal's order.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // About this many more records of each kind follow.
    virtual void expect(std::size_t evidence, std::size_t names, std::size_t times) = 0;
    virtual void take(FlipEvidence&& record) = 0;
    virtual void take(NamePair&& record) = 0;
    virtual void take(const FolderTime& record) = 0;

  protected:
    // Makes room in `list` for `more` records, grown as a vector grows, so that a journal read in pieces
    // copies its records a few times only.
    template <typename List>
    static void make_room(List& list, std::size_t more) {
        if (list.size() + more > list.capacity())
            list.reserve(std::max(list.size() + more, 2 * list.capacity()));
    }
};

// Every record of a journal's bytes that checks out, of each kind in the journal's order; damaged bytes
// are stepped over as the layout above says.  Long journals have their checks made on the engines' pool.
struct JournalRecords {
    std::vector<FlipEvidence> evidence;
    std::vector<NamePair> names;
    std::vector<FolderTime> times;
};
JournalRecords decode_journal(std::string_view image);

// The most bytes one record can take: a name pair with both names at MAX_NAME.
inline constexpr std::size_t MAX_RECORD_SIZE = MAGIC_SIZE + 1 + 8 + 2 + 2 + 2 * MAX_NAME + CHECK_SIZE;

// Reads a journal handed over in pieces exactly as decode_journal reads it whole, holding only the bytes
// not decoded yet: a record is decoded once at least MAX_RECORD_SIZE bytes follow its start (or the
// journal has ended), so no record is cut and damage is stepped over just as in the whole image.
class JournalDecoder {
  public:
    // `hold`: bytes gathered beyond MAX_RECORD_SIZE before they are decoded (small only in tests).
    explicit JournalDecoder(std::size_t hold = std::size_t{1} << 20);
    // Hands the records to `sink` as they are decoded, instead of gathering them for finish().
    explicit JournalDecoder(RecordSink& sink, std::size_t hold = std::size_t{1} << 20);
    JournalDecoder(const JournalDecoder&) = delete;
    JournalDecoder& operator=(const JournalDecoder&) = delete;
    ~JournalDecoder();

    // The next bytes of the journal.
    void feed(std::string_view bytes);
    // The journal ends here: the records of all the bytes fed (none when they went to a sink).
    JournalRecords finish();

  private:
    std::size_t m_hold;
    std::string m_pending;
    JournalRecords m_records;
    std::unique_ptr<RecordSink> m_gather;  // into m_records, without a sink of the caller's
    RecordSink* m_sink;
};

}  // namespace journal

// The byte image of one record as the journal stores it (exposed for tests of the reader).
std::string encode_flip_evidence(const FlipEvidence& evidence);
std::string encode_name_pair(const NamePair& pair);
std::string encode_folder_time(const FolderTime& time);

}  // namespace zul::core::encode
