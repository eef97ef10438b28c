/*
 * Checks how the desktop program reacts to a window close, a tray choice, an exit request and a
 * second start. The first two tests feed tables of plain values to decide_close; the rest run the
 * handlers against a real manifest and real folders in a private home. A handler's effects are
 * read back from four places: the recorded window calls, the shell's events, the log capture and
 * the folder status in the manifest. Window calls and events add up within a test, so later counts
 * include earlier steps unless the calls are cleared. Waiting is recorded on two separate clocks,
 * m_clock for startup recovery and m_platform for the operation lock, so no test really sleeps.
 */
#include "app/lifecycle/handlers.hpp"

#include "lifecycle_fixture.hpp"
#include "log/log.hpp"

namespace zul::testing {
namespace {

using lc::CloseDecision;
using lc::PinState;
using log::Level;

// One row of a decision table. An empty unlocked means the number of unlocked folders could not be
// read, which is not the same as 0.
struct CloseCase {
    bool exiting;
    PinState pin;
    std::optional<std::size_t> unlocked;
    CloseDecision expected;
};

// Checks each case against decide_close, with `tray_host` passed when given (its default otherwise).
template <std::size_t N>
void expect_close_decisions(const CloseCase (&cases)[N], std::optional<bool> tray_host) {
    for (const auto& c : cases) {
        // Leaving the fourth argument out, rather than passing true, puts decide_close's own
        // default under test as well.
        const auto got = tray_host ? lc::decide_close(c.exiting, c.pin, c.unlocked, *tray_host)
                                   : lc::decide_close(c.exiting, c.pin, c.unlocked);
        // 99 stands for an empty count in the failure message; no row uses it as a real count.
        EXPECT_EQ(got, c.expected) << c.exiting << " " << static_cast<int>(c.pin) << " "
                                   << c.unlocked.value_or(99);
    }
}

TEST(CloseDecisionTable, OnlyAnExitOrAMissingPinLetsTheWindowClose) {
    // The rows show which input wins. Exiting closes even with 2 folders unlocked, and a missing
    // PIN closes even with 3. Only after those two does the count matter: 1 warns, while 0 or an
    // unreadable count hides.
    const CloseCase cases[] = {
        {true, PinState::Stored, 2, CloseDecision::Close},
        {true, PinState::Unreadable, std::nullopt, CloseDecision::Close},
        {true, PinState::None, 0, CloseDecision::Close},
        {false, PinState::None, 3, CloseDecision::Close},
        {false, PinState::Stored, 1, CloseDecision::Warn},
        {false, PinState::Stored, 0, CloseDecision::Hide},
        {false, PinState::Stored, std::nullopt, CloseDecision::Hide},  // the list could not be read
        {false, PinState::Unreadable, 1, CloseDecision::Warn},         // counts as a PIN being set
        {false, PinState::Unreadable, std::nullopt, CloseDecision::Hide},
    };
    expect_close_decisions(cases, std::nullopt);
    EXPECT_EQ(lc::to_text(CloseDecision::Warn), "warn");
}

// Without a tray host a hidden window could never come back: every close that would hide it or warn runs
// the Quit flow instead; an exit, or no PIN, still lets the window close.
TEST(CloseDecisionTable, WithoutATrayHostTheCloseQuits) {
    // The inputs repeat rows of the table above, so the two can be compared: with a PIN stored, a
    // count of 1 turns from Warn to Quit and a count of 0 from Hide to Quit, while the two Close
    // rows stay as they were.
    const CloseCase cases[] = {
        {true, PinState::Stored, 2, CloseDecision::Close},
        {false, PinState::None, 3, CloseDecision::Close},
        {false, PinState::Stored, 1, CloseDecision::Quit},
        {false, PinState::Stored, 0, CloseDecision::Quit},
        {false, PinState::Unreadable, std::nullopt, CloseDecision::Quit},
    };
    expect_close_decisions(cases, false);
    EXPECT_EQ(lc::to_text(CloseDecision::Quit), "quit");
}

class HandlersTest : public LifecycleFixture {};

// Walks one manifest through the four outcomes in turn, so each step depends on the state the
// previous one left behind.
TEST_F(HandlersTest, CloseWarnsWhileFoldersAreUnlockedAndHidesOtherwise) {
    // No PIN yet: the close goes ahead.
    add_folder("Docs");
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Close);
    EXPECT_TRUE(m_window.calls.empty());

    store_pin();
    const auto id = add_folder("Photos");
    // partial_failure together with a session ending far in the future makes Photos count as
    // unlocked, although its status is not "unlocked".
    set_status(id, "partial_failure");
    give_session(id, 4'000'000'000);
    // Docs was the first folder inserted into a fresh manifest, so its id is 1. It has to be
    // locked here, or it would count as unlocked too and the later step that locks Photos would
    // still warn.
    lock(1);
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Warn);
    EXPECT_EQ(event_names(), std::vector<std::string>{"window-close-warning"});
    EXPECT_TRUE(m_window.calls.empty());

    // This changes only the manifest row; the files of Photos stay plain on disk. The row is
    // enough to bring the count to 0.
    set_status(id, "locked");
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Hide);
    EXPECT_EQ(m_window.calls, std::vector<std::string>{"hide"});
    EXPECT_EQ(m_shell.events().size(), 1u);

    // The warning counts what the page counts: a folder that reads as not found is not unlocked.
    set_status(id, "partial_failure");
    // The row again says partial_failure, as in the step that warned, but the folder is gone from
    // disk, so the count is 0 and the close hides without a second event.
    fs::remove_all(folder_path("Photos"));
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Hide);
    EXPECT_EQ(m_shell.events().size(), 1u);

    // With nothing unlocked the same call has just answered Hide, so the Close here comes from the
    // exit flag alone.
    m_runtime.exit_in_progress.store(true);
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Close);
}

TEST_F(HandlersTest, WithoutATrayHostTheCloseRunsTheQuitFlowAndNeverHides) {
    store_pin();
    add_folder("Docs");
    log::Capture capture;
    // Docs is still unlocked and a PIN is stored, which would warn if there were a tray; the false
    // argument turns that into Quit.
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window, false), CloseDecision::Quit);
    // The window is brought forward because the page has to put its question to the user.
    EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "focus"}));
    EXPECT_EQ(event_names(), std::vector<std::string>{"close-requested"});
    EXPECT_TRUE(capture.contains(Level::Info,
                                 "CloseRequested: no tray to hide to; quitting — routing through exit scan"));
    EXPECT_TRUE(m_shell.exit_requests().empty());  // the page asks first
}

TEST_F(HandlersTest, EveryQuitSourceRunsTheSameFlowUnderItsOwnLine) {
    const std::pair<lc::QuitSource, const char*> sources[] = {
        {lc::QuitSource::Tray, "Tray: Quit requested — routing through exit scan"},
        {lc::QuitSource::Shortcut, "Ctrl+Q: Quit requested — routing through exit scan"},
        {lc::QuitSource::WindowClose,
         "CloseRequested: no tray to hide to; quitting — routing through exit scan"},
    };
    for (const auto& [source, line] : sources) {
        // The calls are cleared for each source so that each must show and focus by itself. The
        // shell's events are not cleared, which is why three are expected after the loop.
        m_window.calls.clear();
        log::Capture capture;
        lc::on_quit_requested(m_ctx, m_window, source);
        EXPECT_TRUE(capture.contains(Level::Info, line)) << line;
        EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "focus"}));
    }
    EXPECT_EQ(event_names(), (std::vector<std::string>(3, "close-requested")));
    m_window.present = false;
    lc::on_quit_requested(m_ctx, m_window, lc::QuitSource::Shortcut);
    EXPECT_EQ(m_shell.events().size(), 3u);  // no window, no event
}

TEST_F(HandlersTest, CloseWithAManifestThatCannotBeOpenedHides) {
    store_pin();
    // The fault sits on m_platform, which the handler reaches through m_ctx. Fixture helpers such
    // as store_pin open the manifest with linux_platform() and are not affected by it.
    m_platform.fail(platform::FsOp::CreateDir, 1, EIO, 10, "ZUL");
    log::Capture capture;
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Hide);
    // The message is checked in two pieces, before and after the system's own error text, so the
    // test does not depend on that wording.
    EXPECT_TRUE(capture.contains(Level::Warn, "CloseRequested: manifest open failed (IO error: "));
    EXPECT_TRUE(capture.contains(Level::Warn, "); defaulting to hide"));
    EXPECT_EQ(m_window.calls, std::vector<std::string>{"hide"});
}

TEST_F(HandlersTest, CloseAfterTheDataFolderWasWipedClosesWithoutRecreatingIt) {
    store_pin();
    fs::remove_all(data_dir());
    // A wiped data folder is treated differently from a manifest that fails to open: here the
    // window closes, as it does with no PIN, instead of hiding.
    EXPECT_EQ(lc::handle_window_close(m_ctx, m_window), CloseDecision::Close);
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(HandlersTest, TrayItemsShowLockAllAndRouteQuitThroughThePage) {
    store_pin();
    const auto a = add_folder("A");
    const auto b = add_folder("B");
    log::Capture capture;

    lc::on_tray_menu_event(m_ctx, m_window, "show");
    EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "focus"}));

    // Cleared so that the empty list checked below speaks for lock_all alone and not for the
    // "show" item before it.
    m_window.calls.clear();
    lc::on_tray_menu_event(m_ctx, m_window, "lock_all");
    EXPECT_EQ(status_of(a), "locked");
    EXPECT_EQ(status_of(b), "locked");
    EXPECT_TRUE(capture.contains(Level::Info, "Tray: Lock All requested"));
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Tray: locked folder {}", a)));
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Tray: locked folder {}", b)));
    EXPECT_TRUE(m_window.calls.empty());  // neither shown nor focused
    // Two folders were locked but the page gets a single event for the whole action.
    EXPECT_EQ(event_names(), std::vector<std::string>{"tray-lock-all"});

    lc::on_tray_menu_event(m_ctx, m_window, "quit");
    EXPECT_TRUE(capture.contains(Level::Info, "Tray: Quit requested — routing through exit scan"));
    EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "focus"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tray-lock-all", "close-requested"}));
    // The Quit item only raises the question. Neither the exit request nor the exit flag may be
    // set yet, since the flag would make a later close skip its warning.
    EXPECT_TRUE(m_shell.exit_requests().empty());
    EXPECT_FALSE(m_runtime.exit_in_progress.load());

    lc::on_tray_menu_event(m_ctx, m_window, "settings");  // unknown ids do nothing
    EXPECT_EQ(m_shell.events().size(), 2u);
}

TEST_F(HandlersTest, TrayLockAllReportsRefusalsAndWithoutAWindowSendsNothing) {
    store_pin();
    const auto id = add_folder("A");
    m_window.present = false;
    // The lock is held for as long as this object lives, here to the end of the test, so the
    // relock is refused.
    auto held = hold_operation_lock();
    log::Capture capture;
    lc::on_tray_menu_event(m_ctx, m_window, "lock_all");
    // Without a window there is no page to tell, so the log is where the refusal and its reason
    // show up.
    EXPECT_TRUE(capture.contains(
        Level::Error,
        fmt::format("Tray: failed to lock folder {}: Another ZUL operation is already running.", id)));
    EXPECT_TRUE(m_shell.events().empty());
    lc::on_tray_menu_event(m_ctx, m_window, "quit");
    lc::on_tray_menu_event(m_ctx, m_window, "show");
    lc::on_tray_secondary_activate(m_window);
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_TRUE(m_window.calls.empty());
}

TEST_F(HandlersTest, SecondaryActivationShowsTheWindow) {
    lc::on_tray_secondary_activate(m_window);
    EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "focus"}));
}

// ---- exit --------------------------------------------------------------------------------------------

TEST_F(HandlersTest, ExitWaitsForStartupRecoveryInPollStepsUpToTheLimit) {
    log::Capture capture;
    lc::on_exit_requested(m_ctx);
    EXPECT_TRUE(m_runtime.exit_in_progress.load());
    // startup_recovery_done is never set here, so the wait runs to its limit: 40 pauses of 50 ms
    // make the 2 s named in the warning.
    EXPECT_EQ(m_clock.sleeps(), std::vector<milliseconds>(40, milliseconds{50}));
    EXPECT_TRUE(capture.contains(Level::Info, "App exit requested — relocking all unlocked folders"));
    EXPECT_TRUE(capture.contains(
        Level::Warn, "Startup recovery still running after 2s; proceeding with exit relock anyway"));
}

TEST_F(HandlersTest, ExitStopsWaitingOnceStartupRecoveryIsDone) {
    // The hook runs inside the pause and gets the number of pauses so far. The flag is set during
    // the 7th, so the wait ends there instead of going on to 40.
    m_clock.on_sleep = [&](int n) {
        if (n == 7)
            m_runtime.startup_recovery_done.store(true);
    };
    log::Capture capture;
    lc::on_exit_requested(m_ctx);
    EXPECT_EQ(m_clock.sleeps().size(), 7u);
    EXPECT_FALSE(capture.contains("Startup recovery still running"));

    // Already done: no wait at all.
    commands::AppRuntime done;
    done.startup_recovery_done.store(true);
    // A new clock starts with no recorded pauses; m_clock already holds the 7 from the first exit.
    ManualClock clock;
    lc::LifecycleContext ctx{m_platform, m_shell, done, clock, lc::Timings{}};
    lc::on_exit_requested(ctx);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(HandlersTest, ExitRelocksEveryUnlockedFolderUnlessTheUserChoseNotTo) {
    store_pin();
    const auto a = add_folder("A");
    m_runtime.startup_recovery_done.store(true);
    {
        m_runtime.quit_without_locking.store(true);
        log::Capture capture;
        lc::on_exit_requested(m_ctx);
        EXPECT_TRUE(capture.contains(
            Level::Info, "Skipping ExitRequested fallback relock (user chose quit-without-locking)"));
        EXPECT_EQ(status_of(a), "unlocked");
    }
    // m_runtime keeps quit_without_locking set from the block above, so the relocking exit needs a
    // runtime of its own. The folder is still unlocked in the shared manifest.
    commands::AppRuntime runtime;
    runtime.startup_recovery_done.store(true);
    lc::LifecycleContext ctx{m_platform, m_shell, runtime, m_clock, lc::Timings{}};
    log::Capture capture;
    lc::on_exit_requested(ctx);
    EXPECT_EQ(status_of(a), "locked");
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Exit relock: locked folder {}", a)));
    EXPECT_FALSE(capture.contains(Level::Error, ""));
    EXPECT_FALSE(capture.contains("Exit relock: waiting"));  // nothing was busy
}

// A running operation holding the lock used to make every exit relock fail at once and end the program
// with folders unlocked and nothing said.
TEST_F(HandlersTest, ExitWaitsForARunningOperationThenRelocks) {
    store_pin();
    const auto id = add_folder("A");
    m_runtime.startup_recovery_done.store(true);
    // Wrapped in an optional so that the hook below can release the lock in the middle of the
    // exit's wait.
    std::optional<core::session::OperationLock> held(hold_operation_lock());
    // This is the platform's hook, not the one on m_clock: waiting for the operation lock pauses
    // through the platform, while waiting for startup recovery pauses through the lifecycle clock.
    m_platform.on_sleep = [&](int n) {
        if (n == 5)
            held.reset();
    };
    log::Capture capture;
    lc::on_exit_requested(m_ctx);
    // Shows that the hook reached its 5th pause, so the exit really did wait before it relocked.
    EXPECT_FALSE(held.has_value());
    EXPECT_TRUE(capture.contains(Level::Info, "Exit relock: waiting up to 30 s for the running operation"));
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Exit relock: locked folder {}", id)));
    // The page is told what the exit waits for, and when the wait is over.
    const auto events = m_shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "lock-waiting");
    ASSERT_TRUE(events[0].payload.is_string());
    // rfind with position 0 tests only the beginning of the text, so whatever follows that
    // sentence is free to vary.
    EXPECT_EQ(events[0].payload.get<std::string>().rfind("Another ZUL operation is already running.", 0), 0u);
    EXPECT_EQ(events[1].name, "lock-waiting");
    // A null payload under the same event name marks the end of the wait.
    EXPECT_EQ(events[1].payload, nlohmann::json(nullptr));
}

// A folder whose repair an exit stopped is not relocked (it is not unlocked), and the log says why.
TEST_F(HandlersTest, ExitNamesTheFoldersThatAwaitARepair) {
    store_pin();
    const auto open = add_folder("Open");
    const auto stuck = add_folder("Stuck");
    set_status(stuck, "recovery_required");
    m_runtime.startup_recovery_done.store(true);
    log::Capture capture;
    lc::on_exit_requested(m_ctx);
    EXPECT_EQ(status_of(open), "locked");
    EXPECT_EQ(status_of(stuck), "recovery_required");
    EXPECT_TRUE(capture.contains(
        Level::Error,
        fmt::format("Exit: folder {} awaits a repair (recovery_required) and is left as it is until "
                    "the next start: {}",
                    stuck, folder_path("Stuck").string())));
    EXPECT_TRUE(m_shell.events().empty());  // nothing was waited for
}

TEST_F(HandlersTest, ExitWaitIsBoundedAndNamesEveryFolderLeftUnlocked) {
    store_pin();
    const auto id = add_folder("A");
    m_runtime.startup_recovery_done.store(true);
    // This setting outlives the test's own objects, so the fixture's destructor puts the default
    // back for the next test.
    commands::set_exit_lock_wait(milliseconds{700});
    auto held = hold_operation_lock();
    log::Capture capture;
    lc::on_exit_requested(m_ctx);
    // The sum of the pauses is compared, so the length of a single pause may change as long as the
    // total stays at the limit.
    EXPECT_EQ(platform_slept(), milliseconds{700});
    EXPECT_EQ(status_of(id), "unlocked");
    EXPECT_TRUE(capture.contains(
        Level::Error,
        fmt::format("Exit relock: failed folder {}: Another ZUL operation is already running.", id)));
    // Besides the failed attempt, a second line gives the path of the folder that stays open.
    EXPECT_TRUE(capture.contains(
        Level::Error, fmt::format("Exit: folder {} is left unlocked: {}", id, folder_path("A").string())));
}

// proceed_exit and the exit handler after it share one wait: the handler does not wait a second time.
TEST_F(HandlersTest, ProceedExitAndTheExitHandlerShareOneWait) {
    store_pin();
    add_folder("A");
    m_runtime.startup_recovery_done.store(true);
    commands::set_exit_lock_wait(milliseconds{500});
    auto held = hold_operation_lock();
    commands::TaskRuntime tasks{1, 1};
    commands::CommandContext cctx{m_platform, m_shell, &m_runtime, tasks};
    std::optional<commands::CommandResult> got;
    ASSERT_TRUE(commands::dispatch_command(
        cctx, "proceed_exit", {{"lockBeforeExit", true}},
        commands::Reply([&](const commands::Answer& v) { got = v; },
                        [&](const commands::Answer& v) { got = std::unexpected(v.dump()); })));
    // The checks below read what the task did, so it must have finished before they run.
    tasks.wait_idle();  // proceed_exit runs as a task, off the window's thread
    // The exit goes ahead although the folder could not be locked within the 500 ms.
    EXPECT_EQ(m_shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(platform_slept(), milliseconds{500});
    lc::on_exit_requested(m_ctx);
    // The lock is still held, so a second wait would have brought the total to 1000 ms.
    EXPECT_EQ(platform_slept(), milliseconds{500});
}

// Quitting without locking ends at once, even while another operation holds the lock with a folder
// "locking": the exit opens no manifest and waits for nothing (an operation cut short is repaired at the
// next start, as after a crash).
TEST_F(HandlersTest, ExitWithoutLockingEndsAtOnceEvenWithAFolderInProgress) {
    store_pin();
    const auto id = add_folder("A");
    set_status(id, "locking");
    m_runtime.startup_recovery_done.store(true);
    m_runtime.quit_without_locking.store(true);
    // Held throughout, so an exit that tried to take the lock would have to pause and leave a
    // trace in the platform's sleeps.
    auto held = hold_operation_lock("lock");
    fs::remove_all(data_dir());  // an exit that opened the manifest would make it again
    lc::on_exit_requested(m_ctx);
    EXPECT_TRUE(m_platform.sleeps().empty());
    EXPECT_FALSE(fs::exists(data_dir() / "manifest.db"));
}

// An exit that came before the set-up (a signal while the program starts) has no start-up recovery to
// wait for: it relocks at once.
TEST_F(HandlersTest, AnExitBeforeTheSetUpRelocksWithoutWaitingForStartupRecovery) {
    store_pin();
    const auto id = add_folder("A");
    log::Capture capture;
    // startup_recovery_done is still false here. The false argument is what skips the wait, which
    // would otherwise run through all 40 pauses.
    lc::on_exit_requested(m_ctx, false);
    EXPECT_TRUE(m_clock.sleeps().empty());
    EXPECT_FALSE(capture.contains("Startup recovery still running"));
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Exit relock: locked folder {}", id)));
}

TEST_F(HandlersTest, ExitAfterTheDataFolderWasWipedLeavesItAbsent) {
    store_pin();
    add_folder("A");
    fs::remove_all(data_dir());
    // Set so that the exit goes past the recovery wait straight to the step that looks for the
    // manifest.
    m_runtime.startup_recovery_done.store(true);
    lc::on_exit_requested(m_ctx);
    EXPECT_FALSE(fs::exists(data_dir()));
}

// ---- second start ------------------------------------------------------------------------------------

TEST_F(HandlersTest, ASecondStartBringsTheWindowBackUnlessThisInstanceIsExiting) {
    EXPECT_EQ(lc::on_second_instance(m_runtime, m_window), lc::SecondStartAnswer::Shown);
    // unminimize comes between show and focus, a step that the tray's "show" item does not take.
    EXPECT_EQ(m_window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));

    m_window.calls.clear();
    m_runtime.exit_in_progress.store(true);
    EXPECT_EQ(lc::on_second_instance(m_runtime, m_window), lc::SecondStartAnswer::Exiting);
    EXPECT_TRUE(m_window.calls.empty());
}

TEST_F(HandlersTest, TheSecondStartWaitsABoundedTimeForAnExitingFirst) {
    int asked = 0;
    // The callback says whether the first instance is still running. It answers true on calls 1 to
    // 3 and false on call 4, so there are three pauses and the result is true, meaning the first
    // one has gone.
    EXPECT_TRUE(lc::wait_for_first_instance_exit(
        m_clock, [&] { return ++asked < 4; }, milliseconds{1000}, milliseconds{100}));
    EXPECT_EQ(m_clock.sleeps().size(), 3u);

    ManualClock clock;
    // An instance that never ends uses up the whole limit: 1000 ms in steps of 100 ms gives 10
    // pauses, and the result is false.
    EXPECT_FALSE(lc::wait_for_first_instance_exit(
        clock, [] { return true; }, milliseconds{1000}, milliseconds{100}));
    EXPECT_EQ(clock.sleeps().size(), 10u);
}

}  // namespace
}  // namespace zul::testing
