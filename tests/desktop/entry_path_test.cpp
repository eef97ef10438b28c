// The first run in the real window, by key presses and clicks: onboarding, the lock screen, the dashboard.

#include <gtest/gtest.h>

#include "desktop_session.hpp"

namespace zul::testing {
namespace {

// True once the page's expression `condition` holds (up to 15 s).
bool wait_for_page(const DesktopSession& session, const std::string& condition) {
    return wait_until([&] { return session.eval("return Boolean(" + condition + ")") == true; }, 15s);
}

std::string screen_is(const std::string& name) {
    return "document.querySelector('[data-screen=\"" + name + "\"]')";
}

class EntryPath : public ::testing::Test {
  protected:
    void SetUp() override {
        session.start();
        auto ids = session.window_ids(true);
        ASSERT_FALSE(ids.empty());
        window = ids.front();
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
    click("Get started");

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

}  // namespace
}  // namespace zul::testing
