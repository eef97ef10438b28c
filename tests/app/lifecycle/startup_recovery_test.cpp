/*
 * Runs the start-up recovery pass over a temporary home with real folders and a manifest, after
 * preparing what an interrupted run leaves behind: a stuck status, a recovery file, an expired
 * unlock or a pending batch marker. Results are read from the manifest, the recorded shell events
 * and the captured log. Whether the pass did its work or skipped it, it has to set the done flag
 * and send the completion event. The last test runs it beside the relock loop and the exit
 * handler, with the operation lock between them.
 */
#include "app/lifecycle/startup_recovery.hpp"

#include <thread>

#include "app/lifecycle/relock_loop.hpp"

#include "lifecycle_fixture.hpp"
#include "log/log.hpp"

namespace zul::testing {
namespace {

using log::Level;

class StartupRecoveryTest : public LifecycleFixture {
  protected:
    void run() { lc::run_startup_recovery(m_ctx); }

    // The completion event has to be the last one, with a null payload, so any event sent after it
    // fails here. The ASSERT guards back() on an empty list; it leaves this helper only, and the
    // calling test goes on.
    void expect_finished() {
        EXPECT_TRUE(m_runtime.startup_recovery_done.load());
        ASSERT_FALSE(m_shell.events().empty());
        EXPECT_EQ(m_shell.events().back().name, "startup-recovery-complete");
        EXPECT_EQ(m_shell.events().back().payload, nlohmann::json(nullptr));
    }
};

// With no data folder each manifest step is skipped silently: one event, no log line, and the pass
// still counts as done.
TEST_F(StartupRecoveryTest, WithoutAManifestOnlyTheFlagAndTheEventRemain) {
    m_platform.no_data_dir = true;
    log::Capture capture;
    run();
    expect_finished();
    EXPECT_EQ(m_shell.events().size(), 1u);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(StartupRecoveryTest, MigratesOnlyTheLegacyFullLevel) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> after;
    };
    // Only "-1" is rewritten, to "65536". "8" and "4096" are kept although they are lower, and
    // "many", which is no number, is neither reset nor treated as an error.
    const Case cases[] = {
        {"-1", "65536"}, {"8", "8"}, {"4096", "4096"}, {"65536", "65536"}, {"many", "many"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        {
            auto m = manifest();
            if (c.stored)
                ASSERT_TRUE(mf::set_setting(m, mf::SETTING_CONCEAL_BYTES, *c.stored));
            else
                ASSERT_TRUE(mf::delete_setting(m, mf::SETTING_CONCEAL_BYTES));
        }
        log::Capture capture;
        run();
        EXPECT_EQ(setting(mf::SETTING_CONCEAL_BYTES), c.after);
        // Checks both directions: the line must be there for "-1" and must be missing for the
        // other rows, including "65536", which already holds the new value.
        EXPECT_EQ(capture.contains(Level::Info,
                                   "Migrating global conceal_bytes from -1 (Full) to 65536 (Thorough)"),
                  c.stored == "-1");
    }
}

TEST_F(StartupRecoveryTest, FoldersLeftLockingOrUnlockingNeedRecovery) {
    const auto unlocking = add_folder("Unlocking");
    const auto locking = add_folder("Locking");
    const auto fine = add_folder("Fine");
    set_status(unlocking, "unlocking");
    set_status(locking, "locking");
    {
        // Only one of the two stuck folders gets a phase, so the log lines below cover both forms,
        // None and Some("flip_headers"). The block closes this handle before the pass opens the
        // manifest.
        auto m = manifest();
        ASSERT_TRUE(mf::set_phase(m, locking, mf::FolderPhase::FlipHeaders));
    }
    log::Capture capture;
    run();  // no PIN: the sweep does not touch the folders afterwards
    EXPECT_TRUE(capture.contains(
        Level::Warn,
        fmt::format("Startup recovery: folder {} stuck in 'unlocking' state (phase: None)", unlocking)));
    EXPECT_TRUE(capture.contains(
        Level::Warn,
        fmt::format("Startup recovery: folder {} stuck in 'locking' state (phase: Some(\"flip_headers\"))",
                    locking)));
    // Both stuck states end in the same status, whatever the phase was; a folder at rest keeps its
    // own.
    EXPECT_EQ(status_of(unlocking), "recovery_required");
    EXPECT_EQ(status_of(locking), "recovery_required");
    EXPECT_EQ(status_of(fine), "unlocked");
    expect_finished();
}

TEST_F(StartupRecoveryTest, HealsRelocksExpiredUnlocksAndReportsOrphansBeforeFinishing) {
    store_pin();
    const auto stale = add_folder("Stale");
    leave_recovery_file("Stale");
    const auto expired = add_folder("Expired");
    expire(expired);
    // A locked folder in the home folder whose manifest record is gone.
    const auto orphan = add_folder("Orphan");
    // Locking comes first because it works on the recorded folder. Deleting the record afterwards
    // leaves a locked folder on disk that the manifest does not know.
    lock(orphan);
    {
        auto m = manifest();
        ASSERT_TRUE(mf::delete_folder(m, orphan));
    }
    log::Capture capture;
    run();
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Startup: relocked expired folder {}", expired)));
    EXPECT_EQ(status_of(expired), "locked");
    EXPECT_EQ(status_of(stale), "unlocked");
    EXPECT_TRUE(
        capture.contains(Level::Warn, fmt::format("Startup: found orphaned locked folder: Orphan (was {})",
                                                  folder_path("Orphan").string())));
    EXPECT_TRUE(capture.contains(
        Level::Info, "Startup: 1 orphaned folder(s) found — use scan_for_orphaned_folders to re-adopt"));
    // Nothing is adopted.
    EXPECT_EQ(status_of(orphan), "<gone>");
    const auto events = m_shell.events();
    // Healing and finishing send one event each. The relocked folder and the orphan show up in the
    // log and send none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "folder-healed");
    // The payload is the bare folder name, not an id or an object.
    EXPECT_EQ(events[0].payload, nlohmann::json("Stale"));
    expect_finished();
}

// Once an exit is requested the pass does no more work under the operation lock: it marks what is stuck
// (no lock needed), skips the rest for the next start, and still reports itself done.
TEST_F(StartupRecoveryTest, AnExitRequestStopsThePassAtItsNextStep) {
    store_pin();
    const auto stuck = add_folder("Stuck");
    set_status(stuck, "unlocking");
    add_folder("Stale");
    leave_recovery_file("Stale");
    const auto expired = add_folder("Expired");
    expire(expired);
    set_setting(mf::SETTING_PENDING_BATCH_OP, "lock");
    // Set before the pass starts, so its first check already sees it. Four kinds of work are
    // waiting: a stuck status, a recovery file, an expired unlock and a batch marker. The first
    // alone is handled.
    m_runtime.exit_in_progress.store(true);
    log::Capture capture;
    run();
    EXPECT_EQ(status_of(stuck), "recovery_required");
    EXPECT_TRUE(
        capture.contains(Level::Info, "Startup recovery: exit requested; stopped, the next start goes on"));
    EXPECT_TRUE(m_tmp.exists("home/Stale/.zul-recovery"));     // not healed
    EXPECT_EQ(status_of(expired), "unlocked");                 // the exit relock takes it
    EXPECT_EQ(setting(mf::SETTING_PENDING_BATCH_OP), "lock");  // resumed at the next start
    EXPECT_EQ(m_shell.events().size(), 1u);                    // no "folder-healed"
    expect_finished();
}

TEST_F(StartupRecoveryTest, AnInterruptedLockAllIsResumedAndItsMarkerRemoved) {
    store_pin();
    const auto a = add_folder("A");
    const auto b = add_folder("B");
    const auto c = add_folder("C");
    lock(c);  // already locked: not handed to the lock engine again (which would refuse it)
    set_setting(mf::SETTING_PENDING_BATCH_OP, "lock");
    log::Capture capture;
    run();
    EXPECT_TRUE(capture.contains(Level::Info, "Startup: resuming interrupted lock_all"));
    EXPECT_EQ(status_of(a), "locked");
    EXPECT_EQ(status_of(b), "locked");
    EXPECT_EQ(status_of(c), "locked");
    // Shows that C was filtered out before the batch: handing it over would have been refused and
    // logged as a failure.
    EXPECT_FALSE(capture.contains("Startup lock_all resume: failed for"));
    // The marker is deleted, not emptied; otherwise the next start would resume a batch that is
    // complete.
    EXPECT_EQ(setting(mf::SETTING_PENDING_BATCH_OP), std::nullopt);
    expect_finished();
}

// An unlock all is not resumed: nobody has passed the lock screen at start, so unlocking with the stored
// PIN would open the folders to whoever started the program.
TEST_F(StartupRecoveryTest, AnInterruptedUnlockAllIsDroppedAndUnlocksNothing) {
    store_pin();
    const auto id = add_folder("Docs");
    lock(id);
    // The plus sign is accepted by the parser: "+30" is read as 30 minutes, as the log line below
    // shows.
    set_setting(mf::SETTING_PENDING_BATCH_OP, "unlock:+30");
    log::Capture capture;
    run();
    EXPECT_EQ(status_of(id), "locked");
    // A locked folder is not found under its plain path, so this checks the disk in addition to
    // the recorded status.
    EXPECT_FALSE(fs::exists(folder_path("Docs")));
    // Dropping the batch also removes its marker, so the next start does not meet it again.
    EXPECT_EQ(setting(mf::SETTING_PENDING_BATCH_OP), std::nullopt);
    EXPECT_TRUE(capture.contains(Level::Info, "Startup: interrupted unlock_all (30 min) not resumed"));
    EXPECT_FALSE(capture.contains("resuming interrupted unlock_all"));
    expect_finished();
}

TEST_F(StartupRecoveryTest, AMarkerStaysWhenItCannotBeActedOn) {
    struct Case {
        const char* name;
        std::string marker;
        bool pin;
        bool lock_held;
        const char* line;  // expected, when any
    };
    // Markers must match exactly, so "LOCK" and "lock_all" are not taken for "lock". 4294967296 is
    // 2^32, one more than an unsigned 32-bit number can hold, and the marker is left alone instead
    // of being cut down to 0 minutes. Rows with a null line check just the marker, the status and
    // the flag.
    const Case cases[] = {
        {"unrecognised", "LOCK", true, false, nullptr},
        {"unrecognised", "lock_all", true, false, nullptr},
        {"unrecognised", "unlock:4294967296", true, false, nullptr},
        {"no PIN", "lock", false, false, "Startup: interrupted batch 'lock' left in place: no PIN set"},
        {"no PIN", "unlock:30", false, false,
         "Startup: interrupted batch 'unlock:30' left in place: no PIN set"},
        {"lock held", "lock", true, true,
         "Startup lock_all resume skipped: Another ZUL operation is already running. Current holder: "
         "lock_all"},
        {"lock held", "unlock:30", true, true,
         "Startup unlock_all resume skipped: Another ZUL operation is already running. Current holder: "
         "lock_all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.marker));
        // Each row gets its own home, or the PIN stored for one row would still be there for a "no
        // PIN" row.
        TempDir tmp;
        ScopedHome home(tmp.path());
        RecordingShell shell;
        // A new runtime as well: its done flag starts unset, so the check at the end of the row
        // speaks for this pass.
        commands::AppRuntime runtime;
        lc::LifecycleContext ctx{m_platform, shell, runtime, m_clock, lc::Timings{}};
        if (c.pin)
            store_pin();
        const auto id = add_folder("Docs");
        set_setting(mf::SETTING_PENDING_BATCH_OP, c.marker);
        // Declared outside the if so that the lock is held through the whole pass. It is destroyed
        // before the row's home is restored and deleted.
        std::optional<core::session::OperationLock> held;
        if (c.lock_held)
            held.emplace(hold_operation_lock());
        log::Capture capture;
        lc::run_startup_recovery(ctx);
        // The marker has to survive unchanged so that a later start, with a PIN or with the lock
        // free, can still act on it.
        EXPECT_EQ(setting(mf::SETTING_PENDING_BATCH_OP), c.marker);
        EXPECT_EQ(status_of(id), "unlocked");
        if (c.line) {
            EXPECT_TRUE(capture.contains(c.line)) << c.line;
        }
        EXPECT_TRUE(runtime.startup_recovery_done.load());
    }
}

// At start the recovery thread and the relock loop (and the exit handler) may work at the same time, each
// on its own connection; the operation lock keeps them off each other's folders and nothing is lost.
TEST_F(StartupRecoveryTest, RunsBesideARelockLoopPassAndAnExit) {
    store_pin();
    std::vector<std::int64_t> ids;
    for (const char* name : {"A", "B", "C", "D"}) {
        ids.push_back(add_folder(name));
        expire(ids.back());
    }
    // Gives the pass a batch over the same four folders that the relock loop wants because they
    // have expired, so both compete for each of them.
    set_setting(mf::SETTING_PENDING_BATCH_OP, "lock");
    // The exit handler does not wait for a busy operation lock, so it goes ahead while the other
    // two may still be working.
    commands::set_exit_lock_wait(milliseconds{0});
    std::thread startup([&] { lc::run_startup_recovery(m_ctx); });
    std::thread loop([&] {
        for (int i = 0; i < 3; ++i)
            lc::relock_loop_pass(m_ctx);
    });
    m_clock.on_sleep = [&](int) { std::this_thread::yield(); };
    m_ctx.timings.exit_recovery_wait = milliseconds{0};
    lc::on_exit_requested(m_ctx);
    // Both threads use m_ctx by reference, so they are joined before any result is read and before
    // the fixture goes away.
    startup.join();
    loop.join();
    EXPECT_TRUE(m_runtime.startup_recovery_done.load());
    EXPECT_EQ(m_shell.events_named("startup-recovery-complete").size(), 1u);
    // Whoever got to each folder first locked it; a refused relock is logged and retried, never half done.
    for (auto id : ids) {
        // Either end state is allowed, since an exit or a busy lock may have left a folder for
        // later. A state in between, such as "locking" or "recovery_required", fails.
        const auto status = status_of(id);
        EXPECT_TRUE(status == "locked" || status == "unlocked") << id << " " << status;
    }
    // Nothing competes any more, so one pass must lock whatever was left over. This shows that a
    // refused relock did not lose the folder's expiry.
    lc::relock_loop_pass(m_ctx);
    for (auto id : ids)
        EXPECT_EQ(status_of(id), "locked") << id;
}

}  // namespace
}  // namespace zul::testing
