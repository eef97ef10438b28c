#include "app/lifecycle/relock_loop.hpp"

#include <cerrno>

#include "lifecycle_fixture.hpp"
#include "log/log.hpp"

namespace zul::testing {
namespace {

using log::Level;

class RelockLoopTest : public LifecycleFixture {};

TEST_F(RelockLoopTest, APassRelocksExpiredUnlocksAndTellsThePage) {
    store_pin();
    const auto expired = add_folder("Expired");
    const auto running = add_folder("Running");
    expire(expired);
    give_session(running, 4'000'000'000);
    log::Capture capture;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(expired), "locked");
    EXPECT_EQ(status_of(running), "unlocked");
    EXPECT_FALSE(fs::exists(folder_path("Expired")));
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("InApp loop: relocked folder {}", expired)));
    EXPECT_TRUE(capture.contains(Level::Debug, "InApp: folder Running clean"));
    EXPECT_EQ(event_names(), std::vector<std::string>{"folder-relocked"});

    // Nothing expired: no event.
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(m_shell.events().size(), 1u);
}

TEST_F(RelockLoopTest, ARefusedRelockIsLoggedPerFolderAndStillTellsThePage) {
    store_pin();
    const auto id = add_folder("Docs");
    expire(id);
    auto held = hold_operation_lock();
    log::Capture capture;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_TRUE(capture.contains(
        Level::Error, fmt::format("InApp loop: failed to relock folder {}: Another ZUL operation is "
                                  "already running. Current holder: lock_all",
                                  id)));
    EXPECT_EQ(event_names(), std::vector<std::string>{"folder-relocked"});
    EXPECT_EQ(status_of(id), "unlocked");
}

// A session ends by the platform's clock: the pass before its last second keeps the folder open, the pass
// after it locks the folder, and no test waits for either.
TEST_F(RelockLoopTest, ASessionEndsWhenThePlatformClockPassesIt) {
    store_pin();
    const auto id = add_folder("Docs");
    const std::int64_t ends = 1'900'000'000;
    {
        auto m = manifest();
        ASSERT_TRUE(m.connection().execute(
            fmt::format("UPDATE folders SET session_expires_at = {} WHERE id = {}", ends, id)));
    }
    m_platform.set_now(std::chrono::system_clock::time_point{std::chrono::seconds(ends - 60)});
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(id), "unlocked");

    m_platform.advance_clock(std::chrono::seconds(60) + std::chrono::milliseconds(999));  // its last second
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(id), "unlocked");
    EXPECT_TRUE(m_shell.events().empty());

    m_platform.advance_clock(std::chrono::milliseconds(1));
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_EQ(event_names(), std::vector<std::string>{"folder-relocked"});
}

// A folder left "unlocked" with no session (its first lock was refused while another operation ran, a
// repair stopped) would stay open for good: the pass locks it with the expired ones.  A partial failure
// with no session is a lock that left entries plain on purpose, which locking again cannot change.
TEST_F(RelockLoopTest, APassAlsoRelocksAFolderLeftUnlockedWithNoSession) {
    store_pin();
    const auto open = add_folder("Open");
    const auto running = add_folder("Running");
    const auto partial = add_folder("Partial");
    give_session(running, 4'000'000'000);
    lock(partial);
    set_status(partial, "partial_failure");
    log::Capture capture;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(open), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Open")));
    EXPECT_EQ(status_of(running), "unlocked");
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("InApp loop: relocked folder {}", open)));
    EXPECT_FALSE(capture.contains(Level::Info, fmt::format("InApp loop: relocked folder {}", partial)));
    EXPECT_EQ(event_names(), std::vector<std::string>{"folder-relocked"});

    // While another operation holds the lock, the folder is tried again at the next pass.
    const auto later = add_folder("Later");
    {
        auto held = hold_operation_lock();
        EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
        EXPECT_EQ(status_of(later), "unlocked");
    }
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_EQ(status_of(later), "locked");
}

// After an uninstall removed the data folder the loop keeps running but must not bring the folder back.
TEST_F(RelockLoopTest, AMissingDataFolderIsNeverCreatedAgain) {
    store_pin();
    fs::remove_all(data_dir());
    log::Capture capture;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::NoManifest);
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(capture.contains(Level::Debug, "InApp loop: no manifest ("));
    EXPECT_TRUE(m_shell.events().empty());
}

// One failed open used to end the loop for the life of the process; the next pass must relock.
TEST_F(RelockLoopTest, TheLoopSleepsFirstAndOutlivesAManifestThatCannotBeOpened) {
    store_pin();
    const auto id = add_folder("Docs");
    expire(id);
    m_ctx.timings.relock_interval = milliseconds{1234};
    m_platform.fail(platform::FsOp::CreateDir, 1, EIO, 1, "ZUL");
    std::stop_source stop;
    std::vector<std::string> status_after_sleep;
    m_clock.on_sleep = [&](int n) {
        status_after_sleep.push_back(status_of(id));
        if (n == 3)
            stop.request_stop();
    };
    log::Capture capture;
    lc::in_app_relock_loop(m_ctx, stop.get_token());
    EXPECT_EQ(m_clock.sleeps(), (std::vector<milliseconds>(3, milliseconds{1234})));
    // Before the first pass nothing was relocked; the first pass failed to open the manifest; the second
    // relocked; the loop ended at the stop request without a fourth pass.
    EXPECT_EQ(status_after_sleep, (std::vector<std::string>{"unlocked", "unlocked", "locked"}));
    EXPECT_TRUE(capture.contains(Level::Warn, "InApp loop: manifest unavailable (IO error: "));
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("InApp loop: relocked folder {}", id)));
}

// After an exit request the exit relock does the relocking; the loop runs no further pass.
TEST_F(RelockLoopTest, TheLoopEndsOnceAnExitIsRequested) {
    store_pin();
    const auto id = add_folder("Docs");
    expire(id);
    m_clock.on_sleep = [&](int) { m_runtime.exit_in_progress.store(true); };
    lc::in_app_relock_loop(m_ctx);
    EXPECT_EQ(m_clock.sleeps().size(), 1u);
    EXPECT_EQ(status_of(id), "unlocked");
    EXPECT_TRUE(m_shell.events().empty());
}

// A folder whose hidden copy was deleted by hand reads otherwise after the sweep: the page hears of it at
// once, without a relock, and a pass that changed nothing sends nothing.
TEST_F(RelockLoopTest, AWatchedPassTellsThePageOfAStateChangedInTheBackground) {
    store_pin();
    const auto id = add_folder("Docs");
    lock(id);
    lc::FolderStateWatch watch;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx, &watch), lc::PassResult::Ran);
    EXPECT_EQ(event_names(), std::vector<std::string>{"folder-state-changed"});  // the first look
    EXPECT_EQ(lc::relock_loop_pass(m_ctx, &watch), lc::PassResult::Ran);
    EXPECT_EQ(m_shell.events().size(), 1u);

    for (const auto& entry : fs::directory_iterator(folder_path("Docs").parent_path()))
        if (entry.path().filename().string().ends_with(".noindex"))
            fs::remove_all(entry.path());
    EXPECT_EQ(lc::relock_loop_pass(m_ctx, &watch), lc::PassResult::Ran);
    EXPECT_EQ(status_of(id), "partial_failure");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"folder-state-changed", "folder-state-changed"}));

    // A change the relock already reported goes out once, as "folder-relocked".
    const auto other = add_folder("Other");
    expire(other);
    EXPECT_EQ(lc::relock_loop_pass(m_ctx, &watch), lc::PassResult::Ran);
    const auto names = event_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "folder-relocked");
    EXPECT_EQ(lc::relock_loop_pass(m_ctx, &watch), lc::PassResult::Ran);
    EXPECT_EQ(m_shell.events().size(), 3u);
}

TEST_F(RelockLoopTest, WithoutAPinAPassChangesNothing) {
    const auto id = add_folder("Docs");
    expire(id);
    log::Capture capture;
    EXPECT_EQ(lc::relock_loop_pass(m_ctx), lc::PassResult::Ran);
    EXPECT_TRUE(capture.contains(Level::Error, "Cannot relock: no PIN set in manifest"));
    EXPECT_TRUE(capture.contains(Level::Debug, "InApp: no PIN set, skipping auto-heal sweep"));
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(status_of(id), "unlocked");
}

}  // namespace
}  // namespace zul::testing
