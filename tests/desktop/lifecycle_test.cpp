// The background work and the handlers in the real program under Xvfb: start-up recovery, the relock
// loop, the close button, the tray menu over the session bus, and every way out of the program.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "desktop_session.hpp"
#include "platform/platform.hpp"

namespace zul::testing {
namespace {

namespace mf = core::manifest;
constexpr std::string_view PIN = "2468";
constexpr std::int64_t FAR_SESSION_END = 4'000'000'000;

class LifecycleDesktopTest : public ::testing::Test {
  protected:
    DesktopSession m_session;
    // This process reads and arranges the program's manifest directly, in the same folders.
    ScopedEnv m_home{"HOME", (m_session.tmp() / "home").string()};
    ScopedEnv m_data{"XDG_DATA_HOME", (m_session.tmp() / "data").string()};
    ScopedEnv m_config{"XDG_CONFIG_HOME", (m_session.tmp() / "config").string()};

    LifecycleDesktopTest() {
        // The relock loop every 300 ms and a short exit wait in the test program.
        m_session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "300";
        m_session.extra_env["ZUL_TEST_EXIT_LOCK_WAIT_MS"] = "20000";
    }

    mf::Manifest manifest() { return mf::open_manifest(platform::linux_platform()).value(); }
    fs::path data_dir() const { return m_session.tmp() / "data" / "ZUL"; }
    fs::path folder_path(const std::string& name) const { return m_session.tmp() / "home" / name; }

    void store_pin() {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }
    // A folder the user unlocked, with a session far ahead (the relock loop, every 300 ms here, locks a
    // folder left unlocked with no session).
    std::int64_t add_folder(const std::string& name) {
        m_session.tmp().write_file(fs::path("home") / name / "notes.txt", "private notes");
        m_session.tmp().write_file(fs::path("home") / name / "sub/photo.jpg", "not really a photo");
        auto m = manifest();
        const auto id = mf::insert_folder(m, folder_path(name).string()).value();
        EXPECT_TRUE(mf::set_session_expiry(m, id, FAR_SESSION_END));
        return id;
    }
    // Locks as the program's own callers do: under the operation lock, so the loop's sweep (every 300 ms
    // here) never repairs the folder while it is being locked.
    void lock(std::int64_t id) {
        auto held = hold_operation_lock();
        ASSERT_TRUE(held) << held.error().to_string();
        auto m = manifest();
        auto r = core::encode::lock_tree(m, platform::linux_platform(), id, PIN, nullptr);
        ASSERT_TRUE(r && to_text(r->status) == "locked")
            << (r ? std::string(to_text(r->status)) : r.error().to_string());
    }
    void set_status(std::int64_t id, const char* status) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, status));
    }
    void set_setting(std::string_view key, std::string_view value) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, key, value));
    }
    std::optional<std::string> setting(std::string_view key) {
        auto m = manifest();
        return mf::get_setting(m, key);
    }
    void expire(std::int64_t id) {
        auto m = manifest();
        ASSERT_TRUE(m.connection().execute(
            fmt::format("UPDATE folders SET session_expires_at = 1700000000 WHERE id = {}", id)));
    }
    std::string status_of(std::int64_t id) {
        auto m = manifest();
        const auto folders = mf::list_folders(m).value();
        const auto* f = mf::find_folder(folders, id);
        return f ? std::string(f->status.text()) : "<gone>";
    }
    bool wait_for_status(std::int64_t id, const std::string& status, std::chrono::milliseconds t = 20s) {
        return wait_until([&] { return status_of(id) == status; }, t);
    }
    // Waits until the program reports its start-up recovery done.
    bool wait_startup_recovery_done() {
        return wait_until(
            [&] {
                return m_session.invoke("is_startup_recovery_done") == json({{"ok", true}});
            },
            20s);
    }

    // Takes the operation lock as another process would, once the program's own passes leave it free.
    platform::IoResult<core::session::OperationLock> hold_operation_lock() {
        auto held = core::session::acquire_operation_lock_at(
            platform::linux_platform(), data_dir() / "manifest.db", "lock_all", std::nullopt);
        wait_until(
            [&] {
                if (!held)
                    held = core::session::acquire_operation_lock_at(
                        platform::linux_platform(), data_dir() / "manifest.db", "lock_all", std::nullopt);
                return held.has_value();
            },
            10s);
        return held;
    }

    // Waits for the program to end by itself; its exit status.
    int wait_exit(Child& app) {
        int status = -1;
        EXPECT_TRUE(app.wait_exit(30s, &status)) << "the program did not end";
        return status;
    }
};

TEST_F(LifecycleDesktopTest, StartupRelocksExpiredUnlocksAndMarksStuckFolders) {
    store_pin();
    const auto expired = add_folder("Expired");
    expire(expired);
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(fmt::format("Startup: relocked expired folder {}", expired), 20s))
        << m_session.log_text();
    EXPECT_EQ(status_of(expired), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Expired")));
    ASSERT_TRUE(wait_startup_recovery_done());
    // This system has no scheduled task to remove, and the log says so rather than claiming a removal.
    EXPECT_TRUE(m_session.log_contains("[zul_lib][INFO] Watchdog cleanup: no old scheduled task to remove"));
    EXPECT_FALSE(m_session.log_contains("removed old scheduled task"));
    EXPECT_TRUE(
        m_session.log_contains("[zul_lib::platform::linux][INFO] No legacy scheduled task to remove"));
    EXPECT_EQ(setting(mf::SETTING_WATCHDOG_CLEANUP_DONE), "true");
    // Under Xvfb nothing composites: the window stays opaque and says why.
    EXPECT_TRUE(
        m_session.log_contains("[WARN] Could not apply window vibrancy: the screen is not composited"));
}

TEST_F(LifecycleDesktopTest, AFolderLeftLockingNeedsRecovery) {
    const auto id = add_folder("Stuck");
    set_status(id, "locking");  // no PIN: the start-up sweep leaves it as marked
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(
        fmt::format("[WARN] Startup recovery: folder {} stuck in 'locking' state (phase: None)", id), 20s));
    EXPECT_TRUE(wait_for_status(id, "recovery_required"));
}

TEST_F(LifecycleDesktopTest, AnInterruptedLockAllResumes) {
    store_pin();
    const auto open = add_folder("Open");
    set_setting(mf::SETTING_PENDING_BATCH_OP, "lock");
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log("Startup: resuming interrupted lock_all", 20s));
    EXPECT_TRUE(wait_for_status(open, "locked"));
    EXPECT_TRUE(wait_until([&] { return !setting(mf::SETTING_PENDING_BATCH_OP).has_value(); }, 10s));
    EXPECT_FALSE(fs::exists(folder_path("Open")));
}

// Nobody has passed the lock screen at start: an unlock all that was cut off is not finished with the
// stored PIN.
TEST_F(LifecycleDesktopTest, AnInterruptedUnlockAllIsNotResumed) {
    store_pin();
    const auto closed = add_folder("Closed");
    lock(closed);
    set_setting(mf::SETTING_PENDING_BATCH_OP, "unlock:60");
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log("Startup: interrupted unlock_all (60 min) not resumed", 20s))
        << m_session.log_text();
    ASSERT_TRUE(wait_startup_recovery_done());
    EXPECT_EQ(status_of(closed), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Closed")));
    EXPECT_FALSE(setting(mf::SETTING_PENDING_BATCH_OP).has_value());
}

TEST_F(LifecycleDesktopTest, TheRelockLoopRelocksAnExpiredUnlockAndTellsThePage) {
    store_pin();
    const auto id = add_folder("Docs");
    m_session.start();
    m_session.record_events({"folder-relocked"});
    // Start-up recovery relocks expired unlocks itself: the expiry comes after it, for the loop to find.
    ASSERT_TRUE(wait_startup_recovery_done());
    expire(id);
    ASSERT_TRUE(m_session.wait_for_log(fmt::format("InApp loop: relocked folder {}", id), 20s))
        << m_session.log_text();
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_TRUE(m_session.wait_event_recorded("folder-relocked"));
}

// What the loop's pass finds reaches the card with no click and no change of focus: a folder whose hidden
// copy was deleted by hand turns from "Locked" to "Not Found" on the dashboard the user is looking at.
TEST_F(LifecycleDesktopTest, AFolderDeletedByHandShowsAsNotFoundOnTheCardWithoutAClick) {
    store_pin();
    const auto id = add_folder("Docs");
    lock(id);
    m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    const auto page_holds = [&](const std::string& condition) {
        return wait_until([&] { return m_session.eval("return Boolean(" + condition + ")") == true; }, 30s);
    };
    const auto window = m_session.visible_window();
    m_session.tool({"xdotool", "windowfocus", "--sync", window});
    ASSERT_TRUE(page_holds("document.activeElement?.placeholder === 'PIN'"));
    m_session.tool({"xdotool", "type", "--delay", "40", std::string(PIN)});
    m_session.tool({"xdotool", "key", "Return"});
    const std::string word = "document.querySelector('.dash-status-word')?.textContent";
    ASSERT_TRUE(page_holds(word + " === 'Locked'"));
    m_session.record_events({"folder-state-changed"});

    std::vector<fs::path> hidden;
    for (const auto& e : fs::directory_iterator(m_session.tmp() / "home"))
        if (e.path().extension() == ".noindex")
            hidden.push_back(e.path());
    ASSERT_EQ(hidden.size(), 1u);
    // The program may still be writing in the folder as it is deleted (a deletion once failed with "Directory
    // not empty"): it is made again until nothing is left, as a user's would be.
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            fs::remove_all(hidden.front(), ec);
            return !fs::exists(hidden.front());
        },
        30s));

    EXPECT_TRUE(page_holds(word + " === 'Not Found'")) << m_session.eval("return " + word);
    EXPECT_TRUE(m_session.wait_event_recorded("folder-state-changed"));
    EXPECT_TRUE(page_holds("document.querySelector('[data-testid=\"not-found-box\"]')"));
    EXPECT_TRUE(m_session.settled_screenshot("background-change-not-found"));
}

TEST_F(LifecycleDesktopTest, TheCloseButtonWarnsWhileAFolderIsUnlockedAndHidesOtherwise) {
    // A desktop with a notification-area host: the icon shows, so the window may hide into it.
    m_session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher");
    store_pin();
    const auto id = add_folder("Docs");
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log("Tray: a notification-area host shows the icon", 20s));
    m_session.record_events({"window-close-warning"});
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(m_session.wait_event_recorded("window-close-warning"));
    EXPECT_EQ(m_session.window_ids(true).size(), 1u);  // still shown
    m_session.painted_screenshot("close-warning");

    lock(id);
    m_session.request(json{{"kind", "close"}});
    EXPECT_TRUE(wait_until([&] { return m_session.window_ids(true).empty(); }, 10s))
        << "the window was not hidden";
    EXPECT_EQ(m_session.window_ids(false).size(), 1u);  // hidden, not closed: the program runs on
    const auto events = m_session.recorded_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "window-close-warning"), 1);
}

TEST_F(LifecycleDesktopTest, TheTrayMenuWorksOverTheSessionBus) {
    store_pin();
    const auto a = add_folder("A");
    const auto b = add_folder("B");
    // No relock-loop pass holds the operation lock while the tray relocks (it would be refused as busy).
    m_session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "600000";
    m_session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher");
    m_session.start();
    ASSERT_TRUE(m_session.wait_for_log("Tray: a notification-area host shows the icon", 20s));
    ASSERT_TRUE(wait_startup_recovery_done());
    m_session.record_events({"tray-lock-all", "close-requested"});
    const std::string owner = m_session.tray_owner();
    ASSERT_FALSE(owner.empty()) << "no tray menu on the bus: " << m_session.log_text();

    m_session.click_tray_item(owner, "Lock All");
    ASSERT_TRUE(m_session.wait_for_log(fmt::format("Tray: locked folder {}", b), 20s))
        << m_session.log_text();
    EXPECT_EQ(status_of(a), "locked");
    EXPECT_EQ(status_of(b), "locked");
    EXPECT_FALSE(fs::exists(folder_path("A")));
    EXPECT_TRUE(m_session.wait_event_recorded("tray-lock-all"));

    // Hidden, then brought back by "Show Window".
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(wait_until([&] { return m_session.window_ids(true).empty(); }, 10s));
    m_session.click_tray_item(owner, "Show Window");
    EXPECT_TRUE(wait_until([&] { return m_session.window_ids(true).size() == 1; }, 10s));

    // Quit on a hidden window asks the page to run its exit check; with a folder unlocked the page asks
    // the user, and the program goes on running.
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(wait_until([&] { return m_session.window_ids(true).empty(); }, 10s));
    add_folder("C");
    m_session.click_tray_item(owner, "Quit");
    EXPECT_TRUE(m_session.wait_event_recorded("close-requested"));
    EXPECT_TRUE(wait_until([&] { return m_session.window_ids(true).size() == 1; }, 10s));
    EXPECT_TRUE(m_session.log_contains("Tray: Quit requested — routing through exit scan"));
    m_session.painted_screenshot("tray-quit");
}

TEST_F(LifecycleDesktopTest, ProceedExitWithLockingRelocksAndEnds) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    try {
        m_session.request(json{{"kind", "eval"},
                               {"script",
                                "window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: "
                                "'proceed_exit', args: {lockBeforeExit: true}})); return 1"}});
    } catch (const std::exception&) {
        // the program may end before it answers
    }
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_TRUE(m_session.log_contains(fmt::format("Exit relock: locked folder {}", id)));
}

TEST_F(LifecycleDesktopTest, ProceedExitWithoutLockingLeavesTheFolderUnlocked) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    try {
        m_session.request(json{{"kind", "eval"},
                               {"script",
                                "window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: "
                                "'proceed_exit', args: {lockBeforeExit: false}})); return 1"}});
    } catch (const std::exception&) {
    }
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "unlocked");
    EXPECT_TRUE(
        m_session.log_contains("Skipping ExitRequested fallback relock (user chose quit-without-locking)"));
}

TEST_F(LifecycleDesktopTest, SigtermRelocksAnUnlockedFolderAndExitsZero) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_TRUE(m_session.log_contains("App exit requested — relocking all unlocked folders"));
    EXPECT_TRUE(m_session.log_contains(fmt::format("Exit relock: locked folder {}", id)));
}

// Another process holds the operation lock when the exit comes: the exit waits for it, then relocks.
TEST_F(LifecycleDesktopTest, AnExitWaitsForTheOperationLockThenRelocks) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    auto held = hold_operation_lock();
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    ASSERT_TRUE(m_session.wait_for_log("Exit relock: waiting up to", 20s)) << m_session.log_text();
    EXPECT_EQ(status_of(id), "unlocked");
    core::session::release_operation_lock(*held);
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
}

// A second start while the first instance is exiting used to hand over to the dying process and leave
// the user with no program: it now waits for the first to end and then starts normally.
TEST_F(LifecycleDesktopTest, ASecondStartDuringTheExitStartsOnceTheFirstHasEnded) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& first = m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    auto held = hold_operation_lock();
    ASSERT_TRUE(held);
    ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
    ASSERT_TRUE(m_session.wait_for_log("Exit relock: waiting up to", 20s));

    struct Stopper {
        Child child;
        ~Stopper() { child.stop(); }
    } second{spawn({(desktop_bin_dir() / "zul-test").string()}, m_session.env(),
                   (m_session.tmp() / "second.out").string())};
    core::session::release_operation_lock(*held);
    const int status = wait_exit(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    // The second start goes on as the program: its own window shows.
    const auto shown = [&] {
        const std::string log = m_session.log_text();
        std::size_t n = 0;
        for (auto at = log.find("Window main is shown"); at != std::string::npos;
             at = log.find("Window main is shown", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return shown() == 2; }, 30s))
        << DesktopSession::read_text(m_session.tmp() / "second.out");
    int ignored = 0;
    EXPECT_FALSE(second.child.wait_exit(100ms, &ignored)) << "the second start ended instead of running";
    // The log line comes as the window is asked to show; the window system maps it a moment later.
    EXPECT_TRUE(wait_until([&] { return m_session.window_ids(true).size() == 1u; }, 10s))
        << m_session.window_ids(true).size() << " windows shown";
}

}  // namespace
}  // namespace zul::testing
