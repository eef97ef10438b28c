// The program's ways out on a real desktop, under Xvfb with a session bus of its own: a desktop without
// a tray host, the end of the display, the end of the session, an exit while background work repairs a
// large folder, and a page whose web process ends.
//
// The engines' data-parallel pool does not survive fork(), so this process never runs an engine itself:
// folders are locked, and unlocks cut short, in forked children.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>

#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/operation_lock.hpp"
#include "desktop_session.hpp"
#include "platform/platform.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace mf = core::manifest;
constexpr std::string_view PIN = "2468";
// A session far ahead: the folder the user unlocked (the relock loop locks one left with no session).
constexpr std::int64_t FAR_SESSION_END = 4'000'000'000;
constexpr const char* NO_HOST_LINE = "Tray: no notification-area host";
constexpr const char* HOST_LINE = "Tray: a notification-area host shows the icon";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Runs `body` in a forked child and answers its exit code (the child ends with what `body` answers).
int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ExitsDesktopTest : public ::testing::Test {
  protected:
    explicit ExitsDesktopTest(bool dark = false) : m_session(dark) {
        // No relock-loop pass unless a test asks for one.
        m_session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "600000";
        m_session.extra_env["ZUL_TEST_EXIT_LOCK_WAIT_MS"] = "20000";
    }

    DesktopSession m_session;
    ScopedEnv m_home{"HOME", (m_session.tmp() / "home").string()};
    ScopedEnv m_data{"XDG_DATA_HOME", (m_session.tmp() / "data").string()};
    ScopedEnv m_config{"XDG_CONFIG_HOME", (m_session.tmp() / "config").string()};

    static platform::Platform& real() { return platform::linux_platform(); }
    mf::Manifest manifest() { return mf::open_manifest(real()).value(); }
    fs::path data_dir() const { return m_session.tmp() / "data" / "ZUL"; }
    fs::path folder_path(const std::string& name) const { return m_session.tmp() / "home" / name; }

    void store_pin() {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }
    std::int64_t add_folder(const std::string& name, int files = 2) {
        for (int i = 0; i < files; ++i) {
            m_session.tmp().write_file(
                fs::path("home") / name / fmt::format("d{}", i % 20) / fmt::format("notes {}.txt", i),
                fmt::format("private notes number {} of {}", i, name));
        }
        auto m = manifest();
        const auto id = mf::insert_folder(m, folder_path(name).string()).value();
        EXPECT_TRUE(mf::set_session_expiry(m, id, FAR_SESSION_END));
        return id;
    }
    std::string status_of(std::int64_t id) {
        auto m = manifest();
        const auto folders = mf::list_folders(m).value();
        const auto* f = mf::find_folder(folders, id);
        return f ? std::string(f->status.text()) : "<gone>";
    }
    bool wait_startup_recovery_done(std::chrono::milliseconds limit = 30s) {
        return wait_until(
            [&] {
                return m_session.invoke("is_startup_recovery_done") == json({{"ok", true}});
            },
            limit);
    }
    int wait_exit(Child& app, std::chrono::milliseconds limit = 60s) {
        int status = -1;
        EXPECT_TRUE(app.wait_exit(limit, &status)) << "the program did not end";
        return status;
    }
    // Waits until the page shows a button with `label`, then clicks it.
    void click_button(const std::string& label) {
        const bool clicked = m_session
                                 .eval(fmt::format(R"js(
            const deadline = performance.now() + 15000;
            while (performance.now() < deadline) {{
              const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === {});
              if (b && !b.disabled) {{ b.click(); return true; }}
              await new Promise((r) => setTimeout(r, 50));
            }}
            return false;)js",
                                                   json(label).dump()),
                                       30s)
                                 .get<bool>();
        ASSERT_TRUE(clicked) << "no button " << label;
    }
    bool page_shows(const std::string& selector) {
        return wait_until(
            [&] {
                return m_session.eval("return document.querySelector(" + json(selector).dump() +
                                      ") !== null") == json(true);
            },
            20s);
    }

    // Locks folder `id` in a child, under the operation lock as the program's own callers hold it.
    void lock_in_child(std::int64_t id) {
        const int code = in_child([&] {
            auto held = core::session::acquire_operation_lock_at(real(), data_dir() / "manifest.db",
                                                                 "lock_all", std::nullopt);
            if (!held)
                return 2;
            auto m = mf::open_manifest(real());
            if (!m)
                return 3;
            auto r = core::encode::lock_tree(*m, real(), id, PIN, nullptr);
            return r && r->status == mf::FolderStatus::Locked ? 0 : 4;
        });
        ASSERT_EQ(code, 0);
    }
    // Unlocks folder `id` in a child that ends at its `crash_at`th change to the disk, as a crash would.
    void crashed_unlock_in_child(std::int64_t id, int crash_at) {
        const int code = in_child([&] {
            // The running program's sweep (every 500 ms in some tests) holds the lock while it scans.
            auto held = core::session::acquire_operation_lock_at(real(), data_dir() / "manifest.db",
                                                                 "unlock_folder", id);
            wait_until(
                [&] {
                    if (!held)
                        held = core::session::acquire_operation_lock_at(real(), data_dir() / "manifest.db",
                                                                        "unlock_folder", id);
                    return held.has_value();
                },
                30s);
            if (!held)
                return 2;
            auto m = mf::open_manifest(real());
            if (!m)
                return 3;
            FaultPlatform cutting(real());
            cutting.crash_at_mutation(crash_at);
            (void)core::encode::unlock_tree(*m, cutting, id, PIN, nullptr);
            return 0;  // the unlock ended before the crash point
        });
        ASSERT_EQ(code, CRASH_EXIT_CODE);
    }

    // Concealed entries (names ending in "~") under the home folder.
    std::size_t concealed_entries() {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_session.tmp() / "home", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            const std::string name = it->path().filename().string();
            if (!name.empty() && name.back() == '~')
                ++n;
        }
        return n;
    }

    // The process of the page's web view: a child of the program's process.
    pid_t web_process_of(pid_t app) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = DesktopSession::read_text(entry.path() / "stat");
            const auto close = stat.rfind(')');
            const auto open = stat.find('(');
            if (close == std::string::npos || open == std::string::npos)
                continue;
            const std::string comm = stat.substr(open + 1, close - open - 1);
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1)
                continue;
            if (ppid == app && comm.rfind("WebKitWebProces", 0) == 0)
                return static_cast<pid_t>(std::stoi(pid));
        }
        return -1;
    }

    std::string gdbus(std::vector<std::string> args) {
        args.insert(args.begin(), {"gdbus", "call", "--session"});
        return m_session.tool(args);
    }
};

// GNOME Shell has no notification-area host: the icon never shows, so the close button must not hide
// the window into it.  It runs the Quit flow instead: the page asks about the unlocked folder, and
// "Lock & Quit" locks it and ends the program.
TEST_F(ExitsDesktopTest, WithoutATrayHostTheCloseButtonQuitsAfterTheQuestion) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(NO_HOST_LINE, 20s)) << m_session.log_text();
    ASSERT_TRUE(wait_startup_recovery_done());
    m_session.record_events({"close-requested", "window-close-warning"});
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(m_session.wait_event_recorded("close-requested"));
    ASSERT_TRUE(page_shows("[data-dialog=\"exit-scan\"]"));
    EXPECT_EQ(m_session.window_ids(true).size(), 1u) << "the window was hidden with no tray to return from";
    EXPECT_TRUE(
        m_session.log_contains("CloseRequested: no tray to hide to; quitting — routing through exit scan"));
    m_session.painted_screenshot("no-tray-close-asks");
    const auto events = m_session.recorded_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "window-close-warning"), 0);

    click_button("Lock & Quit");
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Docs")));
    EXPECT_EQ(count_of(m_session.log_text(), NO_HOST_LINE), 1u) << m_session.log_text();
}

// With a host the close button hides the window as before; a host that registers after the start counts,
// and so does one that leaves: the close button then quits (at once, with nothing unlocked).
TEST_F(ExitsDesktopTest, AHostThatComesOrGoesLaterDecidesWhatTheCloseButtonDoes) {
    m_session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher", {{"host", false}});
    store_pin();
    auto& app = m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(NO_HOST_LINE, 20s)) << m_session.log_text();
    const auto set_host = [&](bool on) {
        const std::string out =
            gdbus({"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                   "--method", "org.freedesktop.DBus.Mock.UpdateProperties", "org.kde.StatusNotifierWatcher",
                   std::string("{'IsStatusNotifierHostRegistered': <") + (on ? "true" : "false") + ">}"});
        ASSERT_EQ(out.find("Error"), std::string::npos) << out;
    };
    set_host(true);
    ASSERT_TRUE(m_session.wait_for_log(HOST_LINE, 20s)) << m_session.log_text();

    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(wait_until([&] { return m_session.window_ids(true).empty(); }, 10s)) << "not hidden";
    EXPECT_EQ(m_session.window_ids(false).size(), 1u);  // hidden, and the program runs on

    // A second start brings it back; the host leaves, and the close button now quits.
    Child second = spawn({(desktop_bin_dir() / "zul-test").string()}, m_session.env());
    int ignored = 0;
    EXPECT_TRUE(second.wait_exit(30s, &ignored));
    ASSERT_TRUE(wait_until([&] { return m_session.window_ids(true).size() == 1; }, 10s));
    m_session.painted_screenshot("tray-host-back");
    set_host(false);
    ASSERT_TRUE(wait_until([&] { return count_of(m_session.log_text(), NO_HOST_LINE) == 2; }, 20s));
    m_session.request(json{{"kind", "close"}});
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(
        m_session.log_contains("CloseRequested: no tray to hide to; quitting — routing through exit scan"));
}

// Ctrl+Q runs the Quit flow on every desktop, a tray host or not: with a folder unlocked the page asks
// first, and "Lock & Quit" locks it.
TEST_F(ExitsDesktopTest, CtrlQRunsTheQuitFlow) {
    m_session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher");
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(HOST_LINE, 20s)) << m_session.log_text();
    ASSERT_TRUE(wait_startup_recovery_done());
    const std::string window = m_session.visible_window();
    m_session.tool({"xdotool", "windowfocus", "--sync", window});
    m_session.tool({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_TRUE(m_session.wait_for_log("Ctrl+Q: Quit requested — routing through exit scan", 20s))
        << m_session.log_text();
    ASSERT_TRUE(page_shows("[data-dialog=\"exit-scan\"]"));
    m_session.painted_screenshot("ctrl-q-asks");
    click_button("Lock & Quit");
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
}

// The X server ends under the running window (a display crash, or a logout that closes the display
// before any signal comes): the exit relock runs before the process ends.
TEST_F(ExitsDesktopTest, LosingTheDisplayRelocksBeforeTheProgramEnds) {
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    m_session.painted_screenshot("display-before-loss");
    m_session.kill_display();
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Docs")));
    const std::string log = m_session.log_text();
    EXPECT_NE(
        log.find("Lost the connection to the display (the X server closed the connection); exit requested"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("App exit requested — relocking all unlocked folders"), std::string::npos);
    EXPECT_NE(log.find(fmt::format("Exit relock: locked folder {}", id)), std::string::npos);
}

// The same on Wayland: the compositor goes away under the window (weston's headless back end here).
TEST_F(ExitsDesktopTest, LosingTheWaylandCompositorRelocksBeforeTheProgramEnds) {
    store_pin();
    const auto id = add_folder("Docs");
    auto env = m_session.env();
    env.erase("DISPLAY");
    const std::string socket = "wayland-zul-test";
    Child weston = spawn({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"},
                         env, (m_session.tmp() / "weston.out").string());
    struct Stop {
        Child& child;
        ~Stop() { child.stop(); }
    } stop_weston{weston};
    ASSERT_TRUE(wait_until([&] { return fs::exists(m_session.tmp() / "runtime" / socket); }, 20s))
        << DesktopSession::read_text(m_session.tmp() / "weston.out");
    env["WAYLAND_DISPLAY"] = socket;
    env["GDK_BACKEND"] = "wayland";
    Child app =
        spawn({(desktop_bin_dir() / "zul-test").string()}, env, (m_session.tmp() / "wayland.out").string());
    struct StopApp {
        Child& child;
        ~StopApp() { child.stop(); }
    } stop_app{app};
    ASSERT_TRUE(m_session.wait_for_log("Window main is shown", 30s))
        << DesktopSession::read_text(m_session.tmp() / "wayland.out");
    ASSERT_TRUE(wait_startup_recovery_done());
    ::kill(weston.pid, SIGKILL);
    int ignored = 0;
    weston.wait_exit(10s, &ignored);
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    const std::string log = m_session.log_text();
    EXPECT_NE(log.find("Lost the connection to the display ("), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Exit relock: locked folder {}", id)), std::string::npos) << log;
}

// The session manager asks whether the session may end: the program relocks while it holds the logout
// inhibitor, and only then answers.
TEST_F(ExitsDesktopTest, TheEndOfTheSessionRelocksBeforeTheAnswer) {
    const fs::path report = m_session.tmp() / "session-manager.report";
    m_session.start_mock("gnome_session_manager", "org.gnome.SessionManager",
                         {{"report", report.string()}, {"watch", folder_path("Docs").string()}});
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(m_session.wait_for_log("Session end: registered with the session manager", 20s))
        << m_session.log_text();
    ASSERT_TRUE(wait_startup_recovery_done());
    m_session.painted_screenshot("session-end-before");
    const std::string out = gdbus(
        {"--dest", "org.gnome.SessionManager", "--object-path",
         "/org/gnome/SessionManager/Client_com_zul_app", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
         "org.gnome.SessionManager.ClientPrivate", "QueryEndSession", "u", "[<uint32 0>]"});
    ASSERT_EQ(out.find("Error"), std::string::npos) << out;
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    const std::string calls = DesktopSession::read_text(report);
    // Registered, inhibited the logout, answered with the folder already gone from view, let go.
    EXPECT_NE(calls.find("register com.zul.app\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("inhibit 1\nanswer True visible=False\nuninhibit 7\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("visible=True"), std::string::npos) << calls;
    EXPECT_TRUE(
        m_session.log_contains("Session end: the session manager sent QueryEndSession; exit requested"));
}

// A logout right after an autostart sends SIGTERM while the program is still starting.  The signal is
// sent before the program runs at all (it starts with SIGTERM blocked, as a signal that comes before any
// handler could be in place): from its first moment the program takes it as an exit request, and without
// opening a window it opens the manifest, relocks and ends.
TEST_F(ExitsDesktopTest, ASigtermWhileTheProgramStartsRelocksAndEnds) {
    store_pin();
    const auto id = add_folder("Docs");
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    Child app = spawn({(desktop_bin_dir() / "zul-test").string()}, m_session.env(),
                      (m_session.tmp() / "early.out").string(), -1, &blocked);
    struct StopApp {
        Child& child;
        ~StopApp() { child.stop(); }
    } stop_app{app};
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(id), "locked");
    EXPECT_FALSE(fs::exists(folder_path("Docs")));
    const std::string log = m_session.log_text();
    EXPECT_NE(log.find("App exit requested — relocking all unlocked folders"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Exit relock: locked folder {}", id)), std::string::npos) << log;
    EXPECT_EQ(log.find("Startup recovery still running"), std::string::npos) << log;
    EXPECT_EQ(log.find("Window main is shown"), std::string::npos) << log;
}

// "Quit Without Locking" ends the program at once, even while another process holds the operation lock
// with a folder "locking" (the exit's whole wait for a running operation is set far longer than the wait
// below): nothing is waited for, and no folder changes.
TEST_F(ExitsDesktopTest, QuitWithoutLockingEndsAtOnceWhileAnotherOperationRuns) {
    m_session.extra_env["ZUL_TEST_EXIT_LOCK_WAIT_MS"] = "600000";
    store_pin();
    const auto open = add_folder("Docs");
    const auto busy = add_folder("Busy");
    auto& app = m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, busy, "locking"));
    }
    auto held = core::session::acquire_operation_lock_at(real(), data_dir() / "manifest.db", "lock", busy);
    ASSERT_TRUE(held) << held.error().to_string();
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(page_shows("[data-dialog=\"exit-scan\"]"));
    m_session.painted_screenshot("quit-without-locking-asks");
    // The program may end before it answers the request that clicks: its ending is what is checked.
    try {
        m_session.eval(R"js(
            [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Quit Without Locking').click();
            return true;)js");
    } catch (const std::exception&) {
    }
    const int status = wait_exit(app, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(open), "unlocked");
    EXPECT_EQ(status_of(busy), "locking");
    const std::string log = m_session.log_text();
    EXPECT_NE(log.find("Exit: user chose quit-without-locking; skipping exit relock"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Exit relock: waiting"), std::string::npos) << log;
}

// The page's web process ends (a graphics driver crash did it once): the page comes back as at start,
// on the lock screen, and works.
TEST_F(ExitsDesktopTest, APageWhoseWebProcessEndsComesBack) {
    store_pin();
    auto& app = m_session.start();
    ASSERT_TRUE(page_shows("[data-screen=\"auth\"]"));
    pid_t web = -1;
    ASSERT_TRUE(wait_until([&] { return (web = web_process_of(app.pid)) > 0; }, 10s));
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    ASSERT_TRUE(
        m_session.wait_for_log("The page's web process ended (it crashed); loading the page again", 20s))
        << m_session.log_text();
    EXPECT_TRUE(
        wait_until([&] { return web_process_of(app.pid) > 0 && web_process_of(app.pid) != web; }, 20s));
    ASSERT_TRUE(page_shows("[data-screen=\"auth\"]"));
    EXPECT_EQ(m_session.invoke("is_startup_recovery_done"), json({{"ok", true}}));
    EXPECT_GT(m_session.painted_screenshot("page-back-after-web-process"), 0.01);
}

// Before a PIN is set up nothing is wrong, and start-up logs no error about relocking.
TEST_F(ExitsDesktopTest, WithoutAPinStartUpLogsNoRelockError) {
    m_session.start();
    ASSERT_TRUE(wait_startup_recovery_done());
    const std::string log = m_session.log_text();
    EXPECT_EQ(log.find("Cannot relock: no PIN set in manifest"), std::string::npos) << log;
    EXPECT_NE(log.find("No PIN set: nothing to relock"), std::string::npos) << log;
}

// The page offers no browser menu: a right click on the page opens nothing; in the PIN field the
// menu keeps its editing items only.
TEST_F(ExitsDesktopTest, NoBrowserContextMenuButTextFieldsKeepTheirs) {
    store_pin();
    m_session.start();
    ASSERT_TRUE(page_shows("input.lock-pin"));
    const std::string window = m_session.visible_window();
    const auto popups = [&] {
        const std::string out =
            m_session.tool({"xdotool", "search", "--onlyvisible", "--class", "com.zul.app"});
        return std::count(out.begin(), out.end(), '\n');
    };
    const auto before = popups();
    const auto at = [&](const std::string& selector) {
        const json r = m_session.eval("const b = document.querySelector(" + json(selector).dump() +
                                      ").getBoundingClientRect(); return [Math.round(b.x + b.width / 2), "
                                      "Math.round(b.y + b.height / 2)];");
        return std::pair<int, int>{r[0].get<int>(), r[1].get<int>()};
    };
    const auto right_click = [&](std::pair<int, int> p) {
        m_session.tool({"xdotool", "mousemove", "--window", window, std::to_string(p.first),
                        std::to_string(p.second), "click", "3"});
    };
    right_click({20, 20});
    // A menu would be mapped by now if one were coming: the page answers after the click was handled.
    m_session.eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
    EXPECT_EQ(popups(), before) << "a context menu opened on the page";

    right_click(at("input.lock-pin"));
    EXPECT_TRUE(wait_until([&] { return popups() > before; }, 10s)) << "the PIN field's menu did not open";
    auto path = artifact_dir() / "pin-field-menu.png";
    m_session.tool({"import", "-window", "root", path.string()});
    m_session.tool({"xdotool", "key", "Escape"});
}

// ---- the window while a relock waits for a running operation --------------------------------------------

class LockWaitTest : public ExitsDesktopTest, public ::testing::WithParamInterface<bool> {
  protected:
    LockWaitTest() : ExitsDesktopTest(GetParam()) {}

    // Takes the operation lock as another process would.
    core::session::OperationLock hold_operation_lock() {
        auto held = core::session::acquire_operation_lock_at(real(), data_dir() / "manifest.db", "lock_all",
                                                             std::nullopt);
        EXPECT_TRUE(held) << held.error().to_string();
        return std::move(*held);
    }
    // The page still answers and shows the notice naming what the relock waits for.
    void expect_notice(const std::string& picture) {
        ASSERT_TRUE(page_shows("[data-testid=\"lock-wait-notice\"]")) << m_session.log_text();
        const std::string text =
            m_session.eval("return document.querySelector('[data-testid=\"lock-wait-notice\"]').textContent")
                .get<std::string>();
        EXPECT_NE(text.find("Locking your folders…"), std::string::npos) << text;
        // What runs, in plain words: no process id or start time.
        EXPECT_NE(text.find("ZUL is locking all folders."), std::string::npos) << text;
        EXPECT_EQ(text.find("pid"), std::string::npos) << text;
        EXPECT_GT(m_session.painted_screenshot(picture), 0.01);
    }
};

// "Lock & Close" and an exit both wait for an operation another process runs; meanwhile the window goes
// on answering and says what it waits for, and once the operation ends the folder is locked.
TEST_P(LockWaitTest, TheWindowAnswersAndSaysWhatTheRelockWaitsFor) {
    const std::string theme = GetParam() ? "dark" : "light";
    m_session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher");
    store_pin();
    const auto id = add_folder("Docs");
    auto& app = m_session.start();
    ASSERT_TRUE(m_session.wait_for_log(HOST_LINE, 20s));
    ASSERT_TRUE(wait_startup_recovery_done());

    std::optional<core::session::OperationLock> held(hold_operation_lock());
    m_session.request(json{{"kind", "close"}});
    ASSERT_TRUE(page_shows("[data-dialog=\"close-warning\"]"));
    click_button("Lock & Close");
    expect_notice("lock-wait-close-" + theme);
    held.reset();
    // Generous bounds: they guard against a hang, and a loaded machine takes its time.
    EXPECT_TRUE(wait_until([&] { return status_of(id) == "locked"; }, 60s));
    EXPECT_TRUE(wait_until([&] { return m_session.window_ids(true).empty(); }, 60s)) << "not hidden";

    // A second start shows the window; with another folder unlocked, SIGTERM's exit relock waits too.
    Child second = spawn({(desktop_bin_dir() / "zul-test").string()}, m_session.env());
    int ignored = 0;
    EXPECT_TRUE(second.wait_exit(60s, &ignored));
    ASSERT_TRUE(wait_until([&] { return m_session.window_ids(true).size() == 1; }, 10s));
    const auto other = add_folder("Other");
    held.emplace(hold_operation_lock());
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    expect_notice("lock-wait-exit-" + theme);
    held.reset();
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(status_of(other), "locked");
}

INSTANTIATE_TEST_SUITE_P(Themes, LockWaitTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

// ---- an exit while background work repairs a large folder ---------------------------------------------

struct RepairCase {
    const char* name;
    bool in_app_sweep;   // the relock loop's sweep repairs it, not start-up recovery
    bool during_repair;  // the signal comes once the repair is under way, not as it begins
};

class ExitDuringRepairTest : public ExitsDesktopTest, public ::testing::WithParamInterface<RepairCase> {};

constexpr int BIG_FILES = 4000;

// A folder cut off in the middle of its unlock and another one unlocked; the program repairs the first
// under the operation lock when SIGTERM comes.  The repair stops at its next safe point, so the exit relock
// gets the lock within its short wait and locks the second; the first is left for the next start, and the
// log says so.
TEST_P(ExitDuringRepairTest, EveryUnlockedFolderIsLockedOrTheLogSaysWhy) {
    const RepairCase c = GetParam();
    // The exit's whole wait for the operation lock: a repair that did not let go would outlast it.
    m_session.extra_env["ZUL_TEST_EXIT_LOCK_WAIT_MS"] = "3000";
    if (c.in_app_sweep)
        m_session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "500";
    store_pin();
    const auto big = add_folder("Big", BIG_FILES);
    const auto open = add_folder("Open");
    lock_in_child(big);
    if (!c.in_app_sweep)
        crashed_unlock_in_child(big, BIG_FILES);
    auto& app = m_session.start();
    if (c.in_app_sweep) {
        ASSERT_TRUE(wait_startup_recovery_done());
        crashed_unlock_in_child(big, BIG_FILES);
    }
    const std::size_t concealed = concealed_entries();
    ASSERT_GT(concealed, 100u);
    if (c.during_repair) {
        ASSERT_TRUE(wait_until([&] { return concealed_entries() + 50 < concealed; }, 60s))
            << "the repair did not start; " << m_session.log_text();
    } else if (c.in_app_sweep) {
        ASSERT_TRUE(wait_until([&] { return concealed_entries() < concealed; }, 60s)) << m_session.log_text();
    } else {
        ASSERT_TRUE(m_session.wait_for_log(fmt::format("folder {} stuck in 'unlocking'", big), 30s))
            << m_session.log_text();
    }
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    const int status = wait_exit(app);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = m_session.log_text();
    EXPECT_EQ(status_of(open), "locked") << log;
    EXPECT_FALSE(fs::exists(folder_path("Open")));
    EXPECT_NE(log.find(fmt::format("Exit relock: locked folder {}", open)), std::string::npos) << log;
    EXPECT_EQ(log.find("Exit relock: failed folder"), std::string::npos) << log;
    const std::string big_status = status_of(big);
    if (big_status != "locked") {
        EXPECT_NE(log.find(fmt::format("Exit: folder {} awaits a repair ({})", big, big_status)),
                  std::string::npos)
            << big_status << "\n"
            << log;
    }
    if (c.during_repair) {
        EXPECT_NE(log.find("stopped between two repairs, to be finished at the next start"),
                  std::string::npos)
            << log;
    }

    // The next start finishes the repair: nothing of the folder is left to the user.
    m_session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "600000";
    m_session.start();
    // Repairing the whole large folder takes a while on a busy machine.
    ASSERT_TRUE(wait_startup_recovery_done(180s)) << m_session.log_text();
    const std::string again = status_of(big);
    EXPECT_TRUE(again == "unlocked" || again == "locked") << again << "\n" << m_session.log_text();
}

INSTANTIATE_TEST_SUITE_P(Moments, ExitDuringRepairTest,
                         ::testing::Values(RepairCase{"StartupAsItBegins", false, false},
                                           RepairCase{"StartupDuringTheRepair", false, true},
                                           RepairCase{"SweepDuringTheRepair", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zul::testing
