// The first run in the real window, by key presses and clicks: onboarding, the lock screen, the dashboard.

#include <gtest/gtest.h>

#include <vector>

#include "desktop_session.hpp"

namespace zul::testing {
namespace {

// True once the page's expression `condition` holds (up to 60 s: a guard against a hang, generous for
// two loaded processors).
bool wait_for_page(const DesktopSession& session, const std::string& condition) {
    return wait_until([&] { return session.eval("return Boolean(" + condition + ")") == true; }, 60s);
}

std::string screen_is(const std::string& name) {
    return "document.querySelector('[data-screen=\"" + name + "\"]')";
}

class EntryPath : public ::testing::Test {
  protected:
    void SetUp() override {
        session.start();
        window = session.visible_window();
        // Without a window manager the keyboard goes where the input focus is set.
        session.tool({"xdotool", "windowfocus", "--sync", window});
    }

    // Clicks the middle of the button that reads `label`, as the pointer would.
    void click(const std::string& label) { session.click_button(window, label); }

    void settled_screenshot(const std::string& name) {
        EXPECT_TRUE(session.settled_screenshot(name)) << name << " kept changing";
    }

    void type(const std::string& text) { session.tool({"xdotool", "type", "--delay", "40", text}); }
    void key(const std::string& name) { session.tool({"xdotool", "key", name}); }

    DesktopSession session;
    std::string window;
};

TEST_F(EntryPath, OnboardingThenTheLockScreenThenTheDashboard) {
    ASSERT_TRUE(wait_for_page(session, screen_is("onboarding")));
    settled_screenshot("entry-onboarding-welcome");

    click("Get Started");
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.id === 'onboarding-pin'"));
    type("3691");
    key("Tab");
    type("3691");
    settled_screenshot("entry-onboarding-pin");
    key("Return");

    // No biometrics here: the quick start follows the PIN.
    ASSERT_TRUE(wait_for_page(session, screen_is("onboarding") + "?.getAttribute('data-step') === '4'"));
    settled_screenshot("entry-onboarding-quick-start");
    click("Start Using ZUL");

    ASSERT_TRUE(wait_for_page(session, screen_is("auth")));
    EXPECT_EQ(session.invoke("get_app_state")["ok"]["is_setup_complete"], true);
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.placeholder === 'PIN'"));
    type("1111");
    key("Return");
    ASSERT_TRUE(
        wait_for_page(session, "document.querySelector('[role=alert]')?.textContent === 'Wrong PIN'"));
    settled_screenshot("entry-lock-screen-wrong-pin");
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.placeholder === 'PIN'"));
    type("3691");
    key("Return");

    ASSERT_TRUE(wait_for_page(session, screen_is("dashboard")));
    settled_screenshot("entry-dashboard");
}

// Under X, Shift+Tab is the key symbol ISO_Left_Tab, which the page receives as the key "Unidentified":
// typed as key input, it still moves backwards through the quit question and wraps round it.
TEST(EntryKeys, ShiftTabTypedUnderXMovesBackwardsThroughTheQuitQuestion) {
    DesktopSession session;
    session.tmp().make_dir("home/Docs");
    session.tmp().write_file("home/Docs/a.txt", "a");
    session.start();
    ASSERT_EQ(session.invoke("setup_pin", {{"pin", "3691"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(
        session.invoke("add_folder", {{"path", (session.tmp() / "home/Docs").string()}})["ok"].is_number());
    session.eval("location.reload(); return true;");
    ASSERT_TRUE(wait_for_page(session, screen_is("auth")));
    const std::string window = session.visible_window();
    session.tool({"xdotool", "windowfocus", "--sync", window});
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.placeholder === 'PIN'"));
    session.tool({"xdotool", "type", "--delay", "40", "3691"});
    session.tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_for_page(session, screen_is("dashboard")));
    // The focus is on the folder's main button, not on the page's body.
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.textContent === 'Lock Now'"));

    session.tool({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.textContent === 'Lock & Quit'"));
    const auto focused = [&] { return session.eval("return document.activeElement?.textContent ?? ''"); };
    std::vector<json> seen;
    for (int i = 0; i < 3; ++i) {
        // The key reaches the page some time after xdotool returns: wait for the focus to move.
        const json before = focused();
        session.tool({"xdotool", "key", "shift+Tab"});
        wait_until([&] { return focused() != before; }, 60s);
        seen.push_back(focused());
    }
    EXPECT_NE(seen[0], "Lock & Quit") << "Shift+Tab did not move";
    // Three controls: the third press is back where it started, inside the dialog all along.
    EXPECT_EQ(seen[2], "Lock & Quit");
    EXPECT_EQ(session.eval("return Boolean(document.activeElement?.closest('[data-dialog=\"exit-scan\"]'))"),
              true);
    EXPECT_TRUE(session.settled_screenshot("entry-quit-question-shift-tab"));
}

}  // namespace
}  // namespace zul::testing
