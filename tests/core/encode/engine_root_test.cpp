// The root and its recovery file: written, kept, refused and removed only when it is this folder's
// own, and an unlock beside a new folder of the same name.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

TEST_F(LockUnlockTest, ARecoveryFileThatCannotBeDeletedIsRecorded) {
    const auto root = m_parent / "del";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    // The fault is limited to the recovery file's name and lasts for 1000 calls, so trying again
    // would not get past it, while other deletions still work.
    m_platform.fail(FsOp::Unlink, 1, EBUSY, 1000, ".zul-recovery");

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    // The path in the record lies under the restored root and not the hidden one: by the time the
    // recovery file is deleted, the root already has its old name back.
    EXPECT_EQ(r.failures[0],
              (FailureRecord{(root / ".zul-recovery").string(),
                             "Failed to delete recovery file: Device or resource busy (os error 16)",
                             FailureOperation::Unlock, Phase::RecoveryFile}));
    // The user's data is fully restored, yet the folder does not read as unlocked, because
    // something of the lock is still lying in it.
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_TRUE(fs::exists(root / ".zul-recovery"));
    EXPECT_EQ(read_all(root / "f.txt"), "f");
}

TEST_F(LockUnlockTest, UnlockBesideANewFolderOfTheSameNameKeepsTheHiddenDataRecorded) {
    const auto root = m_parent / "twin";
    const Snapshot plain = make_tree(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    // The lock renamed the root away, which leaves the old name free to be taken. A rename back
    // would now collide with this folder.
    fs::create_directories(root);  // the user made a new folder under the old name
    write_all(root / "new.txt", "n");
    // Never locked, so never decoded or inverted, however their names read.
    const auto decodable = names_that_decode(2);
    // Both names are used by index below, so the test has to stop here if fewer were found.
    ASSERT_EQ(decodable.size(), 2u);
    // Three kinds of bait follow: a file with a decodable name and the "~" ending, a folder with a
    // decodable name, and a file named exactly as the lock would name "report.pdf". An unlock that
    // went by names alone would rename them or invert their bytes.
    write_all(root / (decodable[0] + "~"), bytes_of(300, 7));
    write_all(root / decodable[1] / "x.txt", "x");
    write_all(root / (enc("report.pdf") + "~"), bytes_of(300, 8));
    const Snapshot fresh = snapshot(root);

    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "partial_failure");
    ASSERT_EQ(u.failures.size(), 1u);
    // The failure names the hidden folder, since that is where the locked data still is, and the
    // reason names the folder in its way.
    EXPECT_EQ(u.failures[0],
              (FailureRecord{hidden.string(),
                             "Hidden folder was not restored: a folder already exists at " + root.string(),
                             FailureOperation::Unlock, Phase::RenameRoot}));
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_TRUE(fs::is_directory(hidden));
    EXPECT_TRUE(sidecar::read_sidecar(m_platform, hidden, PIN));
    EXPECT_EQ(snapshot_diff(snapshot(root), fresh), "");
    EXPECT_FALSE(plain.empty());
}

TEST_F(LockUnlockTest, ARunWithFailuresStillWritesTheRecoveryFileWhenTheRootIsHidden) {
    const auto root = m_parent / "m5";
    // The 190 bytes of this name grow to 254 when encoded, one more than the limit of 253. The
    // file is recorded as a failure and the run goes on: "ok.txt" is locked, the root is hidden
    // and the recovery file is written.
    write_all(root / std::string(190, 'n'), "too long to encode");
    write_all(root / "ok.txt", "ok");
    const auto id = add_folder(root);
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].reason, "Encoded name would be 254 bytes (max 253)");
    auto sidecar = sidecar::read_sidecar(m_platform, hidden_root_of(root), PIN);
    ASSERT_TRUE(sidecar) << sidecar.error().to_string();
    EXPECT_EQ(sidecar->original_path, root.string());

    // A root that cannot take its hidden name stays visible, so no recovery file is made for it.
    const auto long_root = m_parent / std::string(185, 'r');
    write_all(long_root / "f.txt", "f");
    const auto id2 = add_folder(long_root);
    auto r2 = lock(id2);
    EXPECT_EQ(to_text(r2.status), "partial_failure");
    ASSERT_EQ(r2.failures.size(), 1u);
    EXPECT_EQ(r2.failures[0].phase, Phase::RenameRoot);
    EXPECT_TRUE(r2.failures[0].reason.starts_with("Root rename failed: File name too long (os error 36)"));
    // Files are renamed before the root, so the file inside is already encoded when the root's
    // rename fails, and it stays that way under the visible root.
    EXPECT_TRUE(fs::exists(long_root / (enc("f.txt") + "~")));
    EXPECT_FALSE(fs::exists(long_root / ".zul-recovery"));
    EXPECT_EQ(attributes(long_root) & platform::FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(LockUnlockTest, ARecoveryFileThatCannotBeWrittenIsRecorded) {
    const auto root = m_parent / "sc";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    // Opening the recovery file fails as on a full disk, for up to 1000 calls, while other files
    // can still be opened and the rest of the lock goes through.
    m_platform.fail(FsOp::Open, 1, ENOSPC, 1000, ".zul-recovery");
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    // The recovery file is written after the root is renamed, so the path in the record is the one
    // under the hidden root. Without that file the lock counts as partial, although the data
    // itself was concealed.
    EXPECT_EQ(r.failures[0],
              (FailureRecord{(hidden_root_of(root) / ".zul-recovery").string(),
                             "Recovery sidecar write failed: No space left on device (os error 28)",
                             FailureOperation::Lock, Phase::RecoveryFile}));
}

// Each case puts a foreign entry at one of the two names the recovery file uses, the final one and
// the temporary one. Writing the recovery file would replace that entry, so the lock has to refuse
// while the folder is still plain.
TEST_F(LockUnlockTest, AnEntryAtTheRecoveryFileNameThatIsNotThisFoldersOwnRefusesTheLock) {
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a user's file", ".zul-recovery", [](const fs::path& p) { write_all(p, "my notes"); }},
        {"a user's temporary file", ".zul-recovery.tmp", [](const fs::path& p) { write_all(p, "draft"); }},
        {"a link", ".zul-recovery", [](const fs::path& p) { fs::create_symlink("keep.txt", p); }},
        {"a FIFO", ".zul-recovery", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"another folder's recovery file", ".zul-recovery",
         [this](const fs::path& p) {
             // This one is well formed and made with the same PIN. Only the original path stored
             // in it tells that it belongs to another folder.
             sidecar::RecoveryMetadata other;
             other.original_path = (m_parent / "elsewhere").string();
             ASSERT_TRUE(sidecar::write_sidecar(m_platform, p.parent_path(), other, PIN));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("own" + std::to_string(n++));
        write_all(root / "keep.txt", "keep");
        c.make(root / c.name);
        // Looks at the entry itself without following a link. Type and size are compared rather
        // than content, because reading a FIFO that has no writer would block the test.
        const auto before = m_platform.symlink_status(root / c.name);
        // An assertion that fails inside a case's lambda leaves only that lambda, so this check
        // stops the test if the entry was not made.
        ASSERT_TRUE(before);
        const auto id = add_folder(root);

        auto r = lock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "IO error: Cannot lock: " + (root / c.name).string() +
                      " is not ZUL's recovery file for this folder. Move or rename it, "
                      "then lock again.");
        EXPECT_EQ(read_all(root / "keep.txt"), "keep");
        const auto after = m_platform.symlink_status(root / c.name);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->type, before->type);
        EXPECT_EQ(after->size, before->size);
        EXPECT_EQ(record(id).status, "unlocked");
        // The byte count is recorded during a lock, so its absence shows that the refusal came
        // before the manifest was changed.
        EXPECT_FALSE(record(id).locked_conceal_bytes);
    }
}

TEST_F(LockUnlockTest, ARelockKeepsItsOwnRecoveryFileAndAnInterruptedWriteOfIt) {
    const auto root = m_parent / "relock";
    write_all(root / "a.bin", bytes_of(5000, 1));
    write_all(root / "b.bin", bytes_of(5000, 2));
    // A second name for the same data: flipping the bytes of "b.bin" would also change what is
    // read through the other name, outside the folder.
    fs::create_hard_link(root / "b.bin", m_parent / "b-elsewhere.bin");  // keeps the lock partial
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "partial_failure");
    const auto hidden = hidden_root_of(root);
    // What a write of the recovery file cut short leaves beside the whole one.
    const std::string image = read_all(hidden / ".zul-recovery");
    write_all(hidden / ".zul-recovery.tmp", image.substr(0, 30));

    // One that cannot be read is not taken for this folder's: the relock is refused, nothing changes.
    m_platform.fail(FsOp::Read, 1, EIO, 1, ".zul-recovery");
    auto refused = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "IO error: Cannot read the recovery file in " + hidden.string() +
                                               ": Input/output error (os error 5)");
    EXPECT_EQ(record(id).status, "partial_failure");

    // The read fault was set for one call and is used up, so this relock can read the recovery
    // file, and the cut-off temporary file beside it does not stop the run.
    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(to_text(r->status), "partial_failure");
    // With the other name gone "b.bin" has a single link, and the next lock can finish the folder.
    fs::remove(m_parent / "b-elsewhere.bin");
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    // Three lock runs went over "a.bin" before one unlock. Flipping the same bytes twice gives the
    // plain ones back, so this matches only if the later runs left the finished file alone.
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, TheUnlockRemovesOnlyThisFoldersOwnRecoveryFile) {
    struct Case {
        const char* what;
        std::string name;  // the user's entry at one of the recovery file's names
    };
    const Case cases[] = {{"at the temporary name", ".zul-recovery.tmp"},
                          {"at the name itself", ".zul-recovery"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("keep" + std::to_string(n++));
        write_all(root / "a.txt", "a");
        const auto id = add_folder(root);
        ASSERT_EQ(to_text(lock(id).status), "locked");
        const auto hidden = hidden_root_of(root);
        // At the temporary name there is normally nothing, and fs::remove does not mind a missing
        // file. At the name itself this deletes the folder's own recovery file, so the unlock then
        // has to work without one.
        fs::remove(hidden / c.name);
        write_all(hidden / c.name, "the user's own");

        ASSERT_EQ(to_text(unlock(id).status), "unlocked");
        EXPECT_EQ(read_all(root / c.name), "the user's own");
        EXPECT_EQ(read_all(root / "a.txt"), "a");
        // In the first case the folder's own recovery file must be gone, so both sides are false.
        // In the second the user's file stands at that name and must still be there, so both are
        // true.
        EXPECT_EQ(fs::exists(root / ".zul-recovery"), c.name == ".zul-recovery");  // its own one is gone
    }
    // A recovery file that cannot be read is neither taken for the user's nor removed blind: recorded.
    const auto root = m_parent / "unreadable";
    write_all(root / "a.txt", "a");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::Read, 1, EIO, 1, ".zul-recovery");
    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    // The text speaks of deleting although the error came from reading: the file is read first to
    // see whose it is, and it is deleted only if that succeeds.
    EXPECT_EQ(r.failures,
              (std::vector<FailureRecord>{{(root / ".zul-recovery").string(),
                                           "Failed to delete recovery file: Input/output error (os "
                                           "error 5)",
                                           FailureOperation::Unlock, Phase::RecoveryFile}}));
    EXPECT_TRUE(fs::exists(root / ".zul-recovery"));
}

}  // namespace
}  // namespace zul::core::encode::test
