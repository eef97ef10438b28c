/*
 * Scans real folders on disk and checks which findings come back, in what order and with what
 * fields. A test lays out files, registers the folder in the manifest with a status, may write
 * journal records for some entries, and then scans. Three things decide the result: the recorded
 * status, which of the visible and hidden roots exists, and what the journal says about an entry.
 * In a visible folder an encoded look or a tilde proves nothing by itself; the journal has to name
 * the entry. Records are tied to a file's identity, which is read from disk, so an entry must
 * exist before it can be recorded.
 */
#include "core/recovery/findings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "core/codec/name_checks.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "core/sidecar/sidecar.hpp"
#include "recovery_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

namespace f = findings;
using Kinds = std::vector<std::string>;

class FindingsTest : public RecoveryTest {
  protected:
    // The folder's visible path, not created here: tests bring it into being by writing into it,
    // or leave it out so that only the hidden form exists.
    fs::path m_root = m_parent / "Vault";

    void set_hidden_bit(const fs::path& p) {
        // A fatal assertion in a void helper leaves only the helper: the test is marked failed but
        // goes on.
        ASSERT_TRUE(m_platform.set_attributes(p, platform::FILE_ATTRIBUTE_HIDDEN));
    }

    // Gives the file index by which a name record is tied to its entry. It throws because
    // GoogleTest's fatal assertions cannot be used in a function that returns a value.
    std::uint64_t identity(const fs::path& p) {
        auto index = m_platform.file_index(p);
        if (!index)
            throw std::runtime_error("file_index " + p.string());
        return *index;
    }

    // Records names in the folder's journal as the engines do before they rename.
    void record_names(std::int64_t id, const std::vector<encode::NamePair>& pairs) {
        encode::FlipJournal journal(m_platform, journal_of(id));
        if (!journal.append_names(pairs))
            throw std::runtime_error("append_names");
    }
};

TEST_F(FindingsTest, AnUnlockedTreeReportsEachLeftoverInDetectorOrder) {
    // This status does not say which way the folder was going. The visible root, with no hidden
    // one beside it, settles it as unlocked, which is what makes concealed entries leftovers.
    const auto id = add_folder(m_root, "partial_failure", 4096);
    write_all(m_root / (enc("a-report.txt") + "~~"), "dirty");
    write_all(m_root / (enc("b-report.txt") + "~"), "clean");
    write_all(m_root / enc("c-report.txt"), "unflipped");
    fs::create_directories(m_root / enc("Photos 2024"));
    // This file and the directory after it never get a journal record, so they must be absent from
    // both scans below.
    write_all(m_root / "ABCDEFG_1", "looks encoded, 9 symbols never decode");
    fs::create_directories(m_root / "QWERTY_12");
    {
        sidecar::RecoveryMetadata m;
        m.original_path = m_root.string();
        m.display_name = "Vault";
        m.locked_conceal_bytes = 4096;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        // The sidecar names this root as its original path and is built with the fixture's PIN. It
        // is reported in the first scan too, so its recognition does not depend on the journal.
        write_all(m_root / ".zul-recovery",
                  sidecar::build_sidecar_image(sidecar::serialize_metadata(m).value(), PIN));
    }
    set_hidden_bit(m_root);

    // With no journal nothing in the visible folder was concealed: names alone are the user's.
    EXPECT_EQ(kinds_of(scan(id)), (Kinds{"StaleRecoveryFile", "HiddenFlagSet"}));

    // The entries the journal records are the program's; names that merely look encoded stay the user's.
    record_evidence(id, m_root / (enc("a-report.txt") + "~~"), 4096, true);
    record_flipped(id, m_root / (enc("b-report.txt") + "~"), 4096);
    record_name(id, m_root / enc("c-report.txt"), "c-report.txt");
    record_name(id, m_root / enc("Photos 2024"), "Photos 2024");
    auto found = scan(id);
    // The order is by kind of finding, not by name or by place in the directory: entries inside
    // the folder come first, then the two findings about the folder itself.
    EXPECT_EQ(kinds_of(found), (Kinds{"DirtyFile", "CleanFlippedFile", "EncodedFileNoSuffix", "EncodedDir",
                                      "StaleRecoveryFile", "HiddenFlagSet"}));
    // Fatal on purpose: the lines below index into the vector and dereference what they find
    // there.
    ASSERT_EQ(found.size(), 6u);
    // base_name is only the name without its suffix and is still encoded, whereas deciphered_name
    // in the later findings is the plain name.
    EXPECT_EQ(*found[0].get<f::DirtyFile>(),
              (f::DirtyFile{m_root / (enc("a-report.txt") + "~~"), enc("a-report.txt")}));
    EXPECT_EQ(found[1].get<f::CleanFlippedFile>()->base_name, enc("b-report.txt"));
    EXPECT_EQ(found[2].get<f::EncodedFileNoSuffix>()->deciphered_name, "c-report.txt");
    EXPECT_EQ(found[3].get<f::EncodedDir>()->deciphered_name, "Photos 2024");
    EXPECT_EQ(found[4].get<f::StaleRecoveryFile>()->root, m_root);
}

TEST_F(FindingsTest, AUsersOwnTildeFileIsALeftoverOnlyWhenTheEvidenceNamesIt) {
    const auto id = add_folder(m_root, "partial_failure", 4096);
    write_all(m_root / "notes.txt~", "an editor's backup");
    write_all(m_root / "draft~~", "the user's own");
    // Three tildes are a name that already ended in "~" with the window's "~~" added. Only those
    // last two are taken off, so the base expected below is the encoded name with one "~" left on
    // it.
    const std::string triple = enc("long-name.bin") + "~~~";
    write_all(m_root / triple, "relocked while dirty");
    EXPECT_EQ(kinds_of(scan(id)), Kinds{});

    record_evidence(id, m_root / "draft~~", 4096, false);
    // The last argument records the header as plain, yet the finding is the same DirtyFile as for
    // the inverted header in the test above: the scan reports the suffix and leaves the header's
    // state to the repair.
    record_evidence(id, m_root / triple, 4096, false);
    auto found = scan(id);
    ASSERT_EQ(kinds_of(found), (Kinds{"DirtyFile", "DirtyFile"}));
    std::vector<std::string> bases{found[0].get<f::DirtyFile>()->base_name,
                                   found[1].get<f::DirtyFile>()->base_name};
    // No order is promised between two findings of the same kind, so both lists are sorted before
    // they are compared.
    std::sort(bases.begin(), bases.end());
    std::vector<std::string> expected{"draft", enc("long-name.bin") + "~"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bases, expected);
}

TEST_F(FindingsTest, ALockedTreeIgnoresItsOwnNamesAndReportsPlainFiles) {
    const auto id = add_folder(m_root, "locked", 4096);
    // Only the hidden root is created, which agrees with the status "locked", so the scan judges
    // the tree as a locked one.
    const fs::path hidden = hidden_root(m_root);
    write_all(hidden / "notes.txt", "added after the lock");
    // In a locked tree an encoded name ending in "~" is the normal state of a file, so it gives no
    // finding, although the same name in a visible folder is a leftover once the journal records
    // it.
    write_all(hidden / (enc("x-ray.png") + "~"), "locked file");
    write_all(hidden / "plain~", "tilde names are never unencoded files");
    // Names the scan passes over in a locked tree. The entry under "sub" shows that this holds
    // below the root too, and the temporary file does not count as the recovery file, which is
    // still reported as missing.
    for (const char* ignored : {"desktop.ini", "Thumbs.db", ".DS_Store", "photo.jpg:Zone.Identifier",
                                "sub/.zul-recovery", ".zul-recovery.tmp"}) {
        write_all(hidden / ignored, "x");
    }
    write_all(hidden / "abcdefgh", "a token is taken for an encoded name");

    auto found = scan(id);
    ASSERT_EQ(kinds_of(found), (Kinds{"MissingRecoveryFile", "UnencodedFile"}));
    EXPECT_EQ(found[0].get<f::MissingRecoveryFile>()->root, hidden);
    EXPECT_EQ(*found[1].get<f::UnencodedFile>(), (f::UnencodedFile{hidden / "notes.txt", "notes.txt"}));

    // Two bytes are too few for a sidecar, so the finding changes from missing to corrupt.
    // newer_format stays false because this is damage; recovery replaces a damaged file but must
    // leave one of a newer format as it is.
    write_all(hidden / ".zul-recovery", "xy");
    found = scan(id);
    ASSERT_EQ(kinds_of(found), (Kinds{"CorruptRecoveryFile", "UnencodedFile"}));
    EXPECT_EQ(found[0].get<f::CorruptRecoveryFile>()->reason, "file too small");
    EXPECT_FALSE(found[0].get<f::CorruptRecoveryFile>()->newer_format);
}

TEST_F(FindingsTest, StatusAndDiskDecideTheBranch) {
    struct Case {
        std::string status;
        bool plain;
        bool hidden;
        Kinds expected;
    };
    // A settled status that contradicts the disk is a mismatch. "locking" and "unlocking" are not,
    // since such a run may have stopped on either side of the root's rename, so the disk decides.
    // With neither root present, or with a status text the program does not know (the capital in
    // "Locked" is enough), no direction can be chosen.
    const std::vector<Case> cases{
        {"locked", true, false, {"StatusMismatch"}},
        {"unlocked", false, true, {"StatusMismatch", "EncodedRoot"}},
        {"locking", true, false, {}},
        // An unlock killed before its root rename: the data is still locked.
        {"unlocking", false, true, {"MissingRecoveryFile"}},
        {"partial_failure", false, false, {"TargetAmbiguous"}},
        {"Locked", true, false, {"TargetAmbiguous"}},
        {"unlocked", true, false, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + (c.plain ? " plain" : "") + (c.hidden ? " hidden" : ""));
        // Each row gets a root of its own, so the roots made for one case cannot serve as evidence
        // in the next.
        const fs::path root = m_parent / ("Case" + std::to_string(n++));
        if (c.plain)
            fs::create_directories(root);
        if (c.hidden)
            fs::create_directories(hidden_root(root));
        const auto id = add_folder(root, "unlocked");
        // set_status refuses the unknown text; the row is written directly for that case.
        if (c.status == "Locked") {
            ASSERT_TRUE(
                db().connection().execute("UPDATE folders SET status = 'Locked' WHERE id = ?1", {id}));
        } else {
            set_status(id, c.status);
        }
        auto found = scan(id);
        EXPECT_EQ(kinds_of(found), c.expected);
        if (c.expected == Kinds{"StatusMismatch"}) {
            EXPECT_EQ(
                *found[0].get<f::StatusMismatch>(),
                (f::StatusMismatch{"locked", "plain folder exists at " + root.string() +
                                                 ", no ciphered root at " + hidden_root(root).string()}));
        }
        // A hidden root under an "unlocked" record gives two findings: the contradiction itself,
        // and the root that has to get its plain name back.
        if (c.expected == Kinds{"StatusMismatch", "EncodedRoot"}) {
            EXPECT_EQ(found[0].get<f::StatusMismatch>()->disk_evidence,
                      "ciphered root exists at " + hidden_root(root).string() + ", no plain folder at " +
                          root.string());
            EXPECT_EQ(*found[1].get<f::EncodedRoot>(),
                      (f::EncodedRoot{hidden_root(root), root.filename().string()}));
        }
        if (c.expected == Kinds{"TargetAmbiguous"}) {
            EXPECT_EQ(found[0].get<f::TargetAmbiguous>()->evidence,
                      "record status '" + c.status + "' and disk evidence do not determine a direction for " +
                          root.string());
        }
    }
}

TEST_F(FindingsTest, AnUnreadableDirectoryIsReportedOnceAndTheRestIsStillInspected) {
    const auto id = add_folder(m_root, "partial_failure", 4096);
    write_all(m_root / "sub" / (enc("inner-file") + "~"), "hidden behind the error");
    write_all(m_root / (enc("outer-file") + "~"), "still found");
    record_flipped(id, m_root / (enc("outer-file") + "~"), 4096);
    // The fault is bound to the path of "sub", so the root still lists and its other entries are
    // inspected. EACCES is what becomes "Permission denied (os error 13)" in the reason expected
    // below.
    m_platform.fail(platform::FsOp::List, 1, EACCES, 1000, "/Vault/sub");

    auto found = scan(id);
    // The traversal error comes before the findings about entries, and it names both the folder
    // scanned and the directory that could not be read.
    ASSERT_EQ(kinds_of(found), (Kinds{"TraversalError", "CleanFlippedFile"}));
    const auto& error = *found[0].get<f::TraversalError>();
    EXPECT_EQ(error.root, m_root);
    EXPECT_EQ(error.path, m_root / "sub");
    EXPECT_EQ(error.reason,
              "IO error for operation on " + (m_root / "sub").string() + ": Permission denied (os error 13)");
    EXPECT_EQ(found[1].get<f::CleanFlippedFile>()->path, m_root / (enc("outer-file") + "~"));
}

TEST_F(FindingsTest, LinksAreNeitherEnteredNorReported) {
    const auto id = add_folder(m_root, "partial_failure", 4096);
    // The links' targets lie outside the scanned folder. Following one would take the scan, and
    // any repair after it, to files that do not belong to the folder.
    const fs::path elsewhere = m_tmp.make_dir("elsewhere");
    write_all(elsewhere / (enc("not-ours-1") + "~"), "x");
    fs::create_directories(m_root);
    fs::create_directory_symlink(elsewhere, m_root / enc("linked-dir"));
    fs::create_symlink(elsewhere / (enc("not-ours-1") + "~"), m_root / (enc("linked-file") + "~"));
    EXPECT_EQ(kinds_of(scan(id)), Kinds{});
}

TEST_F(FindingsTest, ShortEncodedNamesAreFoundOnlyUnderTheNamesTheJournalRecords) {
    // Encoded names too short to look like tokens: only the journal tells them from plain names.
    const std::string file = enc("tiny");
    const std::string dir = enc("docs");
    for (const auto& [plain, encoded] : {std::pair{"tiny", file}, std::pair{"docs", dir}}) {
        // These two checks guard the premise. If the encoded names were eight characters or
        // longer, or looked like tokens, the cases below would no longer show that the journal
        // alone makes the difference.
        ASSERT_LT(encoded.size(), 8u) << plain;
        ASSERT_FALSE(codec::looks_like_token(encoded)) << plain;
    }
    // What the journal holds in a case. Own has both the right identity and the right encoded
    // name; each of the last two gets one of them wrong, which shows that a record counts only
    // when both match the entry.
    enum class Record { None, Own, OtherIdentity, OtherEncodedName };
    struct Case {
        const char* what;
        Record record;
    };
    const Case cases[] = {{"no record", Record::None},
                          {"their own records", Record::Own},
                          {"records of another entry", Record::OtherIdentity},
                          {"records of another encoded name", Record::OtherEncodedName}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = m_parent / ("Short" + std::to_string(n++));
        write_all(root / file, "plain bytes");
        fs::create_directories(root / dir);
        // Lends the OtherIdentity case an identity that really exists but belongs to a different
        // file.
        write_all(root / "other.txt", "another entry");
        const auto id = add_folder(root, "partial_failure", 4096);
        const auto other = identity(root / "other.txt");
        switch (c.record) {
            case Record::None:
                break;
            case Record::Own:
                record_names(id,
                             {{identity(root / file), "tiny", file}, {identity(root / dir), "docs", dir}});
                break;
            case Record::OtherIdentity:
                record_names(id, {{other, "tiny", file}, {other, "docs", dir}});
                break;
            case Record::OtherEncodedName:
                // The identities are right here and only the encoded names differ: the first is
                // the same plain name under another PIN, the second another name under the usual
                // PIN.
                record_names(id, {{identity(root / file), "tiny", enc("tiny", OTHER_PIN)},
                                  {identity(root / dir), "docs", enc("memo")}});
                break;
        }
        auto found = scan(id);
        if (c.record != Record::Own) {
            EXPECT_EQ(kinds_of(found), Kinds{});
            continue;
        }
        ASSERT_EQ(kinds_of(found), (Kinds{"EncodedFileNoSuffix", "EncodedDir"}));
        EXPECT_EQ(*found[0].get<f::EncodedFileNoSuffix>(), (f::EncodedFileNoSuffix{root / file, "tiny"}));
        EXPECT_EQ(*found[1].get<f::EncodedDir>(), (f::EncodedDir{root / dir, "docs"}));
    }
}

TEST_F(FindingsTest, AShortEncodedNameInALockedTreeIsReportedOnceByTheJournal) {
    // A lock renamed "tiny" but could not flip it: its encoded name is too short to look like a token, so
    // only its record keeps it from also reading as a plain file (which encoding again would garble).
    const auto id = add_folder(m_root, "partial_failure", 4096);
    const fs::path hidden = hidden_root(m_root);
    write_all(hidden / enc("tiny"), "never flipped");
    ASSERT_EQ(kinds_of(scan(id)), (Kinds{"MissingRecoveryFile", "UnencodedFile"}));

    record_names(id, {{identity(hidden / enc("tiny")), "tiny", enc("tiny")}});
    auto found = scan(id);
    // The record replaces the UnencodedFile finding and does not add to it, so the file is given
    // to one repair only.
    ASSERT_EQ(kinds_of(found), (Kinds{"MissingRecoveryFile", "EncodedFileNoSuffix"}));
    EXPECT_EQ(*found[1].get<f::EncodedFileNoSuffix>(),
              (f::EncodedFileNoSuffix{hidden / enc("tiny"), "tiny"}));
}

TEST_F(FindingsTest, ARecordedNameIsTheJournalsEvenWhenItLooksEncodedAndDoesNotDecode) {
    const auto id = add_folder(m_root, "partial_failure", 4096);
    write_all(m_root / "ABCDEFG_1", "x");
    fs::create_directories(m_root / "QWERTY_12");
    // With no journal nothing in the visible folder was concealed: names that look encoded are the user's.
    ASSERT_EQ(kinds_of(scan(id)), Kinds{});

    // Neither entry's name decodes, so the plain names expected below can come only from these
    // records. A repair can therefore give back a name that the PIN alone could not recover.
    record_names(id, {{identity(m_root / "ABCDEFG_1"), "notes.txt", "ABCDEFG_1"},
                      {identity(m_root / "QWERTY_12"), "Letters", "QWERTY_12"}});
    auto found = scan(id);
    ASSERT_EQ(kinds_of(found), (Kinds{"EncodedFileNoSuffix", "EncodedDir"}));
    EXPECT_EQ(found[0].get<f::EncodedFileNoSuffix>()->deciphered_name, "notes.txt");
    EXPECT_EQ(found[1].get<f::EncodedDir>()->deciphered_name, "Letters");
}

}  // namespace
}  // namespace zul::core::recovery::test
