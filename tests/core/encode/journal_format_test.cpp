#include "core/encode/journal_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zul::core::encode::journal {
namespace {

std::string le(std::uint64_t v, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

std::string with_check(std::string body) {
    const Sha256Digest check = codec::sha256(body);
    body.append(reinterpret_cast<const char*>(check.data()), CHECK_SIZE);
    return body;
}

Sha256Digest digest_of(char c) {
    Sha256Digest d{};
    d.fill(static_cast<std::uint8_t>(c));
    return d;
}

// The records a journal already on a user's disk holds: each kind byte for byte as the layout in
// journal_format.hpp gives it, written by hand here so that a change of the encoder cannot pass unseen.
TEST(JournalFormat, EveryRecordKindHasTheDocumentedBytes) {
    FlipEvidence evidence;
    evidence.file_index = 0x0102030405060708;
    evidence.dirty_name = "a~~";
    evidence.span = 4096;
    evidence.whole_file = true;
    evidence.plain_digest = digest_of('\x5a');
    const std::string evidence_bytes =
        with_check("ZFE1" + std::string(1, '\x01') + le(evidence.file_index, 8) + le(4096, 8) +
                   std::string(32, '\x5a') + le(3, 2) + "a~~");

    const NamePair pair{42, "docs", "ZG9jcw"};
    const std::string pair_bytes =
        with_check("ZNP1" + std::string(1, '\0') + le(42, 8) + le(4, 2) + le(6, 2) + "docs" + "ZG9jcw");
    const NamePair left_plain{43, "notes", ""};
    const std::string left_plain_bytes =
        with_check("ZNP1" + std::string(1, '\0') + le(43, 8) + le(5, 2) + le(0, 2) + "notes");

    const FolderTime time{7, {-86'400, 999'999'999}};
    const std::string time_bytes =
        with_check("ZDT1" + std::string(1, '\0') + le(7, 8) + le(static_cast<std::uint64_t>(-86'400), 8) +
                   le(999'999'999, 4));
    ASSERT_EQ(time_bytes.size(), FOLDER_TIME_RECORD_SIZE);
    const FolderTime gone{9, {5, 6}, true};
    const std::string gone_bytes =
        with_check("ZDT1" + std::string(1, '\x02') + le(9, 8) + le(5, 8) + le(6, 4));

    EXPECT_EQ(encode_flip_evidence(evidence), evidence_bytes);
    EXPECT_EQ(encode_name_pair(pair), pair_bytes);
    EXPECT_EQ(encode_name_pair(left_plain), left_plain_bytes);
    EXPECT_EQ(encode_folder_time(time), time_bytes);
    EXPECT_EQ(encode_folder_time(gone), gone_bytes);
    // Evidence taken with the file's time carries a time record after it, in the same image.
    FlipEvidence timed = evidence;
    timed.modified = time.modified;
    EXPECT_EQ(encode_flip_evidence(timed),
              evidence_bytes + encode_folder_time(FolderTime{evidence.file_index, time.modified}));

    const JournalRecords read =
        decode_journal(evidence_bytes + pair_bytes + time_bytes + left_plain_bytes + gone_bytes);
    EXPECT_EQ(read.evidence, std::vector{evidence});
    EXPECT_EQ(read.names, (std::vector{pair, left_plain}));
    EXPECT_EQ(read.times, (std::vector{time, gone}));
}

// A name longer than a record can say is cut at MAX_NAME, and the record stays whole and readable.
TEST(JournalFormat, ANameLongerThanTheLengthFieldIsCutThere) {
    const std::string long_name(MAX_NAME + 10, 'n');
    const NamePair pair{1, long_name, long_name + "x"};
    FlipEvidence evidence;
    evidence.file_index = 2;
    evidence.dirty_name = long_name;
    const JournalRecords read = decode_journal(encode_name_pair(pair) + encode_flip_evidence(evidence));
    ASSERT_EQ(read.names.size(), 1u);
    EXPECT_EQ(read.names[0].plain_name, long_name.substr(0, MAX_NAME));
    EXPECT_EQ(read.names[0].encoded_name, long_name.substr(0, MAX_NAME));
    ASSERT_EQ(read.evidence.size(), 1u);
    EXPECT_EQ(read.evidence[0].dirty_name, long_name.substr(0, MAX_NAME));
}

// Every prefix of a record short of its check is no record, whatever its kind; the whole one is, and its
// extent ends where the check begins.
TEST(JournalFormat, ARecordCutShortAnywhereIsNoRecord) {
    FlipEvidence evidence;
    evidence.file_index = 9;
    evidence.dirty_name = "report.pdf~~";
    const std::vector<std::pair<RecordKind, std::string>> cases{
        {RecordKind::FlipEvidence, encode_flip_evidence(evidence)},
        {RecordKind::NamePair, encode_name_pair(NamePair{3, "docs", "ZG9jcw"})},
        {RecordKind::FolderTime, encode_folder_time(FolderTime{4, {5, 6}})},
    };
    for (const auto& [kind, image] : cases) {
        SCOPED_TRACE(image.substr(0, MAGIC_SIZE));
        DecodedRecord into;
        for (std::size_t cut = 0; cut < image.size(); ++cut)
            ASSERT_FALSE(decode_record(std::string_view(image).substr(0, cut), into)) << cut;
        const auto extent = decode_record(image, into);
        ASSERT_TRUE(extent);
        EXPECT_EQ(extent->kind, kind);
        EXPECT_EQ(extent->body + CHECK_SIZE, image.size());
        EXPECT_TRUE(record_checks_out(image, extent->body));
        std::string changed = image;
        changed[MAGIC_SIZE + 1] ^= 0x01;
        EXPECT_FALSE(record_checks_out(changed, extent->body));
    }
    DecodedRecord into;
    EXPECT_FALSE(decode_record("ZQQ9" + std::string(40, '\0'), into));
}

TEST(JournalFormat, TheCursorReadsInOrderAndFailsPastTheEnd) {
    ByteReader in(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08\x09xy", 11));
    EXPECT_EQ(in.u8(), 0x01);
    EXPECT_EQ(in.u16(), 0x0302);
    EXPECT_EQ(in.u32(), 0x07060504u);
    EXPECT_EQ(in.position(), 7u);
    EXPECT_EQ(in.u64(), 0u);  // four bytes left: past the end
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(in.bytes(1), "");  // and stays failed
    EXPECT_EQ(in.position(), 7u);

    ByteReader names(std::string_view("ab\xff\xff", 4));
    EXPECT_EQ(names.bytes(2), "ab");
    EXPECT_EQ(names.u16(), 0xffff);
    EXPECT_TRUE(names.ok());
    EXPECT_EQ(names.left(), 0u);

    std::string out;
    ByteWriter w(out);
    w.u8(1);
    w.u16(0x0302);
    w.u32(0x07060504);
    w.u64(0x0f0e0d0c0b0a0908);
    w.bytes("xy");
    std::string expected;
    for (char c = 1; c <= 15; ++c)
        expected.push_back(c);
    EXPECT_EQ(out, expected + "xy");
}

}  // namespace
// A journal read in pieces gives exactly the records of the whole image: records cut by a piece's end,
// a record as long as a record can be, torn records and bytes of no record between them, whatever the
// pieces' sizes and however few bytes the decoder gathers before it decodes.
TEST(JournalFormat, AJournalReadInPiecesGivesTheRecordsOfTheWholeImage) {
    std::string image;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        FlipEvidence evidence;
        evidence.file_index = i;
        evidence.dirty_name = "file-" + std::to_string(i) + ".bin~~";
        evidence.span = 4096;
        evidence.plain_digest = digest_of(static_cast<char>(i));
        if (i % 3 == 0)
            evidence.modified = platform::FileTime{static_cast<std::int64_t>(i), 7};
        image += encode_flip_evidence(evidence);
        image += encode_name_pair(NamePair{i, "file-" + std::to_string(i), "ZmlsZQ" + std::to_string(i)});
        if (i == 1000) {
            // The longest record there is, then a torn one and bytes of no record.
            image += encode_name_pair(NamePair{i, std::string(MAX_NAME, 'p'), std::string(MAX_NAME, 'e')});
            image += encode_flip_evidence(evidence).substr(0, 30);
            image += "garbage ZNP1 ZFE1";
        }
        if (i == 2000) {
            std::string damaged = encode_name_pair(NamePair{i, "damaged", "ZGFtYWdlZA"});
            damaged[MAGIC_SIZE + 3] ^= 0x40;
            image += damaged;
        }
    }
    ASSERT_GT(image.size(), 3 * MAX_RECORD_SIZE);
    const JournalRecords whole = decode_journal(image);
    ASSERT_EQ(whole.names.size(), 3001u);

    struct Case {
        std::size_t piece;
        std::size_t hold;
    };
    for (const Case c : {Case{1, 65536}, Case{4096, 0}, Case{4093, 1}, Case{65536, 1000}, Case{1 << 20, 0},
                         Case{image.size(), std::size_t{1} << 20}}) {
        SCOPED_TRACE("piece " + std::to_string(c.piece) + " hold " + std::to_string(c.hold));
        JournalDecoder decoder(c.hold);
        for (std::size_t at = 0; at < image.size(); at += c.piece)
            decoder.feed(std::string_view(image).substr(at, c.piece));
        const JournalRecords pieces = decoder.finish();
        EXPECT_EQ(pieces.evidence, whole.evidence);
        EXPECT_EQ(pieces.names, whole.names);
        EXPECT_EQ(pieces.times, whole.times);
    }
}

}  // namespace zul::core::encode::journal
