/*
 * Checks the journal that remembers, for each file identity, what a header looked like before it
 * was inverted, along with plain and encoded names and folder times. The tests follow one path:
 * evidence is captured from a file, appended to the journal, the header is flipped, and an index
 * loaded from the journal then says whether the bytes on disk are plain, flipped or neither.
 * Records are found by file identity and the latest one counts, so renames and repeated runs are
 * part of the tests. Several tests build the journal image by hand to put damage between good
 * records, and the last two mend a header whose inversion stopped part-way.
 */
#include "core/encode/flip_journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "core/fileops/flip.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

// Keeps the permission bits and drops the file type. A failed stat gives 0, which equals neither
// mode expected below, so a missing journal fails the comparison instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Calls of one kind made on the journal file itself (not on the folders a new journal is flushed into).
int journal_calls(const testing::FaultPlatform& platform, platform::FsOp op, const fs::path& journal) {
    // Counts over the whole life of the platform object, so a later expectation in the same test
    // includes the calls of the earlier appends.
    int count = 0;
    for (const auto& c : platform.calls())
        count += c.op == op && c.path == journal.native() ? 1 : 0;
    return count;
}

// googletest builds a new fixture for each test, so recorded calls and injected faults do not
// carry over. Members are built in the order declared: m_tmp must stay above m_journal, whose path
// is made from it.
class FlipJournalTest : public ::testing::Test {
  protected:
    testing::TempDir m_tmp;
    testing::FaultPlatform m_platform{platform::linux_platform()};
    // The two folders above the log are not made here; whatever writes the journal first has to
    // make them.
    fs::path m_journal = m_tmp / "data" / "journal" / "7.log";
};

TEST_F(FlipJournalTest, EvidenceTellsPlainFlippedAndNeitherForEveryLevelAndSize) {
    // n is the number of leading bytes to invert, with -1 for the whole file; size is the length
    // of the file.
    struct Case {
        std::int64_t n;
        std::size_t size;
    };
    // The sizes lie on both sides of the span: 5 bytes are fewer than the 8 to invert, 4095 and
    // 4097 miss 4096 by one each way, and 70000 reaches past 65536. With -1 the span follows the
    // file's own size.
    const Case cases[] = {{8, 5},         {8, 10000}, {4096, 4095}, {4096, 4097},
                          {65536, 70000}, {-1, 2},    {-1, 70000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " size=" + std::to_string(c.size));
        const std::string original = bytes_of(c.size, static_cast<std::uint32_t>(c.size));
        const auto file = m_tmp / "f.bin~~";
        write_all(file, original);

        // Taken before a lock's flip: the bytes on disk are the plain ones.
        auto before_lock = capture_flip_evidence(m_platform, file, c.n, false, "f.bin~~");
        // The false passed to the capture says the bytes on disk are plain. The same evidence is
        // then asked twice, before and after the flip, so the change of answer comes from the file
        // alone.
        ASSERT_TRUE(before_lock);
        EXPECT_EQ(classify_header(m_platform, file, *before_lock), HeaderEvidence::Plain);
        ASSERT_TRUE(fileops::flip_header(m_platform, file, c.n));
        EXPECT_EQ(classify_header(m_platform, file, *before_lock), HeaderEvidence::Flipped);

        // Taken before an unlock's flip: the bytes on disk are inverted, the digest is still of the plain.
        auto before_unlock = capture_flip_evidence(m_platform, file, c.n, true, "f.bin~~");
        ASSERT_TRUE(before_unlock);
        // Equal digests show that evidence means the same whichever direction the run was going:
        // the capture has to undo the inversion before it takes the digest.
        EXPECT_EQ(before_unlock->plain_digest, before_lock->plain_digest);
        EXPECT_EQ(classify_header(m_platform, file, *before_unlock), HeaderEvidence::Flipped);

        // A flip that stopped part-way (here: only the first byte back) matches neither.
        std::string partial = inverted(original, c.n);
        // An inverted byte never equals its original, so this file has one plain byte and the rest
        // inverted. That needs at least two bytes, which is why the smallest case has size 2: a
        // one-byte file would be wholly plain again.
        partial[0] = original[0];
        write_all(file, partial);
        EXPECT_EQ(classify_header(m_platform, file, *before_lock), HeaderEvidence::Neither);
        fs::remove(file);
        // A file that cannot be read is told apart from one whose bytes match neither form: no
        // file gives Unknown, wrong bytes give Neither.
        EXPECT_EQ(classify_header(m_platform, file, *before_lock), HeaderEvidence::Unknown);
    }
}

TEST_F(FlipJournalTest, WholeFileEvidenceNoticesAFileWhoseSizeChanged) {
    const auto file = m_tmp / "w~~";
    write_all(file, "abcdef");
    // With -1 the span is the six bytes present now. Seven bytes and five bytes must both fail to
    // match, so a longer file is not accepted for its unchanged first six.
    auto evidence = capture_flip_evidence(m_platform, file, -1, false, "w~~");
    ASSERT_TRUE(evidence);
    write_all(file, "abcdefg");
    EXPECT_EQ(classify_header(m_platform, file, *evidence), HeaderEvidence::Neither);
    write_all(file, "abcde");
    EXPECT_EQ(classify_header(m_platform, file, *evidence), HeaderEvidence::Neither);
}

TEST_F(FlipJournalTest, RecordsAreDurableKeyedByIdentityAndReadBackAfterRenames) {
    const auto a = m_tmp / "dir" / "a~~";
    const auto b = m_tmp / "dir" / "b~~";
    write_all(a, bytes_of(100, 1));
    write_all(b, bytes_of(100, 2));
    {
        // The journal object lives in this block alone, so everything read afterwards comes from
        // the file on disk and not from state the writer still holds.
        FlipJournal journal(m_platform, m_journal);
        auto ea = capture_flip_evidence(m_platform, a, 8, false, "a~~");
        auto eb = capture_flip_evidence(m_platform, b, 8, false, "b~~");
        // Both captures come before any flip, because the false given to them is true only while
        // the bytes are plain.
        ASSERT_TRUE(ea && eb);
        std::vector<FlipEvidence> batch{*ea, *eb};
        ASSERT_TRUE(journal.append(batch));
        // Each append is one write followed by one flush.
        EXPECT_GE(m_platform.call_count(platform::FsOp::Sync), 1);
        // Only a is flipped and b is left, so the two lookups below must give different answers
        // from records written in one append.
        ASSERT_TRUE(fileops::flip_header(m_platform, a, 8));
    }
    // The journal holds names of the user's files, so neither it nor the folder made for it may be
    // open to other users.
    EXPECT_EQ(mode_of(m_journal), 0600u);
    EXPECT_EQ(mode_of(m_journal.parent_path()), 0700u);

    // The folder above the files is renamed after the flips; the records still find them.
    fs::rename(m_tmp / "dir", m_tmp / "ENCODED");
    // The path passed in did not exist when the record was written. Renaming a parent folder
    // leaves the file's identity unchanged, and the lookup goes by that.
    EXPECT_EQ(read_flip_evidence(m_platform, m_journal, m_tmp / "ENCODED" / "a~~"), HeaderEvidence::Flipped);
    EXPECT_EQ(read_flip_evidence(m_platform, m_journal, m_tmp / "ENCODED" / "b~~"), HeaderEvidence::Plain);

    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 2u);
    auto ia = m_platform.file_index(m_tmp / "ENCODED" / "a~~");
    ASSERT_TRUE(ia);
    ASSERT_NE(index->find(*ia), nullptr);
    // The stored name is the one given at capture, without the folder, so the rename of the folder
    // does not make it stale.
    EXPECT_EQ(index->find(*ia)->dirty_name, "a~~");

    // A file the journal never saw, and a folder with no journal, are unknown.
    write_all(m_tmp / "c~~", "c");
    // This file exists but has no record; in the next check the file has a record but the journal
    // named does not exist. Both give Unknown and not an error.
    EXPECT_EQ(read_flip_evidence(m_platform, m_journal, m_tmp / "c~~"), HeaderEvidence::Unknown);
    EXPECT_EQ(read_flip_evidence(m_platform, m_tmp / "none.log", m_tmp / "ENCODED" / "a~~"),
              HeaderEvidence::Unknown);
}

TEST_F(FlipJournalTest, LatestRecordOfAFileWinsAndDamagedBytesAreSkipped) {
    const auto f = m_tmp / "f~~";
    const auto g = m_tmp / "g~~";
    write_all(f, bytes_of(64, 3));
    write_all(g, bytes_of(64, 4));
    auto old_f = capture_flip_evidence(m_platform, f, 8, false, "f~~");
    auto eg = capture_flip_evidence(m_platform, g, 8, false, "g~~");
    ASSERT_TRUE(old_f && eg);
    // From here the two records of f disagree about the same bytes: by old_f they are the flipped
    // form, by new_f they are the plain form. The answer Plain at the end therefore proves that
    // new_f was used.
    ASSERT_TRUE(fileops::flip_header(m_platform, f, 8));
    // A later run took the file as it is now (flipped) to be its plain form.
    auto new_f = capture_flip_evidence(m_platform, f, 8, false, "f~~");
    ASSERT_TRUE(new_f);

    // The torn half stands directly before new_f. A reader that stepped over the full length of
    // the torn record would swallow the start of new_f and answer for f from old_f. The whole
    // record of g after it shows that reading goes on.
    std::string image = encode_flip_evidence(*old_f);
    std::string torn = encode_flip_evidence(*eg);
    image += torn.substr(0, torn.size() / 2);  // an append cut short by a crash
    image += encode_flip_evidence(*new_f);
    image += encode_flip_evidence(*eg);
    image += "ZFE1";  // and a tail too short to be a record
    write_all(m_journal, image);

    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 2u);
    EXPECT_EQ(index->classify(m_platform, f), HeaderEvidence::Plain);
    EXPECT_EQ(index->classify(m_platform, g), HeaderEvidence::Plain);
}

TEST_F(FlipJournalTest, ManyIdentitiesEachKeepTheirLatestRecordWhateverTheOrderOfTheirIds) {
    // Identities written out of their order, each several times, the runs of one identity interleaved
    // with the others': every identity answers its last record, and an identity between two recorded
    // ones answers none.
    std::string image;
    // 7919 leaves 119 when divided by 300 and shares no factor with 300, so k * 7919 % 300 meets
    // each value from 0 to 299 once. The identities start 10, 248, 486, 124 and cover the even
    // numbers from 10 to 608. A new IDS must also share no factor with 7919, or some identities
    // would be missing.
    constexpr std::uint64_t IDS = 300;
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t k = 0; k < IDS; ++k) {
            const std::uint64_t id = 2 * ((k * 7919) % IDS) + 10;
            FlipEvidence evidence;
            evidence.file_index = id;
            // The round is part of the name, so a lookup that returned an earlier record would
            // show -0 or -1 instead of -2.
            evidence.dirty_name = "f" + std::to_string(id) + "-" + std::to_string(round) + "~~";
            evidence.span = 8;
            image += encode_flip_evidence(evidence);
            image += encode_name_pair(NamePair{id, "p" + std::to_string(id) + "-" + std::to_string(round),
                                               "e" + std::to_string(id)});
        }
    }
    write_all(m_journal, image);

    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    // 900 records of each kind were written; the counts are of identities, not of records.
    EXPECT_EQ(index->size(), IDS);
    EXPECT_EQ(index->name_count(), IDS);
    for (std::uint64_t k = 0; k < IDS; ++k) {
        const std::uint64_t id = 2 * k + 10;
        const FlipEvidence* evidence = index->find(id);
        const NamePair* pair = index->find_name(id);
        ASSERT_NE(evidence, nullptr) << id;
        ASSERT_NE(pair, nullptr) << id;
        EXPECT_EQ(evidence->dirty_name, "f" + std::to_string(id) + "-2~~");
        EXPECT_EQ(pair->plain_name, "p" + std::to_string(id) + "-2");
        // Identities are even, so id + 1 falls in the gap between two of them. A search that
        // returned the nearest entry instead of an exact match would fail here.
        EXPECT_EQ(index->find(id + 1), nullptr) << id + 1;
        EXPECT_EQ(index->find_name(id + 1), nullptr) << id + 1;
    }
    // Zero lies below the lowest identity, 10, and the next line asks for 610, just above the
    // highest, 608: both ends of the search are tried.
    EXPECT_EQ(index->find(0), nullptr);
    EXPECT_EQ(index->find(2 * IDS + 10), nullptr);
}

TEST_F(FlipJournalTest, ClearRemovesTheJournalAndALaterAppendStartsAfresh) {
    const auto f = m_tmp / "f~~";
    write_all(f, "hello");
    FlipJournal journal(m_platform, m_journal);
    auto e = capture_flip_evidence(m_platform, f, 4096, false, "f~~");
    ASSERT_TRUE(e);
    ASSERT_TRUE(journal.append(std::span(&*e, 1)));
    ASSERT_TRUE(journal.clear());
    EXPECT_FALSE(fs::exists(m_journal));
    EXPECT_TRUE(journal.clear());  // nothing to remove is no error
    // The same journal object is used after its file was removed. Had it gone on writing to the
    // removed file, the append could succeed and yet the load by path would find nothing.
    ASSERT_TRUE(journal.append(std::span(&*e, 1)));
    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 1u);
}

TEST_F(FlipJournalTest, AJournalThatIsThereIsFoundEvenEmptyAndCreatingOneKeepsWhatItHolds) {
    // A missing journal loads without error and differs from an empty one in found() alone: both
    // have no records, so a caller that must tell them apart cannot go by size().
    auto missing = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found());

    FlipJournal journal(m_platform, m_journal);
    ASSERT_TRUE(journal.create());
    auto empty = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->found());
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->name_count(), 0u);

    const auto f = m_tmp / "f~~";
    write_all(f, "hello");
    auto e = capture_flip_evidence(m_platform, f, 4096, false, "f~~");
    ASSERT_TRUE(e);
    ASSERT_TRUE(journal.append(std::span(&*e, 1)));
    // A second object on the same path stands for a later run. Its create() must open the existing
    // file without emptying it, or the record appended above would be lost.
    FlipJournal again(m_platform, m_journal);
    ASSERT_TRUE(again.create());
    auto kept = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->found());
    EXPECT_EQ(kept->size(), 1u);
}

TEST_F(FlipJournalTest, AFailedFlushIsReported) {
    const auto f = m_tmp / "f~~";
    write_all(f, "hello");
    FlipJournal journal(m_platform, m_journal);
    auto e = capture_flip_evidence(m_platform, f, 8, false, "f~~");
    ASSERT_TRUE(e);
    // The fault is set after the capture and bound to the journal's path, so it is the append's
    // own flush that fails. The caller must see that error, since a record that was not flushed
    // cannot be relied on after a crash.
    m_platform.fail(platform::FsOp::Sync, 1, EIO, 100, m_journal.string());
    auto appended = journal.append(std::span(&*e, 1));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, EIO);
}

TEST_F(FlipJournalTest, NamePairsAreDurableAndReadBackBesideTheEvidence) {
    const auto file = m_tmp / "dir" / "f~~";
    write_all(file, bytes_of(100, 5));
    auto e = capture_flip_evidence(m_platform, file, 8, false, "f~~");
    ASSERT_TRUE(e);
    const std::vector<NamePair> first{{11, "docs", encode_name("docs", PIN)},
                                      {12, "tiny", encode_name("tiny", PIN)}};
    // Each \xc3\xa9 is one accented e in UTF-8, so this pair carries bytes beyond ASCII. A hex
    // escape takes in every hex digit after it; here it ends because s and the closing quote are
    // not hex digits.
    const std::vector<NamePair> second{
        {13, "r\xc3\xa9sum\xc3\xa9", encode_name("r\xc3\xa9sum\xc3\xa9", PIN)}};
    {
        FlipJournal journal(m_platform, m_journal);
        // Nothing to record creates nothing.
        ASSERT_TRUE(journal.append_names({}));
        EXPECT_FALSE(fs::exists(m_journal));

        ASSERT_TRUE(journal.append_names(first));
        // Two pairs, yet one write and one flush: the batch goes out whole. The counts of 3
        // further down add one evidence append and one more names append to this one.
        EXPECT_EQ(journal_calls(m_platform, platform::FsOp::Write, m_journal), 1);
        EXPECT_EQ(journal_calls(m_platform, platform::FsOp::Sync, m_journal), 1);
        ASSERT_TRUE(journal.append(std::span(&*e, 1)));
        ASSERT_TRUE(journal.append_names(second));
        EXPECT_EQ(journal_calls(m_platform, platform::FsOp::Write, m_journal), 3);
        EXPECT_EQ(journal_calls(m_platform, platform::FsOp::Sync, m_journal), 3);
    }

    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->name_count(), 3u);
    EXPECT_EQ(index->size(), 1u);
    for (const auto& pair : {first[0], first[1], second[0]}) {
        ASSERT_NE(index->find_name(pair.file_index), nullptr) << pair.plain_name;
        EXPECT_EQ(*index->find_name(pair.file_index), pair);
    }
    EXPECT_EQ(index->find_name(14), nullptr);
    // The name records do not disturb the evidence read beside them.
    EXPECT_EQ(index->classify(m_platform, file), HeaderEvidence::Plain);
}

TEST_F(FlipJournalTest, LatestNameOfAnIdentityWinsAndDamagedRecordsBetweenGoodOnesAreSkipped) {
    const NamePair old_a{1, "docs", encode_name("docs", PIN)};
    const NamePair victim{2, "tiny", encode_name("tiny", PIN)};
    const NamePair new_a{1, "memo", encode_name("memo", PIN)};
    const NamePair c{3, "notes", encode_name("notes", PIN)};
    FlipEvidence evidence;
    // The same identity as victim. Losing the name record of identity 2 must not take its flip
    // record along, and finding the flip record must not make up a name.
    evidence.file_index = 2;
    evidence.dirty_name = "g~~";
    evidence.span = 8;

    struct Case {
        const char* what;
        // Takes the bytes of a good record and returns what is put in the journal in its place.
        std::function<std::string(std::string)> damage;
    };
    const std::vector<Case> cases{
        {"cut short", [](std::string r) { return r.substr(0, r.size() / 2); }},
        {"one byte of a name changed",
         [](std::string r) {
             // The record keeps its length and its start, so nothing but a check of its contents
             // can show that it is damaged.
             r[r.size() - 6] ^= 0x20;
             return r;
         }},
        {"a length claiming the following records",
         [](std::string r) {
             // A reader that trusted this length would skip the good records behind it, starting
             // with the evidence record that is checked at the end.
             r[13] = '\x40';
             return r;
         }},
        {"zero-filled", [](std::string r) { return std::string(r.size(), '\0'); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Identity 1 is recorded on both sides of the damage. If reading stopped at the damage,
        // old_a would be the answer for it and identity 3 would have none.
        std::string image = encode_name_pair(old_a);
        image += k.damage(encode_name_pair(victim));
        image += encode_flip_evidence(evidence);
        image += encode_name_pair(new_a);
        image += encode_name_pair(c);
        image += "ZNP1";  // a tail too short to be a record
        write_all(m_journal, image);

        auto index = FlipEvidenceIndex::load(m_platform, m_journal);
        ASSERT_TRUE(index);
        // Two identities, 1 and 3: the two records of identity 1 count once and the damaged one
        // not at all.
        EXPECT_EQ(index->name_count(), 2u);
        ASSERT_NE(index->find_name(1), nullptr);
        EXPECT_EQ(*index->find_name(1), new_a);
        EXPECT_EQ(index->find_name(2), nullptr);
        ASSERT_NE(index->find_name(3), nullptr);
        EXPECT_EQ(*index->find_name(3), c);
        // The evidence record of the same identity right after the damage is still read.
        ASSERT_NE(index->find(2), nullptr);
        EXPECT_EQ(*index->find(2), evidence);
    }
}

// Folder times are records of their own kind, read beside the others: the latest of an identity wins, a
// damaged one costs only itself, and a journal without any (written before they were kept) reads as before.
// A record of a kind a reader does not know is stepped over the same way, so an older reader still reads
// every record it knows from a journal that holds times.
TEST_F(FlipJournalTest, FolderTimesAreReadBackBesideTheOtherRecords) {
    // The second number is nanoseconds; a_new uses the largest value that fits in a second. The
    // seconds of b are one day before the epoch (24 * 3600 = 86,400), so a reader that took them
    // as unsigned would give back a different time.
    const FolderTime a_old{1, {1'000'000'000, 5}};
    const FolderTime a_new{1, {1'200'000'000, 999'999'999}};
    const FolderTime b{2, {-86'400, 1}};  // before the epoch
    const FolderTime victim{3, {1'300'000'000, 7}};
    const NamePair name{4, "docs", encode_name("docs", PIN)};
    {
        FlipJournal journal(m_platform, m_journal);
        ASSERT_TRUE(journal.append_times({}));
        EXPECT_FALSE(fs::exists(m_journal));
        const std::vector<FolderTime> first{a_old, b};
        ASSERT_TRUE(journal.append_times(first));
        EXPECT_EQ(journal_calls(m_platform, platform::FsOp::Sync, m_journal), 1);
        ASSERT_TRUE(journal.append_names(std::span(&name, 1)));
        // Written after a record of another kind, so the latest time of identity 1 is not next to
        // its older one.
        ASSERT_TRUE(journal.append_times(std::span(&a_new, 1)));
    }
    auto index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    // Three times were appended for two identities.
    EXPECT_EQ(index->time_count(), 2u);
    ASSERT_NE(index->find_time(1), nullptr);
    EXPECT_EQ(*index->find_time(1), a_new);
    ASSERT_NE(index->find_time(2), nullptr);
    EXPECT_EQ(*index->find_time(2), b);
    // Identity 4 has a name record but no time: each kind is looked up on its own.
    EXPECT_EQ(index->find_time(4), nullptr);
    EXPECT_EQ(index->name_count(), 1u);

    std::string damaged = encode_folder_time(victim);
    damaged[damaged.size() - 7] ^= 0x01;
    // A tag that is none of the kinds used here, followed by filler bytes. The reader cannot know
    // how long such a record is and has to find the next one it knows.
    std::string unknown_kind = "ZQQ9" + std::string(21, '\x5a');
    // Good records stand before the damage, between it and the unknown kind, and after both, so
    // each of the lookups below fails if reading stops at either place.
    write_all(m_journal, encode_name_pair(name) + damaged + encode_folder_time(b) + unknown_kind +
                             encode_flip_evidence(FlipEvidence{5, "x~~", 8, false, {}}));
    index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->find_time(3), nullptr);
    ASSERT_NE(index->find_time(2), nullptr);
    EXPECT_EQ(*index->find_time(2), b);
    EXPECT_NE(index->find_name(4), nullptr);
    EXPECT_NE(index->find(5), nullptr);

    write_all(m_journal, encode_name_pair(name));
    index = FlipEvidenceIndex::load(m_platform, m_journal);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->time_count(), 0u);
    EXPECT_EQ(index->name_count(), 1u);
}

TEST_F(FlipJournalTest, AJournalOfManyRecordsIsReadAroundOneDamagedRecordWhereverItLies) {
    // Long journals are checked in parts on the pool: damage at a part's edge or inside one must cost
    // exactly the damaged record.
    constexpr std::size_t COUNT = 3000;
    // Encoded once and used for all ten images, five positions with two sorts of damage each.
    std::vector<std::string> records;
    for (std::size_t i = 0; i < COUNT; ++i) {
        const std::string plain = "file_" + std::to_string(i) + ".bin";
        records.push_back(encode_name_pair(NamePair{i + 1, plain, encode_name(plain, PIN)}));
    }
    // The first and the last record, 1023 and 1024 on either side of a multiple of 1,024, and
    // 2047, the last one before the next multiple. If the size of the parts changes, these
    // positions have to move with it.
    for (const std::size_t damaged :
         {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{2047}, COUNT - 1}) {
        for (const bool cut : {true, false}) {
            SCOPED_TRACE(fmt::format("record {} {}", damaged, cut ? "cut short" : "with a changed byte"));
            std::string image;
            for (std::size_t i = 0; i < COUNT; ++i) {
                // A copy, so that the damage does not stay in the shared records for the next
                // image.
                std::string r = records[i];
                if (i == damaged) {
                    if (cut)
                        r.resize(r.size() / 2);
                    else
                        r[r.size() - 6] ^= 0x20;
                }
                image += r;
            }
            write_all(m_journal, image);
            auto index = FlipEvidenceIndex::load(m_platform, m_journal);
            ASSERT_TRUE(index);
            EXPECT_EQ(index->name_count(), COUNT - 1);
            // Record i holds identity i + 1. Each of the 3,000 is looked up, since the count alone
            // would not tell whether the right one was lost.
            for (std::size_t i = 0; i < COUNT; ++i)
                ASSERT_EQ(index->find_name(i + 1) != nullptr, i != damaged) << i;
        }
    }
}

TEST_F(FlipJournalTest, RecordedPlainNameAnswersOnlyUnderTheRecordedEncodedName) {
    const std::string docs = encode_name("docs", PIN);
    const std::string tiny = encode_name("tiny", PIN);
    const auto top = m_tmp / "top";
    const auto dir = top / docs;
    const auto file = dir / tiny;
    write_all(file, "t");
    // Real identities are needed here, because the lookup compares the entry on disk with the
    // record; invented numbers would match nothing.
    auto dir_index = m_platform.file_index(dir);
    auto file_index = m_platform.file_index(file);
    ASSERT_TRUE(dir_index && file_index);

    // With no records at all nothing is answered.
    EXPECT_EQ(FlipEvidenceIndex{}.recorded_plain_name(m_platform, dir), std::nullopt);

    FlipJournal journal(m_platform, m_journal);
    const std::vector<NamePair> pairs{{*dir_index, "docs", docs}, {*file_index, "tiny", tiny}};
    ASSERT_TRUE(journal.append_names(pairs));
    // ASSERT macros return without a value and so cannot be used in a lambda that returns the
    // index. The exception makes the test fail instead.
    auto load = [&] {
        auto index = FlipEvidenceIndex::load(m_platform, m_journal);
        if (!index)
            throw std::runtime_error("load");
        return std::move(*index);
    };
    // Holds the records as they were at this load. The renames that follow need no new load, as
    // they change the disk and not the journal; the append at the end does.
    auto index = load();
    EXPECT_EQ(index.recorded_plain_name(m_platform, dir), "docs");
    EXPECT_EQ(index.recorded_plain_name(m_platform, file), "tiny");

    // The folder above them is renamed: the records follow their identities there.
    const auto moved = m_tmp / "moved";
    fs::rename(top, moved);
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs), "docs");
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs / tiny), "tiny");
    EXPECT_EQ(index.recorded_plain_name(m_platform, file), std::nullopt);  // nothing is there any more

    // The file under its plain name, or under any name but the recorded one, is not named by the record.
    fs::rename(moved / docs / tiny, moved / docs / "tiny");
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs / "tiny"), std::nullopt);
    fs::rename(moved / docs / "tiny", moved / docs / encode_name("memo", PIN));
    // A properly encoded name is not enough: the identity matches, but the name on disk is not the
    // one recorded with it.
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs / encode_name("memo", PIN)), std::nullopt);

    // Another entry under the recorded encoded name is not the recorded one.
    write_all(moved / docs / tiny, "someone else's");
    // The recorded file still exists under the encoded form of "memo", so its identity cannot have
    // passed to the new file. The name matches here and the identity does not, the reverse of the
    // checks before.
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs / tiny), std::nullopt);

    // The latest record of an identity decides.
    const NamePair renamed{*dir_index, "docs", encode_name("docs", "9999")};
    // The new record gives an encoded name made with another PIN, while the folder keeps its old
    // one on disk. Falling back to the older record would still answer "docs".
    ASSERT_TRUE(journal.append_names(std::span(&renamed, 1)));
    index = load();
    EXPECT_EQ(index.recorded_plain_name(m_platform, moved / docs), std::nullopt);
}

TEST_F(FlipJournalTest, AFlipCutShortAtAPageBoundaryIsMendedOnlyWhenTheDigestProvesIt) {
    const std::string plain = bytes_of(3 * 4096 + 100, 21);  // the header: 3 pages and a bit
    const std::string tail = bytes_of(500, 22);              // bytes beyond the span, never touched
    // The span ends where the header ends, at 12,388 bytes, so the 500 bytes of tail lie outside
    // it.
    const std::int64_t n = static_cast<std::int64_t>(plain.size());
    // Inverts from up to but not including to, on a fresh copy of the plain header.
    auto inverted_range = [&](std::size_t from, std::size_t to) {
        std::string s = plain;
        for (std::size_t i = from; i < to; ++i)
            s[i] = static_cast<char>(~static_cast<unsigned char>(s[i]));
        return s;
    };
    struct Case {
        const char* what;
        std::string header;
        bool mended;
    };
    std::string changed = plain;
    // One bit in the second page. No choice of page boundary turns these bytes back into the plain
    // ones, so the digest cannot match.
    changed[5000] ^= 0x1;
    // Both directions work from the front. A lock that stopped leaves inverted bytes and then
    // plain ones; an unlock that stopped leaves plain bytes and then inverted ones. After three
    // pages of an unlock only the last 100 bytes, 12,288 to 12,387, are still inverted. A header
    // that is wholly plain or wholly inverted was not cut, so there is nothing to mend.
    const Case cases[] = {
        {"a lock cut after one page", inverted_range(0, 4096), true},
        {"a lock cut after two pages", inverted_range(0, 8192), true},
        {"an unlock cut after one page", inverted_range(4096, plain.size()), true},
        {"an unlock cut after three pages", inverted_range(3 * 4096, plain.size()), true},
        {"not at a page boundary", inverted_range(0, 5000), false},
        {"changed by someone", changed, false},
        {"plain", plain, false},
        {"inverted", inverted_range(0, plain.size()), false},
    };
    const auto file = m_tmp / "f~~";
    write_all(file, plain + tail);
    auto evidence = capture_flip_evidence(m_platform, file, n, false, "f~~");
    ASSERT_TRUE(evidence);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewrites the file in place of the last case. It has to remain the same file, because the
        // evidence was taken once, before the loop, and mending is refused in any other.
        write_all(file, c.header + tail);
        auto mended = mend_cut_flip(m_platform, file, *evidence);
        ASSERT_TRUE(mended) << mended.error().to_string();
        EXPECT_EQ(*mended, c.mended);
        // Mending leads to the plain form whichever direction was cut. Where it answers false the
        // bytes must be exactly those written above, and the tail is the same in both outcomes.
        EXPECT_EQ(read_all(file), (c.mended ? plain : c.header) + tail);
    }

    // A span too large to search is left for the user.
    const std::string big = bytes_of(static_cast<std::size_t>(MAX_MENDED_CUT_SPAN) + 4096, 23);
    // One page more than the limit, with -1 so that the span is the whole file. The cut made
    // below, after the first page, is of the kind that is mended in a small header, so the size is
    // the one reason to refuse.
    write_all(file, big);
    auto big_evidence = capture_flip_evidence(m_platform, file, -1, false, "f~~");
    ASSERT_TRUE(big_evidence);
    std::string cut = big;
    for (std::size_t i = 0; i < 4096; ++i)
        cut[i] = static_cast<char>(~static_cast<unsigned char>(cut[i]));
    write_all(file, cut);
    auto mended = mend_cut_flip(m_platform, file, *big_evidence);
    ASSERT_TRUE(mended);
    // Too large is an answer of false and not an error, and the file is left as it was found.
    EXPECT_FALSE(*mended);
    EXPECT_EQ(read_all(file), cut);
}

TEST_F(FlipJournalTest, AFlipCutShortIsMendedOnlyInTheFileItsEvidenceWasTakenOf) {
    const std::string plain = bytes_of(3 * 4096 + 100, 31);
    std::string cut = plain;  // a lock cut after one page
    for (std::size_t i = 0; i < 4096; ++i)
        cut[i] = static_cast<char>(~static_cast<unsigned char>(cut[i]));
    const auto file = m_tmp / "f~~";
    const auto away = m_tmp / "away";
    write_all(file, plain);
    auto evidence =
        capture_flip_evidence(m_platform, file, static_cast<std::int64_t>(plain.size()), false, "f~~");
    ASSERT_TRUE(evidence);
    write_all(file, cut);
    // Another program moves the file away and puts a copy of it, another file, at its name.
    fs::rename(file, away);
    // The copy has the same bytes as the original, so the digest would allow the mending. Identity
    // is all that tells the two apart.
    write_all(file, cut);

    auto mended = mend_cut_flip(m_platform, file, *evidence);
    // An error and not false: a replaced file is reported to the caller, unlike a header that
    // cannot be mended. Neither the copy nor the file moved away may be written to.
    ASSERT_FALSE(mended);
    EXPECT_EQ(mended.error().to_string(), FILE_REPLACED_BEFORE_RESTORE);
    EXPECT_EQ(read_all(file), cut);
    EXPECT_EQ(read_all(away), cut);
}

}  // namespace
}  // namespace zul::core::encode::test
