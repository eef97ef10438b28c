// Which entries are the program's own: only what the records say it concealed is decoded or
// inverted, and what it left plain, or could not restore, stays as it is and is recorded.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

TEST_F(LockUnlockTest, ALockFromUnlockedEncodesNamesThatHappenToDecode) {
    // Short plain names decode with a PIN surprisingly often; left plain at lock they would be renamed
    // to garbage at unlock.
    std::vector<std::string> decodable;
    for (const char* candidate :
         {"src", "img", "new", "docs", "test", "data", "lib", "bin", "tmp", "out", "doc",
          "app", "web", "api", "cfg",  "log",  "raw",  "old", "mod", "pkg", "ui"}) {
        if (is_already_encoded(candidate, PIN))
            decodable.push_back(candidate);
    }
    for (auto& name : names_that_decode(4)) {
        if (decodable.size() < 4)
            decodable.push_back(std::move(name));
    }
    ASSERT_GE(decodable.size(), 2u);
    const auto root = m_parent / "m1";
    write_all(root / decodable[0], bytes_of(100, 1));
    write_all(root / decodable[1] / decodable[0], bytes_of(100, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / (enc(decodable[0]) + "~")), inverted(bytes_of(100, 1), 4096));
    EXPECT_TRUE(fs::exists(hidden / enc(decodable[1]) / (enc(decodable[0]) + "~")));
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, ANameThatHappensToDecodeButWasNeverEncodedKeepsItsName) {
    // A plain name decodes to a plausible one with some PINs; when its rename failed at lock, neither the
    // unlock nor a relock may take it for an encoded name.
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    for (const bool relock : {false, true}) {
        SCOPED_TRACE(relock ? "relocked before the unlock" : "unlocked");
        const auto root = m_parent / (relock ? "never-relocked" : "never");
        write_all(root / decodable[0], bytes_of(100, 5));
        write_all(root / (decodable[0] + "~"), bytes_of(5000, 9));  // a "~" name whose stem decodes
        write_all(root / decodable[1] / "inner.txt", bytes_of(100, 6));
        const Snapshot plain = snapshot(root);
        const auto id = add_folder(root);
        m_platform.reset();
        for (const auto& name : {decodable[0], decodable[0] + "~", decodable[1]})
            m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/" + enc(name));
        EXPECT_EQ(to_text(lock(id).status), "partial_failure");

        m_platform.reset();
        if (relock) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
            const auto hidden = hidden_root_of(root);
            EXPECT_EQ(read_all(hidden / (enc(decodable[0] + "~") + "~")), inverted(bytes_of(5000, 9), 4096));
            EXPECT_TRUE(fs::is_directory(hidden / enc(decodable[1])));
        }
        auto u = unlock(id);
        EXPECT_EQ(to_text(u.status), "unlocked") << (u.failures.empty() ? "" : u.failures[0].reason);
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, EntriesTheLockNeverConcealedComeOutOfTheHiddenRootAsTheyWent) {
    // With the PIN 1234 "book", "code", "dogs" and "atk" decode to other plausible names.  Put into the
    // hidden root of a locked folder (copied there by the user, or written while a lock ran), they are the
    // user's: no record of the lock names them, so the unlock and a relock give back their names and bytes.
    constexpr std::string_view pin = "1234";
    for (const std::string_view name : {"book", "code", "dogs", "atk"})
        ASSERT_TRUE(is_already_encoded(name, pin)) << name;
    struct Case {
        const char* name;
        bool empty;    // the lock had nothing to conceal (so it recorded no name)
        bool partial;  // the folder was left "partial_failure" with its root hidden before the entries came
    };
    for (const Case& c :
         {Case{"locked", false, false}, Case{"empty", true, false}, Case{"partial", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto root = m_parent / (std::string("shelf-") + c.name);
        fs::create_directories(root);
        if (!c.empty) {
            write_all(root / "a.txt", bytes_of(5000, 1));
            write_all(root / "sub" / "b.txt", bytes_of(6000, 2));
            write_all(root / "held.txt", bytes_of(10, 3));
        }
        Snapshot want = snapshot(root);
        const auto id = add_folder(root);
        m_platform.reset();
        if (c.partial)
            m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/" + encode_name("held.txt", pin));
        auto locked = lock_tree(db(), m_platform, id, pin);
        ASSERT_TRUE(locked) << locked.error().to_string();
        ASSERT_EQ(to_text(locked->status), c.partial ? "partial_failure" : "locked");
        m_platform.reset();

        const auto hidden = root.parent_path() / codec::hidden_root_name(root.filename().string(), pin);
        ASSERT_TRUE(fs::is_directory(hidden));
        const std::pair<std::string, std::string> theirs[] = {
            {"book", bytes_of(5000, 11)},
            {"code", bytes_of(300, 12)},
            {"dogs", bytes_of(5000, 13)},
            {"dogs~", bytes_of(5000, 14)},
            {"code~~", bytes_of(5000, 15)},
            {"atk/readme.txt", bytes_of(40, 16)},
            {encode_name("sub", pin) + "/book", bytes_of(5000, 17)},
        };
        for (const auto& [rel, bytes] : theirs) {
            if (c.empty && rel.starts_with(encode_name("sub", pin)))
                continue;
            write_all(hidden / rel, bytes);
            const std::string plain_rel = rel.starts_with(encode_name("sub", pin)) ? "sub/book" : rel;
            want[plain_rel] = "F:" + bytes;
        }
        want["atk"] = "D";

        if (c.partial) {
            // A relock of the hidden root conceals them as the user's plain files they are.
            auto again = lock_tree(db(), m_platform, id, pin);
            ASSERT_TRUE(again) << again.error().to_string();
            EXPECT_EQ(to_text(again->status), "locked");
            EXPECT_EQ(read_all(hidden / (encode_name("book", pin) + "~")),
                      inverted(bytes_of(5000, 11), 4096));
            EXPECT_EQ(read_all(hidden / (encode_name("dogs~", pin) + "~")),
                      inverted(bytes_of(5000, 14), 4096));
            EXPECT_TRUE(fs::is_directory(hidden / encode_name("atk", pin)));
        }
        auto u = unlock_tree(db(), m_platform, id, pin, nullptr);
        ASSERT_TRUE(u) << u.error().to_string();
        EXPECT_EQ(to_text(u->status), "unlocked") << (u->failures.empty() ? "" : u->failures[0].reason);
        EXPECT_EQ(snapshot_diff(snapshot(root), want), "");
    }
}

TEST_F(LockUnlockTest, AHiddenRootWhoseRecordsAreGoneIsStillBroughtBackByTheShapeOfItsNames) {
    // The data folder was lost (or the folder came back by its recovery file): with no journal at all the
    // unlock goes by the names' shape, and the folder still comes back whole.
    const auto root = m_parent / "no-records";
    write_all(root / "a.txt", bytes_of(5000, 1));
    write_all(root / "sub" / "b", bytes_of(6000, 2));
    write_all(root / "sub" / "c~", bytes_of(100, 3));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_TRUE(fs::remove(journal_of(id)));
    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "unlocked") << (u.failures.empty() ? "" : u.failures[0].reason);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, AnUnreadableDirectoryIsRecordedWhereTheUnlockLeavesIt) {
    const auto root = m_parent / "unread";
    write_all(root / "outer" / "inner" / "f.txt", "f");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    // Read while the root still has its hidden name, recorded under the name the root gets back.
    m_platform.fail(FsOp::List, 1, EIO, 1000, "/" + enc("inner"));
    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_FALSE(r.failures.empty());
    EXPECT_EQ(r.failures[0], (FailureRecord{(root / "outer" / enc("inner")).string(),
                                            "Directory read failed: Input/output error (os error 5)",
                                            FailureOperation::UnlockDirs, Phase::RenameDirs}));
}

TEST_F(LockUnlockTest, AFileWithMoreThanOneNameIsLeftAsItIs) {
    // Flipped through one name, it would change under the other; two names in the folder would flip it twice.
    const auto root = m_parent / "links";
    const std::string content = bytes_of(5000, 12);
    write_all(root / "a.bin", content);
    fs::create_directories(root / "sub");
    fs::create_hard_link(root / "a.bin", root / "sub" / "b.bin");
    write_all(m_parent / "outside.bin", content);
    fs::create_hard_link(m_parent / "outside.bin", root / "c.bin");
    write_all(root / "plain.txt", "p");
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    std::set<std::string> reasons;
    for (const auto& f : r.failures)
        reasons.insert(f.reason);
    EXPECT_EQ(r.failures.size(), 3u);
    EXPECT_EQ(reasons, (std::set<std::string>{"File has 2 hard links: left as it is"}));
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / "a.bin"), content);
    EXPECT_EQ(read_all(m_parent / "outside.bin"), content);
    EXPECT_EQ(read_all(hidden / (enc("plain.txt") + "~")), inverted("p", 4096));

    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, ARelockOfAPartialFolderKeepsItsRecordedLevel) {
    const auto root = m_parent / "m7";
    const std::string a = bytes_of(5000, 1);
    const std::string b = bytes_of(5000, 2);
    write_all(root / "a.txt", a);
    write_all(root / "b.txt", b);
    const auto id = add_folder(root);
    ASSERT_TRUE(manifest::write_conceal_bytes(db(), 8));
    // The first lock could flip a.txt only.
    m_platform.fail(FsOp::Rename, 1, EACCES, 1000, enc("b.txt") + "~~");
    ASSERT_EQ(to_text(lock(id).status), "partial_failure");
    m_platform.reset();

    // The level was changed meanwhile; the folder's files are flipped with 8 bytes and must stay so.
    ASSERT_TRUE(manifest::write_conceal_bytes(db(), 65536));
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "locked");
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / (enc("a.txt") + "~")), inverted(a, 8));
    EXPECT_EQ(read_all(hidden / (enc("b.txt") + "~")), inverted(b, 8));
    EXPECT_EQ(record(id).locked_conceal_bytes, 8);
    EXPECT_EQ(sidecar::read_sidecar(m_platform, hidden, PIN)->locked_conceal_bytes, 8);
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(read_all(root / "a.txt"), a);
    EXPECT_EQ(read_all(root / "b.txt"), b);
}

TEST_F(LockUnlockTest, AFileARelockTookThroughTheWindowTwiceIsRestoredAsItsRowSaysAndRecorded) {
    // A "~~" file with no record inside the hidden root (where every name is the program's own but those
    // recorded as left plain) is flipped once more by a relock and ends "E~~~".  The unlock inverts it
    // once and gives it its stem, which does not decode: recorded, so the folder never reads as cleanly
    // unlocked.  (In the visible folder with no journal the same file is the user's; see
    // AVisibleFolderWithNoJournalHoldsOnlyTheUsersNames in the recovery tests.)
    const auto root = m_parent / "tildes";
    const std::string stem = enc("draft.txt");
    const std::string left = inverted(bytes_of(6000, 3), 4096);
    write_all(root / (stem + "~~"), left);
    write_all(root / "other.txt", bytes_of(100, 4));
    const auto id = add_folder(root);
    fs::rename(root, hidden_root_of(root));
    ASSERT_TRUE(manifest::set_status(db(), id, "partial_failure"));
    ASSERT_TRUE(manifest::set_locked_conceal_bytes(db(), id, 4096));

    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    ASSERT_EQ(read_all(hidden / (stem + "~~~")), bytes_of(6000, 3));

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0],
              (FailureRecord{(root / (stem + "~~~")).string(), std::string(UNDECODABLE_FILE_REASON),
                             FailureOperation::Unlock, Phase::RenameFiles}));
    EXPECT_EQ(read_all(root / (stem + "~")), left);
    EXPECT_EQ(read_all(root / "other.txt"), bytes_of(100, 4));
    EXPECT_EQ(record(id).status, "partial_failure");

    // "E~" is then a clean file of the program's: the next unlock inverts it and decodes its name.
    r = unlock(id);
    EXPECT_EQ(to_text(r.status), "unlocked") << (r.failures.empty() ? "" : r.failures[0].reason);
    EXPECT_EQ(read_all(root / "draft.txt"), bytes_of(6000, 3));
}

TEST_F(LockUnlockTest, AnUnlockLeavesAWindowFileWithNoRecordAsItIsAndRecordsIt) {
    // A "~~" file in the hidden root that no record names, its stem an encoded name: which way its header
    // is nobody knows, so the unlock neither inverts nor renames it.  Where the journal covers the folder
    // it is the user's and comes back as any plain file; where the records are gone it may be a leftover
    // of the program's, and the folder does not read as cleanly unlocked.
    const auto root = m_parent / "unrecorded";
    write_all(root / "a.txt", bytes_of(5000, 1));
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    const std::string stray = enc("b.txt") + "~~";
    for (const bool journal_kept : {true, false}) {
        for (const bool stored_inverted : {true, false}) {
            SCOPED_TRACE(std::string(journal_kept ? "journal kept, " : "journal gone, ") +
                         (stored_inverted ? "inverted" : "plain"));
            const std::string stored =
                stored_inverted ? inverted(bytes_of(6000, 2), 4096) : bytes_of(6000, 2);
            write_all(hidden_root_of(root) / stray, stored);
            if (!journal_kept) {
                ASSERT_TRUE(fs::remove(journal_of(id)));
            }
            auto r = unlock(id);
            if (journal_kept) {
                EXPECT_EQ(to_text(r.status), "unlocked");
                EXPECT_EQ(r.failures, std::vector<FailureRecord>{});
            } else {
                EXPECT_EQ(to_text(r.status), "partial_failure");
                ASSERT_EQ(r.failures.size(), 1u);
                EXPECT_EQ(r.failures[0],
                          (FailureRecord{(root / stray).string(), std::string(WINDOW_FILE_REASON),
                                         FailureOperation::Unlock, Phase::FlipHeaders}));
            }
            EXPECT_EQ(read_all(root / stray), stored);
            EXPECT_FALSE(fs::exists(root / "b.txt"));
            EXPECT_EQ(read_all(root / "a.txt"), bytes_of(5000, 1));
            // Locked again for the next case, the file as it is included.
            fs::remove(root / stray);
            ASSERT_TRUE(manifest::set_status(db(), id, "unlocked"));
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
    }
}

TEST_F(LockUnlockTest, AnUnlockOfAVisibleFolderDecodesOnlyTheNamesTheLockGave) {
    // An unlock that stopped part-way leaves the folder visible; the user's own names put there since
    // must come through the next unlock as they are, however well they decode.
    const auto root = m_parent / "visible";
    write_all(root / "report.odt", bytes_of(6000, 1));
    write_all(root / "inner" / "a", bytes_of(50, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/report.odt");
    ASSERT_EQ(to_text(unlock(id).status), "partial_failure");
    m_platform.reset();
    ASSERT_TRUE(fs::exists(root / (enc("report.odt") + "~")));
    const auto decodable = names_that_decode(3);
    ASSERT_EQ(decodable.size(), 3u);
    write_all(root / decodable[0], "mine");
    write_all(root / (decodable[1] + "~"), "my backup");
    fs::create_directories(root / decodable[2]);

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "unlocked") << (r.failures.empty() ? "" : r.failures[0].reason);
    Snapshot want = plain;
    want[decodable[0]] = "F:mine";
    want[decodable[1] + "~"] = "F:my backup";
    want[decodable[2]] = "D";
    EXPECT_EQ(snapshot_diff(snapshot(root), want), "");
}

TEST_F(LockUnlockTest, WhatTheUnlockCouldNotRestoreIsLeftPlainAndRecorded) {
    // Names with a tab or a line feed would stay encoded after the unlock, and a user's file under the
    // recovery file's name deeper down is never touched: each is left plain, with its reason.
    const auto root = m_parent / "odd";
    write_all(root / "a\tb.txt", bytes_of(100, 1));
    write_all(root / "line\nfeed" / "inner.txt", bytes_of(100, 2));
    write_all(root / "sub" / ".zul-recovery", bytes_of(100, 3));
    write_all(root / "plain.txt", bytes_of(100, 4));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    const auto hidden = hidden_root_of(root);
    const std::string sub = (root / enc("sub")).string();  // where the directory pass left it
    // In the order of their paths, each left plain on purpose.
    std::vector<FailureRecord> got = r.failures;
    std::ranges::sort(got, {}, &FailureRecord::path);
    constexpr auto left_plain = FailureKind::LeftPlain;
    EXPECT_EQ(got, (std::vector<FailureRecord>{
                       {(root / "a\tb.txt").string(), std::string(LEFT_PLAIN_CONTROL_CHARACTER),
                        FailureOperation::Lock, Phase::RenameFiles, left_plain},
                       {(root / "line\nfeed").string(), std::string(LEFT_PLAIN_DIR_CONTROL_CHARACTER),
                        FailureOperation::LockDirs, Phase::RenameDirs, left_plain},
                       {(root / "sub" / ".zul-recovery").string(), std::string(LEFT_PLAIN_RESERVED_NAME),
                        FailureOperation::Lock, Phase::RenameFiles, left_plain}}));
    EXPECT_EQ(read_all(hidden / "a\tb.txt"), bytes_of(100, 1));
    EXPECT_EQ(read_all(hidden / "line\nfeed" / (enc("inner.txt") + "~")), inverted(bytes_of(100, 2), 4096));
    EXPECT_EQ(read_all(hidden / enc("sub") / ".zul-recovery"), bytes_of(100, 3));

    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

}  // namespace
}  // namespace zul::core::encode::test
