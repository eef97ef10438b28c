/*
 * Checks automatic healing at three depths: the choice of a log line from a heal result, single
 * recover_folder calls with a stop flag, and whole sweeps over folders on disk. A sweep returns
 * the names of the folders it healed; what it skipped or could not repair is read from the
 * captured log, the manifest status and the recovery file that is or is not still there. Tests
 * steer it from outside by holding the operation lock, raising the stop flag or taking a drive
 * away.
 */
#include "app/lifecycle/sweep.hpp"

#include "core/volume/folder_volume.hpp"
#include "lifecycle_fixture.hpp"
#include "log/log.hpp"
#include "tools/mount_table_platform.hpp"

namespace zul::testing {
namespace {

namespace recovery = core::recovery;
using log::Level;

TEST(SweepSummaryLine, LevelTextAndResultFollowTheSummary) {
    // The three lists have different lengths, 3, 2 and 1, so a text that counted the wrong list
    // would show the wrong number.
    recovery::RetryOutcome outcome;
    outcome.healed.resize(3);
    outcome.needs_user_decision.resize(2);
    outcome.heal_errors.resize(1);
    struct Case {
        recovery::HealSummary summary;
        Level level;
        std::string text;
        bool healed;
    };
    const Case cases[] = {
        {recovery::HealSummary::Clean, Level::Debug, "InApp: folder Docs clean", false},
        {recovery::HealSummary::SilentlyHealed, Level::Info,
         "InApp: folder Docs silently healed (3 residue(s))", true},
        {recovery::HealSummary::NeedsAttention, Level::Warn,
         "InApp: folder Docs needs attention (2 user-decision finding(s))", false},
        {recovery::HealSummary::HardFailure, Level::Warn, "InApp: folder Docs auto-heal failed (1 error(s))",
         false},
        {recovery::HealSummary::NotFound, Level::Warn, "InApp: folder Docs not found on disk", false},
    };
    for (const auto& c : cases) {
        // Only the summary changes between rows. The outcome still carries three healed entries
        // when it is Clean, yet the line says clean and silently_healed is false: the summary
        // decides, not the lists.
        outcome.summary = c.summary;
        const auto line = app::lifecycle::sweep_summary_line("InApp", "Docs", outcome);
        EXPECT_EQ(line.level, c.level) << c.text;
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.silently_healed, c.healed) << c.text;
    }
}

class SweepTest : public LifecycleFixture {};

TEST_F(SweepTest, WithoutAPinNothingIsScanned) {
    const auto id = add_folder("Docs");
    set_status(id, "locked");  // would be a status mismatch if it were scanned
    auto m = manifest();
    log::Capture capture;
    EXPECT_TRUE(lc::auto_heal_sweep(m_platform, m, "Startup").empty());
    EXPECT_TRUE(capture.contains(Level::Debug, "Startup: no PIN set, skipping auto-heal sweep"));
    EXPECT_EQ(status_of(id), "locked");
}

// An exit stops a repair before it changes anything more, writes no status, and lets go of the lock.
TEST_F(SweepTest, AStoppedRepairChangesNothingAndReleasesTheLock) {
    store_pin();
    const auto stale = add_folder("Stale");
    leave_recovery_file("Stale");
    set_status(stale, "recovery_required");
    auto m = manifest();
    // Already raised before the call, so recover_folder meets it before it has repaired anything.
    const std::atomic<bool> stop{true};
    auto outcome = core::recovery::recover_folder(m_platform, m, stale, TEST_PIN,
                                                  core::recovery::RecoveryMode::Automatic, &stop);
    ASSERT_FALSE(outcome);
    // A stop has its own error kind, which lets a caller tell it from a repair that failed.
    EXPECT_TRUE(outcome.error().is<core::recovery::RecoverError::Stopped>());
    EXPECT_EQ(outcome.error().to_string(), "stopped: the program is exiting");
    EXPECT_EQ(status_of(stale), "recovery_required");
    EXPECT_TRUE(m_tmp.exists("home/Stale/.zul-recovery"));
    // Taking the lock here is the check itself. It is given back at once, because the sweep below
    // must end on the stop flag and not on a busy lock.
    auto held = hold_operation_lock("lock");  // free again
    core::session::release_operation_lock(held);

    log::Capture capture;
    // The flag is checked before each folder, and the log names the first one that was not
    // reached.
    EXPECT_TRUE(lc::auto_heal_sweep(m_platform, m, "InApp", &stop).empty());
    EXPECT_TRUE(
        capture.contains(Level::Info, "InApp: exit requested; auto-heal sweep stopped before folder Stale"));
    EXPECT_TRUE(m_tmp.exists("home/Stale/.zul-recovery"));
}

// The exit comes while a round scans the folder: the round repairs nothing and records no status, as its
// scan is incomplete.
TEST_F(SweepTest, AStopDuringTheScanEndsTheRoundWithoutBookkeeping) {
    // Raises the flag on the first directory listing and then passes the call on, so the scan gets
    // real entries and the flag is the sole difference. It keeps a reference, so the flag has to
    // outlive it.
    struct StopOnListing final : FaultPlatform {
        std::atomic<bool>& stop;
        explicit StopOnListing(std::atomic<bool>& s) : FaultPlatform(platform::linux_platform()), stop(s) {}
        IoResult<std::vector<platform::DirEntry>> list_dir(const Path& dir) override {
            stop.store(true);
            return FaultPlatform::list_dir(dir);
        }
    };
    store_pin();
    const auto stale = add_folder("Stale");
    leave_recovery_file("Stale");
    set_status(stale, "recovery_required");
    // Starts lowered, unlike in the test before, so that recovery gets past its opening checks and
    // into the scan.
    std::atomic<bool> stop{false};
    StopOnListing listing(stop);
    auto m = manifest();
    auto outcome = core::recovery::recover_folder(listing, m, stale, TEST_PIN,
                                                  core::recovery::RecoveryMode::Automatic, &stop);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<core::recovery::RecoverError::Stopped>());
    // A cut-short scan may have missed residues, so its result must not replace the recorded
    // status.
    EXPECT_EQ(status_of(stale), "recovery_required");
    EXPECT_TRUE(m_tmp.exists("home/Stale/.zul-recovery"));
}

TEST_F(SweepTest, HealsLeftoversNamesTheHealedFolderAndLogsTheOthers) {
    store_pin();
    const auto clean = add_folder("Clean");
    const auto stale = add_folder("Stale");
    // An unlocked folder that still carries a recovery file: a residue the sweep removes on its own.
    leave_recovery_file("Stale");
    const auto gone = add_folder("Gone");
    // The record stays in the manifest while the folder disappears from disk.
    fs::remove_all(folder_path("Gone"));
    // Taken before the first sweep and released after it, so the same folders are swept once with
    // the lock busy and once with it free.
    auto busy_holder = hold_operation_lock("lock");
    auto m = manifest();
    {
        // A folder whose repair is refused because an operation holds the lock is logged and skipped.
        log::Capture capture;
        EXPECT_TRUE(lc::auto_heal_sweep(m_platform, m, "InApp").empty());
        // Clean has nothing to repair and is refused all the same: the lock is needed before a
        // folder is even judged.
        EXPECT_TRUE(capture.contains(Level::Error,
                                     fmt::format("InApp: auto-heal failed for folder {} (Clean): IO error: "
                                                 "Another ZUL operation is already running.",
                                                 clean)));
        EXPECT_TRUE(m_tmp.exists("home/Stale/.zul-recovery"));
    }
    core::session::release_operation_lock(busy_holder);

    log::Capture capture;
    // Of three folders only Stale is named. Clean needed nothing, and Gone could not be healed.
    EXPECT_EQ(lc::auto_heal_sweep(m_platform, m, "InApp"), std::vector<std::string>{"Stale"});
    EXPECT_TRUE(capture.contains(Level::Debug, "InApp: folder Clean clean"));
    // Matched up to the bracket, which leaves the number of residues open.
    EXPECT_TRUE(capture.contains(Level::Info, "InApp: folder Stale silently healed ("));
    EXPECT_FALSE(m_tmp.exists("home/Stale/.zul-recovery"));
    EXPECT_EQ(status_of(stale), "unlocked");
    // The folder that vanished from disk is reported, never counted as healed.
    EXPECT_TRUE(capture.contains("Gone"));
    EXPECT_NE(status_of(gone), "locked");
}

TEST_F(SweepTest, AFolderWhoseDriveIsUnpluggedIsSkipped) {
    // Swept while its drive is away, a partly locked folder would be judged by a path that now falls to
    // the disk below it.
    store_pin();
    MountTablePlatform drives(platform::linux_platform());
    // Makes the home folder a drive of its own in the mount table, so that it can be unplugged
    // later without touching a real mount.
    drives.plug({m_tmp / "home", "ext4", false, false, "uuid:5150"});
    const auto id = add_folder("Docs");
    set_status(id, "partial_failure");
    auto m = manifest();
    // Proves that the folder counts as online while the drive is plugged in; without this the skip
    // below could have another cause.
    ASSERT_FALSE(core::volume::offline_folder_volume(m, drives, mf::list_folders(m).value().front()));
    drives.unplug(m_tmp / "home");
    // Leaves the path empty, as it would be without the drive. A sweep that did not check the
    // volume would find the folder missing.
    fs::rename(folder_path("Docs"), m_tmp / "away");

    log::Capture capture;
    EXPECT_TRUE(lc::auto_heal_sweep(drives, m, "InApp").empty());
    EXPECT_TRUE(capture.contains(Level::Debug, "InApp: folder Docs on offline volume, skipping"));
    // The status must outlast the absence, so that the folder can still be repaired once the drive
    // is back.
    EXPECT_EQ(status_of(id), "partial_failure");
}

}  // namespace
}  // namespace zul::testing
