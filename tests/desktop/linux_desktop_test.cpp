// The program among the desktop's own services, as a Linux desktop runs it: the file manager asked over
// the session bus (no helper programs on the PATH), a second start's startup notification completed by
// the running window, the instance socket in the session's runtime folder, the first paint in the page's
// own background, and a close asked for before the page listens.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "desktop_session.hpp"
#include "platform/linux/file_manager.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

namespace mf = core::manifest;

// The startup-notification messages (_NET_STARTUP_INFO) sent to the root window of `display`, as a
// launcher reads them: each message whole, in order.
class StartupInfoListener {
  public:
    explicit StartupInfoListener(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (m_display == nullptr)
            throw std::runtime_error("cannot open " + display);
        m_begin = XInternAtom(m_display, "_NET_STARTUP_INFO_BEGIN", False);
        m_more = XInternAtom(m_display, "_NET_STARTUP_INFO", False);
        XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
        XSync(m_display, False);
    }
    ~StartupInfoListener() { XCloseDisplay(m_display); }

    // Waits until a whole message of `type` ("new", "remove", …) for the startup `id` has arrived (its ID
    // quoted or not).
    bool wait_for(const std::string& type, const std::string& id, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                while (XPending(m_display) > 0) {
                    XEvent event;
                    XNextEvent(m_display, &event);
                    if (event.type != ClientMessage || event.xclient.format != 8)
                        continue;
                    if (event.xclient.message_type == m_begin)
                        m_partial.clear();
                    else if (event.xclient.message_type != m_more)
                        continue;
                    for (char c : event.xclient.data.b) {
                        if (c == '\0') {
                            m_messages.push_back(m_partial);
                            m_partial.clear();
                            break;
                        }
                        m_partial += c;
                    }
                }
                return std::any_of(m_messages.begin(), m_messages.end(), [&](const std::string& m) {
                    return m.rfind(type + ":", 0) == 0 && (m.find(" ID=" + id) != std::string::npos ||
                                                           m.find(" ID=\"" + id + "\"") != std::string::npos);
                });
            },
            limit);
    }
    const std::vector<std::string>& messages() const { return m_messages; }

  private:
    Display* m_display;
    Atom m_begin = None, m_more = None;
    std::string m_partial;
    std::vector<std::string> m_messages;
};

class LinuxDesktopTest : public ::testing::Test {
  protected:
    DesktopSession m_session;
};

// "Show in file manager" asks org.freedesktop.FileManager1 on the session bus from within the program:
// with gdbus and xdg-open off its PATH the file manager still gets the file's URI.
TEST_F(LinuxDesktopTest, ShowInFileManagerAsksTheFileManagerOverTheBus) {
    m_session.start_mock("file_manager", "org.freedesktop.FileManager1");
    const auto empty_bin = m_session.tmp() / "no-programs";
    fs::create_directories(empty_bin);
    m_session.program_env["PATH"] = empty_bin.string();
    const auto file = m_session.tmp().write_file("home/Downloads/zulvane 1.4.12.deb", "package");
    m_session.start();
    EXPECT_EQ(m_session.invoke("reveal_in_finder", {{"path", file.string()}}), json({{"ok", nullptr}}));
    std::string calls;
    const bool called = wait_until(
        [&] {
            calls = m_session.tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                                    "org.freedesktop.DBus.Mock.GetMethodCalls", "ShowItems"});
            return calls.find(platform::file_uri(file)) != std::string::npos;
        },
        20s);
    EXPECT_TRUE(called) << calls << m_session.log_text();
    m_session.painted_screenshot("file-manager-call");
    EXPECT_FALSE(m_session.log_contains("Could not open the folder")) << m_session.log_text();
}

// A second start hands over the launcher's startup id, and the running window completes that startup
// notification (the launcher stops its busy cursor).
TEST_F(LinuxDesktopTest, ASecondStartHandsOverItsStartupIdAndTheWindowCompletesIt) {
    m_session.start();
    StartupInfoListener launcher(m_session.display());
    const std::string id = "zul-test-launch-42_TIME0";
    auto second_env = m_session.env();
    second_env["DESKTOP_STARTUP_ID"] = id;
    Child second = spawn({(desktop_bin_dir() / "zul-test").string()}, second_env);
    int status = 0;
    ASSERT_TRUE(second.wait_exit(30s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(m_session.wait_for_log("Second start: presenting the window with the startup id " + id, 20s))
        << m_session.log_text();
    EXPECT_TRUE(launcher.wait_for("remove", id, 20s))
        << (launcher.messages().empty() ? std::string("no startup message") : launcher.messages().back());
    m_session.painted_screenshot("second-start-startup-id");
}

// The instance lock and socket are in the session's runtime folder, keyed by the data folder, so a data
// folder of 120 characters starts (a socket's path holds at most 107); the socket goes when the program
// ends.
TEST_F(LinuxDesktopTest, TheInstanceSocketIsInTheRuntimeFolderAndGoesAtTheEnd) {
    auto home = m_session.tmp() / "data-home";
    const auto base = (home / "ZUL").string().size();
    ASSERT_LT(base, 120u);
    home += std::string(120 - base, 'd');
    m_session.set_data_home(home);
    ASSERT_EQ((m_session.data_home() / "ZUL").string().size(), 120u);
    auto& app = m_session.start();
    const auto socket = m_session.instance_dir() / app::INSTANCE_SOCKET_NAME;
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_EQ(socket.string().rfind(m_session.runtime_dir().string(), 0), 0u) << socket;
    EXPECT_EQ(fs::status(m_session.instance_dir()).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(m_session.data_home() / "com.zul.app" / app::INSTANCE_SOCKET_NAME));
    EXPECT_EQ(m_session.request(json{{"kind", "pid"}}).value("ok", json()), json(app.pid));
    m_session.painted_screenshot("long-data-folder");
    const int status = app.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(socket));
    // Nothing of the program but its data folder in the data home, and no website data of the page in
    // the cache: the web view's data is kept in memory only.
    EXPECT_FALSE(fs::exists(m_session.data_home() / "com.zul.app"));
    EXPECT_FALSE(fs::exists(m_session.tmp() / "cache" / "com.zul.app" / "WebKitCache"));
    EXPECT_FALSE(fs::exists(m_session.tmp() / "cache" / "com.zul.app" / "CacheStorage"));
}

// Installed, the program's icon is in the theme at 32, 128 and 256 pixels: the window is given each of
// them, so a task switcher need not scale the small one up.  The X window carries those its server's
// request size takes (Xvfb, without big requests, none of 256 pixels).
TEST_F(LinuxDesktopTest, TheWindowCarriesTheIconInEverySizeTheThemeHas) {
    const fs::path source = std::getenv("ZUL_SOURCE_DIR");
    for (auto [file, size] :
         {std::pair{"32x32.png", "32x32"}, {"128x128.png", "128x128"}, {"128x128@2x.png", "256x256"}}) {
        const auto dir = m_session.data_home() / "icons" / "hicolor" / size / "apps";
        fs::create_directories(dir);
        fs::copy_file(source / "config" / "icons" / file, dir / "com.zul.app.png");
    }
    m_session.start();
    const auto ids = m_session.window_ids(true);
    ASSERT_EQ(ids.size(), 1u);
    const std::string icons = m_session.tool({"xprop", "-id", ids.front(), "_NET_WM_ICON"});
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)"})
        EXPECT_NE(icons.find(size), std::string::npos) << size << " in " << icons.substr(0, 300);
    EXPECT_TRUE(m_session.log_contains("Window icon in 3 size(s)")) << m_session.log_text();
}

// Before the page has drawn, the window shows the page's own background in the appearance in force (not
// the dark backdrop): white in light, the page's dark grey in dark.
class FirstPaintTest : public ::testing::TestWithParam<bool> {};

TEST_P(FirstPaintTest, TheViewStartsInThePagesBackground) {
    const bool dark = GetParam();
    DesktopSession session(dark);
    session.start();
    EXPECT_EQ(session.request(json{{"kind", "window"}}).value("ok", json()).value("background", ""),
              dark ? "#1c1c1eff" : "#ffffffff");
    session.painted_screenshot(dark ? "first-paint-dark" : "first-paint-light");
}

INSTANTIATE_TEST_SUITE_P(Appearances, FirstPaintTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

// Closed in its first moments, before the page listens (no tray: the close runs the Quit flow), the
// program does not lose the request: the page gets it once it listens and the program ends.
TEST_F(LinuxDesktopTest, ACloseBeforeThePageListensIsDeliveredOnceItDoes) {
    {
        ScopedEnv home{"HOME", (m_session.tmp() / "home").string()};
        ScopedEnv data{"XDG_DATA_HOME", m_session.data_home().string()};
        ScopedEnv config{"XDG_CONFIG_HOME", (m_session.tmp() / "config").string()};
        auto m = mf::open_manifest(platform::linux_platform()).value();
        ASSERT_TRUE(mf::store_pin(m, "2468"));
    }
    Child app = spawn({(desktop_bin_dir() / "zul-test").string()}, m_session.env(),
                      (m_session.tmp() / "early.out").string());
    // As soon as the window exists, before the page has loaded and subscribed.
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                return m_session.request(json{{"kind", "window"}}, 2s)["ok"].value("exists", false);
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    m_session.request(json{{"kind", "close"}});
    int status = -1;
    EXPECT_TRUE(app.wait_exit(60s, &status)) << m_session.log_text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (app.pid > 0)
        app.stop();
    EXPECT_TRUE(m_session.log_contains("CloseRequested: no tray to hide to; quitting"))
        << m_session.log_text();
    // Whether this run's close came before the page listened (on a fast machine the page may be first).
    std::printf(
        "the close came %s the page listened\n",
        m_session.log_contains("Keeping \"close-requested\" until the page listens") ? "before" : "after");
}

}  // namespace
}  // namespace zul::testing
