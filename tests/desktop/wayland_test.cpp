// The real program on GTK's Wayland back end, under a headless Wayland compositor (weston) with no X
// display at all: the window as the compositor maps it, the page's first screen, closing and quitting,
// the single-instance hand-over and the tray menu.

#include <gtest/gtest.h>

#include "app/window.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "desktop_session.hpp"
#include "platform/platform.hpp"

namespace zul::testing {
namespace {

namespace mf = core::manifest;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

TEST(WaylandScene, ReadsTheMappedTopLevelWindowsOfADump) {
    const std::string dump = R"(Layer 3 (pos 0x80000000):
	View 0 (role (null), PID 22384, surface ID 15, panel for output headless, 0x5649e7bce670):
		position: (0, 0) -> (1280, 32)
Layer 5 (pos 0x50000001):
	View 0 (role xdg_toplevel, PID 1, surface ID 3, top-level window 'ZUL' of com.zul.app, 0x1):
		position: (218, 67) -> (1062, 733)
	View 1 (role xdg_toplevel, PID 2, surface ID 4, top-level window 'Other', 0x2):
		position: (-5, 10) -> (95, 60)
	View 2 (role xdg_popup, PID 1, surface ID 7, 0x3):
		position: (1, 1) -> (2, 2)
)";
    const auto views = parse_scene_graph(dump);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].title, "ZUL");
    EXPECT_EQ(views[0].app_id, "com.zul.app");
    EXPECT_EQ(views[0].x, 218);
    EXPECT_EQ(views[0].y, 67);
    EXPECT_EQ(views[0].width, 844);
    EXPECT_EQ(views[0].height, 666);
    EXPECT_EQ(views[1].title, "Other");
    EXPECT_EQ(views[1].app_id, "");
    EXPECT_EQ(views[1].x, -5);
    EXPECT_EQ(views[1].width, 100);
    EXPECT_TRUE(parse_scene_graph("").empty());
}

TEST(WaylandWindow, OpensAt800x600ShowingTheFirstScreen) {
    DesktopSession session(false, DisplayKind::Wayland);
    session.start("zul-test");

    auto state = session.request(json{{"kind", "window"}})["ok"];
    EXPECT_EQ(state["title"], "ZUL");
    EXPECT_EQ(state["width"], 800);
    EXPECT_EQ(state["height"], 600);
    EXPECT_EQ(state["visible"], true);
    EXPECT_EQ(state["uri"], "zul://localhost/index.html");
    // The compositor maps one window for it, under the identifier the desktop entry is matched by; its
    // surface holds the 800 x 600 page and GTK's own frame around it.
    const auto views = session.wayland_views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].app_id, "com.zul.app");
    EXPECT_GE(views[0].width, 800);
    EXPECT_GE(views[0].height, 600);

    const auto facts = session.eval(R"js(
      while (document.querySelector('.loading-screen')) await new Promise((r) => setTimeout(r, 50));
      return {
        screen: document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null,
        title: document.querySelector('h1')?.textContent ?? null,
        start: [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Get Started'),
      };
    )js",
                                    30s);
    EXPECT_EQ(facts, json({{"screen", "onboarding"}, {"start", true}, {"title", "Zulvane"}})) << facts;
    EXPECT_GT(session.painted_screenshot("wayland-window"), 0.01) << "blank screenshot";
    // The page's calls reach the program as they do on X11.
    EXPECT_EQ(session.invoke("app:version"), json({{"ok", "1.4.11"}}));
    EXPECT_EQ(session.invoke("get_app_state")["ok"]["is_setup_complete"], false);

    // What Wayland leaves to the compositor is said once, and the backdrop is no warning here: the
    // compositor blends the translucent window.
    EXPECT_EQ(count_of(session.log_text(), app::WAYLAND_LIMITS), 1u) << session.log_text();
    EXPECT_FALSE(session.log_contains("Could not apply window vibrancy")) << session.log_text();
}

TEST(WaylandInstance, SecondStartHandsOverAndTheHiddenWindowComesBack) {
    DesktopSession session(false, DisplayKind::Wayland);
    session.start();
    EXPECT_EQ(session.invoke("hide_main_window"), json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return session.wayland_views().empty(); }, 10s)) << "still mapped";

    Child second = spawn({(desktop_bin_dir() / "zul").string(), "some-file.txt"}, session.env(),
                         (session.tmp() / "second.out").string());
    int status = -1;
    ASSERT_TRUE(second.wait_exit(30s, &status)) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DesktopSession::read_text(session.tmp() / "second.out"), "");
    EXPECT_TRUE(wait_until([&] { return session.wayland_views().size() == 1; }, 10s))
        << "the window was not mapped again";
    EXPECT_EQ(session.request(json{{"kind", "window"}})["ok"]["visible"], true);
    EXPECT_EQ(count_of(session.log_text(), app::WAYLAND_LIMITS), 1u);
}

// Both ways out of a program without a PIN: the window's close (as its close button sends it) and the
// page's quit command.  Each ends the program with 0 through the exit path.
TEST(WaylandExit, CloseAndQuitEndTheProgramThroughTheExitPath) {
    struct Case {
        const char* name;
        json request;
        const char* log_line;
    } cases[] = {
        {"close", json{{"kind", "close"}}, "App exit requested"},
        {"quit_now",
         json{{"kind", "eval"},
              {"script",
               "window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: 'quit_now', args: {}})); "
               "return null"}},
         "quit_now: exiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSession session(false, DisplayKind::Wayland);
        Child& app = session.start();
        session.eval("return 1");
        // The program may end before the answer is back, so a missing answer is no failure.
        try {
            session.request(c.request);
        } catch (const std::runtime_error&) {
        }
        int status = -1;
        ASSERT_TRUE(app.wait_exit(10s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(session.log_contains(c.log_line)) << session.log_text();
        EXPECT_TRUE(session.log_contains("App exit requested")) << session.log_text();
        EXPECT_TRUE(session.wayland_views().empty());
    }
}

// The tray is a StatusNotifierItem on the session bus, whatever the display: with a PIN the close button
// hides the window, the tray's "Show Window" maps it again, and "Quit" runs the page's exit check, which
// with no folder unlocked ends the program with 0.
TEST(WaylandTray, TheTrayMenuShowsTheWindowAndQuits) {
    DesktopSession session(false, DisplayKind::Wayland);
    // A desktop with a notification-area host: the icon shows, so a close hides the window into it.
    session.start_mock("status_notifier_watcher", "org.kde.StatusNotifierWatcher");
    {
        ScopedEnv home{"HOME", (session.tmp() / "home").string()};
        ScopedEnv data{"XDG_DATA_HOME", (session.tmp() / "data").string()};
        ScopedEnv config{"XDG_CONFIG_HOME", (session.tmp() / "config").string()};
        auto manifest = mf::open_manifest(platform::linux_platform()).value();
        ASSERT_TRUE(mf::store_pin(manifest, "2468"));
    }
    Child& app = session.start();
    session.eval("return 1");
    ASSERT_TRUE(session.wait_for_log("Tray: a notification-area host shows the icon", 20s));

    const auto owner = session.tray_owner();
    ASSERT_FALSE(owner.empty()) << "no tray menu on the bus";
    session.request(json{{"kind", "close"}});
    ASSERT_TRUE(wait_until([&] { return session.wayland_views().empty(); }, 10s)) << "the close did not hide";
    session.click_tray_item(owner, "Show Window");
    ASSERT_TRUE(wait_until([&] { return session.wayland_views().size() == 1; }, 10s)) << "not shown again";
    session.painted_screenshot("wayland-tray-shown");

    session.click_tray_item(owner, "Quit");
    int status = -1;
    ASSERT_TRUE(app.wait_exit(20s, &status)) << session.log_text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(session.log_contains("Tray: Quit requested")) << session.log_text();
    EXPECT_TRUE(session.log_contains("App exit requested")) << session.log_text();
}

}  // namespace
}  // namespace zul::testing
