// The checks before a run: what the engines refuse before they change anything, and a folder that
// moved or whose volume is gone.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

TEST_F(LockUnlockTest, AWrongPinIsRefusedBeforeAnythingIsTouched) {
    const auto root = m_parent / "w";
    const Snapshot plain = make_tree(root);
    const auto id = add_folder(root);
    // The PIN is stored by the test itself, so that "1111" has something on record to differ from.
    ASSERT_TRUE(manifest::store_pin(db(), PIN));
    ProgressLog log;
    encode::ProgressReporter reporter(log);
    // Clears what the setup left in the call record, so that the count of zero checked below
    // speaks of the refused lock alone.
    m_platform.reset();
    auto r = lock_tree(db(), m_platform, id, "1111", &reporter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::WrongPin>());
    EXPECT_EQ(r.error().to_string(), "wrong PIN");
    // Not even a Started event is reported: the PIN is checked before the reporter is used for the
    // first time.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(m_platform.calls().size(), 0u);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");

    // The folder is locked with the right PIN first, so the unlock below can only be refused for
    // its PIN and not for a status it cannot start from.
    ASSERT_EQ(to_text(lock(id).status), "locked");
    auto u = unlock_tree(db(), m_platform, id, "1111", &reporter);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().is<EngineError::WrongPin>());
    EXPECT_TRUE(log.events.empty());
}

TEST_F(LockUnlockTest, AFolderWhoseIdentityCannotBeReadIsRefusedBeforeAnythingIsTouched) {
    // The evidence of a run is kept under the root's identity: without it nothing may be concealed.
    const auto root = m_parent / "noid";
    write_all(root / "a.txt", bytes_of(100, 1));
    const auto id = add_folder(root);
    // Makes the next read of an identity fail with EIO, once. The same fault is armed again for
    // the unlock further down, after a reset that lets the lock between them succeed.
    m_platform.fail(FsOp::FileIndex, 1, EIO, 1);
    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "IO error: Could not read the identity of " + root.string() +
                                         ": Input/output error (os error 5)");
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(read_all(root / "a.txt"), bytes_of(100, 1));

    m_platform.reset();
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::FileIndex, 1, EIO, 1);
    auto u = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(u);
    EXPECT_EQ(record(id).status, "locked");
    // The file still has its encoded name inside the hidden root, so the unlock stopped before it
    // renamed the root or decoded a name.
    EXPECT_TRUE(fs::exists(hidden_root_of(root) / (enc("a.txt") + "~")));
}

TEST_F(LockUnlockTest, EachEngineRefusesTheStatusesItCannotStartFrom) {
    const auto root = m_tmp.make_dir("user/s");
    const auto id = add_folder(root);
    // The status is written straight into the manifest while the folder on disk stays as it was,
    // so the refusal comes from the record alone. "partial_failure" is in neither list because
    // both engines accept it: a lock can be finished by a relock, and an unlock can start from a
    // partial lock.
    for (const char* status : {"locked", "locking", "unlocking", "recovery_required"}) {
        ASSERT_TRUE(manifest::set_status(db(), id, status));
        auto r = lock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("IO error: Cannot lock folder {} — status is '{}', expected "
                              "'unlocked'",
                              id, status));
    }
    for (const char* status : {"unlocked", "locking", "unlocking", "recovery_required"}) {
        ASSERT_TRUE(manifest::set_status(db(), id, status));
        auto r = unlock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("Folder {} is not in locked state", id));
    }
    // The status now allows an unlock, but no lock has run, so no byte count was recorded. The
    // count cannot be guessed: if a lock had flipped 4096 bytes of a file and the unlock turned
    // back 8, the bytes after the eighth would stay flipped.
    ASSERT_TRUE(manifest::set_status(db(), id, "locked"));
    auto r = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format(
            "IO error: Folder {} has no locked_conceal_bytes recorded. Cannot safely unlock — byte count "
            "mismatch would corrupt files.",
            id));
    EXPECT_EQ(lock_tree(db(), m_platform, 999, PIN).error().to_string(), "Folder not found in manifest: 999");

    // Found at neither place: nothing changes.
    ASSERT_TRUE(manifest::set_locked_conceal_bytes(db(), id, 8));
    fs::remove(root);
    r = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("IO error: Folder not found at {} or {}", root.string(),
                                                 hidden_root_of(root).string()));
    EXPECT_EQ(record(id).status, "locked");
}

TEST_F(LockUnlockTest, ARenamedFolderIsFollowedByItsIdentityAndAMovedOneIsReported) {
    const auto root = m_parent / "before";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    // The new name is in the same parent folder, where the lock can still find the folder by its
    // identity. The record is then rewritten to the new path, while the recovery file keeps the
    // old one.
    fs::rename(root, m_parent / "after");
    ASSERT_EQ(to_text(lock(id).status), "locked");
    EXPECT_EQ(record(id).original_path, (m_parent / "after").string());
    auto sidecar = sidecar::read_sidecar(m_platform, hidden_root_of(m_parent / "after"), PIN);
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->original_path, root.string());  // as the record held it when the run began

    const auto other = m_parent / "other";
    write_all(other / "g.txt", "g");
    const auto id2 = add_folder(other);
    fs::create_directories(m_tmp / "elsewhere");
    // This time the folder goes to another parent. Its identity is unchanged, but the lock does
    // not follow it there: it reports the path it expected and leaves the choice to the user.
    fs::rename(other, m_tmp / "elsewhere" / "other");
    auto r = lock_tree(db(), m_platform, id2, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format(
            "IO error: This folder seems to have been moved or deleted (expected at {}). Try Settings → "
            "Troubleshooting → \"Missing a folder after a crash?\" to recover it.",
            other.string()));
}

// Stands in for a network share that has stopped answering. Only the mount lookup and the probe
// are replaced; the other calls go through FaultPlatform, whose call counts the test reads
// afterwards.
class OfflineShare : public testing::FaultPlatform {
  public:
    OfflineShare(platform::Platform& inner, fs::path mount)
        : FaultPlatform(inner), m_mount(std::move(mount)) {}
    std::optional<platform::MountInfo> mount_of(const platform::Path& path) override {
        if (path.string().starts_with(m_mount.string()))
            return platform::MountInfo{m_mount, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const platform::Path&) override { return false; }

  private:
    fs::path m_mount;
};

TEST_F(LockUnlockTest, AnOfflineVolumeIsReportedBeforeTheDiskIsSearched) {
    const auto share = m_tmp.make_dir("share");
    const auto root = share / "gone";
    fs::create_directories(root);
    const auto id = add_folder(root);
    // The share's own folder stays on disk and only the root below it goes, so a missing path
    // alone would look just like a folder that was moved or deleted.
    fs::remove(root);  // an unplugged drive: the stored path does not answer
    OfflineShare offline(platform::linux_platform(), share);
    auto r = lock_tree(db(), offline, id, PIN);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<EngineError::VolumeOffline>()) << r.error().to_string();
    EXPECT_EQ(r.error().to_string(), "volume offline: " + share.string());
    // No folder was listed, so the offline volume was recognised before any search for a renamed
    // folder began.
    EXPECT_EQ(offline.call_count(FsOp::List), 0);
    EXPECT_EQ(record(id).status, "unlocked");
}

TEST_F(LockUnlockTest, AFolderOnAnUnpluggedDriveReadsOfflineForLockAndUnlock) {
    // A drive that is not removable by its flag and not under /media gets no volume key of its own: only
    // the volume remembered for the folder tells an unplugged drive from a moved folder.
    testing::MountTablePlatform drives(platform::linux_platform());
    const auto mount = m_tmp.make_dir("mnt/data");
    drives.plug({mount, "ext4", false, false, "uuid:1234"});
    const auto locked_root = mount / "Archive";
    const auto open_root = mount / "Notes";
    write_all(locked_root / "a.txt", "archive");
    write_all(open_root / "b.txt", "notes");
    const auto locked_id = add_folder(locked_root);
    const auto open_id = add_folder(open_root);
    ASSERT_EQ(to_text(lock_tree(db(), drives, locked_id, PIN)->status), "locked");
    // The call matters for its effect as well as its answer: the open folder has had no run on
    // these drives yet, and its volume must be remembered before the drive goes.
    ASSERT_FALSE(
        volume::offline_folder_volume(db(), drives, record(open_id)));  // seen, as the folder list does

    // Unplugged: its folders vanish and their paths fall to the disk below.
    drives.unplug(mount);
    // Unplugging changes only the mount table, so the files have to be moved away as well, or the
    // stored paths would still be found.
    fs::rename(mount, m_tmp / "mnt" / "elsewhere");
    volume::clear_volume_cache();
    // Both runs are finished before the loop body starts, since the list is built first. The
    // expected text is the same for both: the mount's path, not the folder's.
    for (auto r : {unlock_tree(db(), drives, locked_id, PIN), lock_tree(db(), drives, open_id, PIN)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "volume offline: " + mount.string());
    }
    EXPECT_EQ(record(locked_id).status, "locked");
    EXPECT_EQ(record(open_id).status, "unlocked");

    // Plugged in again, both work.
    fs::rename(m_tmp / "mnt" / "elsewhere", mount);
    // The drive returns with the same "uuid:1234", which is how it matches the volume remembered
    // for its folders. The cache is not cleared this time, so the return has to be noticed without
    // that.
    drives.plug({mount, "ext4", false, false, "uuid:1234"});
    ASSERT_EQ(to_text(unlock_tree(db(), drives, locked_id, PIN)->status), "unlocked");
    EXPECT_EQ(read_all(locked_root / "a.txt"), "archive");
    ASSERT_EQ(to_text(lock_tree(db(), drives, open_id, PIN)->status), "locked");
}

}  // namespace
}  // namespace zul::core::encode::test
