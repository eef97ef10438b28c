/*
 * Checks application setup by handing setup_app callbacks that record their own names, so both the
 * order of the steps and an early return can be read from one list of strings. Thread bodies are
 * stored instead of run, which lets a test call start-up recovery by hand on its own thread; one
 * test leaves the starter empty and gets real threads. The watchdog tests call watchdog_cleanup
 * directly with a removal callback, then compare the number of calls, the captured log and the
 * stored setting.
 */
#include "app/lifecycle/setup.hpp"

#include <thread>

#include "lifecycle_fixture.hpp"
#include "log/log.hpp"

namespace zul::testing {
namespace {

using core::fileops::TaskDeleteOutcome;

using log::Level;

class SetupTest : public LifecycleFixture {
  protected:
    // One entry per callback call, in call order; a step that runs twice, such as "thread",
    // appears twice.
    std::vector<std::string> m_steps;
    std::vector<std::function<void()>> m_threads;  // bodies of the started threads, not run

    // The callbacks capture this, so they must not be called after the fixture is gone. A test
    // that needs a failing step takes this set and replaces one member; the others go on
    // recording.
    lc::SetupSteps steps() {
        lc::SetupSteps s;
        s.register_runtime = [this] { m_steps.push_back("register"); };
        // The text depends on whether the data folder exists at this moment, so the expected list
        // also fixes that the folder is there by the time the backdrop is applied.
        s.apply_backdrop = [this] {
            m_steps.push_back(fs::exists(data_dir()) ? "backdrop (data folder exists)" : "backdrop");
        };
        s.build_tray = [this]() -> std::expected<void, std::string> {
            m_steps.push_back("build tray");
            return {};
        };
        s.show_tray = [this] { m_steps.push_back("show tray"); };
        s.start_thread = [this](std::function<void()> body) -> std::expected<void, std::string> {
            m_steps.push_back("thread");
            m_threads.push_back(std::move(body));
            return {};
        };
        s.remove_watchdog_task = [this]() -> std::expected<core::fileops::TaskDeleteOutcome, std::string> {
            m_steps.push_back("watchdog");
            return core::fileops::TaskDeleteOutcome::NotRegistered;
        };
        return s;
    }
};

TEST_F(SetupTest, RunsItsStepsInOrderWithTheTrayCheckedBeforeAnyThread) {
    ASSERT_TRUE(lc::setup_app(m_ctx, steps()));
    // No stored body has run yet, so the "watchdog" entry between the two threads shows that
    // setup_app itself calls the removal, after starting the first thread.
    EXPECT_EQ(m_steps, (std::vector<std::string>{"register", "backdrop (data folder exists)", "build tray",
                                                 "thread", "watchdog", "thread", "show tray"}));
    // An ASSERT, because the next statement indexes the vector.
    ASSERT_EQ(m_threads.size(), 2u);
    // The first thread is start-up recovery: it sets the flag and tells the page.
    m_threads[0]();
    EXPECT_TRUE(m_runtime.startup_recovery_done.load());
    EXPECT_EQ(event_names(), std::vector<std::string>{"startup-recovery-complete"});
}

// A tray that fails used to be fatal after both threads had started, killing a resumed batch mid-folder.
TEST_F(SetupTest, ATrayFailureIsReturnedBeforeAnyThreadStarts) {
    auto s = steps();
    s.build_tray = [] { return std::expected<void, std::string>(std::unexpected("no icon")); };
    const auto result = lc::setup_app(m_ctx, s);
    // Must stop the test on success: error() may be read only when the result holds no value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no icon");
    EXPECT_TRUE(m_threads.empty());
    // The fixture's other steps still record, so a count of zero means setup returned before it
    // reached the cleanup.
    EXPECT_EQ(std::count(m_steps.begin(), m_steps.end(), "watchdog"), 0);
}

TEST_F(SetupTest, AThreadThatCannotStartIsFatal) {
    auto s = steps();
    // Fails on its first call; the text has to reach the caller of setup_app unchanged.
    s.start_thread = [](std::function<void()>) {
        return std::expected<void, std::string>(std::unexpected("failed to spawn thread"));
    };
    EXPECT_EQ(lc::setup_app(m_ctx, s).error(), "failed to spawn thread");
}

TEST_F(SetupTest, TheRealThreadsRunStartupRecovery) {
    auto s = steps();
    // With an empty starter setup_app starts real threads itself, so m_threads stays empty here.
    s.start_thread = {};
    // The threads are never joined, so what they use must outlive the test: the relock loop sleeps for
    // an hour on the real clock and the process ends under it.
    static RecordingShell shell;
    static commands::AppRuntime runtime;
    const lc::LifecycleContext ctx{platform::linux_platform(), shell, runtime, lc::steady_clock(),
                                   lc::Timings{milliseconds{3600000}}};
    ASSERT_TRUE(lc::setup_app(ctx, s));
    // Waits at most 3000 x 10 ms = 30 s. The loop ends on the event and the flag is read right
    // after it, so recovery has to set the flag before it sends the event.
    for (int i = 0; i < 3000 && shell.events_named("startup-recovery-complete").empty(); ++i)
        std::this_thread::sleep_for(milliseconds{10});
    EXPECT_TRUE(runtime.startup_recovery_done.load());
    EXPECT_EQ(shell.events_named("startup-recovery-complete").size(), 1u);
}

TEST_F(SetupTest, TheWatchdogCleanupRunsUntilItsSettingIsExactlyTrue) {
    struct Case {
        std::optional<std::string> stored;
        bool removal_runs;
    };
    // Case and surrounding spaces count: "TRUE" and " true" both lead to one removal and a log
    // line, while "true" leads to neither. The setting reads "true" after every row.
    const Case cases[] = {{std::nullopt, true}, {"TRUE", true}, {" true", true},
                          {"true ", true},      {"yes", true},  {"true", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        {
            // The row before left the setting at "true", so each row writes or deletes it anew.
            // The block ends the manifest handle before the cleanup works on the same manifest.
            auto m = manifest();
            if (c.stored)
                ASSERT_TRUE(mf::set_setting(m, mf::SETTING_WATCHDOG_CLEANUP_DONE, *c.stored));
            else
                ASSERT_TRUE(mf::delete_setting(m, mf::SETTING_WATCHDOG_CLEANUP_DONE));
        }
        int runs = 0;
        // One capture per row, so that a line logged for an earlier row cannot satisfy this one.
        log::Capture capture;
        lc::watchdog_cleanup(m_platform, [&]() -> std::expected<TaskDeleteOutcome, std::string> {
            ++runs;
            return TaskDeleteOutcome::Deleted;
        });
        EXPECT_EQ(runs, c.removal_runs ? 1 : 0);
        EXPECT_EQ(capture.contains(Level::Info, "Watchdog cleanup: removed old scheduled task/plist"),
                  c.removal_runs);
        EXPECT_EQ(setting(mf::SETTING_WATCHDOG_CLEANUP_DONE), "true");
    }
}

// A removal that found no task claims none: the line says that nothing was removed.
TEST_F(SetupTest, ARemovalThatFoundNoTaskSaysNothingWasRemoved) {
    log::Capture capture;
    lc::watchdog_cleanup(m_platform, [] {
        return std::expected<TaskDeleteOutcome, std::string>(TaskDeleteOutcome::NotRegistered);
    });
    EXPECT_TRUE(capture.contains(Level::Info, lc::NO_WATCHDOG_CLEANUP_LINE));
    EXPECT_FALSE(capture.contains(Level::Info, "Watchdog cleanup: removed old scheduled task/plist"));
    EXPECT_EQ(setting(mf::SETTING_WATCHDOG_CLEANUP_DONE), "true");
}

TEST_F(SetupTest, AFailedRemovalIsNotTriedAgainButAnUnopenableManifestIs) {
    log::Capture capture;
    lc::watchdog_cleanup(m_platform, [] {
        return std::expected<TaskDeleteOutcome, std::string>(
            std::unexpected("schtasks /Delete exited 1: denied"));
    });
    EXPECT_TRUE(
        capture.contains(Level::Info, "Watchdog cleanup: soft-fail (schtasks /Delete exited 1: denied)"));
    // Recorded as done although the removal failed: a refused deletion is logged once and not
    // repeated at each start.
    EXPECT_EQ(setting(mf::SETTING_WATCHDOG_CLEANUP_DONE), "true");

    // A new home without the setting stored above. It is declared before ScopedHome, so the
    // environment is restored before the folder is deleted.
    TempDir tmp;
    ScopedHome home(tmp.path());
    // Without a data folder the manifest cannot be opened. The cleanup then returns before the
    // removal and without a log line, and as nothing is recorded a later start can try again.
    m_platform.no_data_dir = true;
    log::Capture quiet;
    int runs = 0;
    lc::watchdog_cleanup(m_platform, [&] {
        ++runs;
        return std::expected<TaskDeleteOutcome, std::string>{TaskDeleteOutcome::Deleted};
    });
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(quiet.records().empty());
}

}  // namespace
}  // namespace zul::testing
