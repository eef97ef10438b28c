// The system's check of the user through polkit: the real window asks a mock polkit on a private system
// bus, and the lock screen reveals the PIN only after the check passed.

#include <gtest/gtest.h>

#include "desktop_session.hpp"
#include "mock_polkit.hpp"

namespace zul::testing {
namespace {

constexpr const char* PIN = "246810";
constexpr const char* REVEAL = "Reveal your PIN";
constexpr const char* UNLOCK = "Unlock Zulvane";

const json UNAVAILABLE{{"biometry_type", 0},
                       {"is_available", false},
                       {"error", "Biometric authentication is not available on this system"},
                       {"error_code", "biometryNotAvailable"}};

bool wait_for_page(const DesktopSession& session, const std::string& condition,
                   std::chrono::milliseconds timeout = 15s) {
    return wait_until([&] { return session.eval("return Boolean(" + condition + ")") == true; }, timeout);
}

json authenticate(const DesktopSession& session, const std::string& reason) {
    return session.invoke("biometric:authenticate", {{"reason", reason}, {"allow_device_credential", true}});
}

TEST(DesktopPolkit, WithoutPolkitTheCheckIsUnavailable) {
    DesktopSession session;
    session.start();
    // No system bus at all.
    EXPECT_EQ(session.invoke("biometric:status"), json({{"ok", UNAVAILABLE}}));
    EXPECT_EQ(authenticate(session, REVEAL), json({{"err", UNAVAILABLE["error"]}}));
}

TEST(DesktopPolkit, StatusFollowsWhetherPolkitAnswersOnTheSystemBus) {
    MockPolkit polkit;
    DesktopSession session;
    session.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit.address();
    session.start();
    EXPECT_EQ(
        session.invoke("biometric:status"),
        json(
            {{"ok",
              {{"biometry_type", 1}, {"is_available", true}, {"error", nullptr}, {"error_code", nullptr}}}}));
    // The status query never prompts.
    EXPECT_EQ(polkit.check_calls().find("CheckAuthorization"), std::string::npos);

    // A bus without polkit on it.
    polkit.stop_polkit();
    EXPECT_EQ(session.invoke("biometric:status"), json({{"ok", UNAVAILABLE}}));
    EXPECT_EQ(authenticate(session, UNLOCK), json({{"err", UNAVAILABLE["error"]}}));

    polkit.start_polkit();
    EXPECT_EQ(session.invoke("biometric:status")["ok"]["biometry_type"], 1);
}

TEST(DesktopPolkit, EachAnswerOfTheCheckEndsAsItShould) {
    MockPolkit polkit;
    DesktopSession session;
    session.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit.address();
    session.start();
    ASSERT_EQ(session.invoke("setup_pin", {{"pin", PIN}}), json({{"ok", nullptr}}));

    // Refused by the template (every action not authorized), and nothing unlocks the PIN.
    EXPECT_EQ(authenticate(session, REVEAL), json({{"err", "Authentication failed"}}));
    EXPECT_EQ(session.invoke("get_stored_pin"),
              json({{"err", "Device verification required to show the PIN"}}));
    // The call: this program's own bus name as the subject, its own action, no details (polkit refuses them
    // from unprivileged callers), user interaction allowed.
    const std::string calls = polkit.check_calls();
    EXPECT_NE(calls.find("'system-bus-name', {'name': <':"), std::string::npos) << calls;
    EXPECT_NE(calls.find("<'com.zul.app.reveal-pin'>"), std::string::npos) << calls;
    EXPECT_NE(calls.find("<@a{ss} {}>"), std::string::npos) << calls;
    EXPECT_NE(calls.find("<uint32 1>"), std::string::npos) << calls;

    // The reason picks the action; a reason the program has no prompt for asks nobody.
    polkit.clear_calls();
    polkit.set_allowed({"com.zul.app.unlock"});
    EXPECT_EQ(authenticate(session, UNLOCK), json({{"ok", nullptr}}));
    EXPECT_NE(polkit.check_calls().find("<'com.zul.app.unlock'>"), std::string::npos);
    EXPECT_EQ(authenticate(session, "Anything else"),
              json({{"err", "No system prompt is known for the reason \"Anything else\""}}));

    polkit.set_allowed({"com.zul.app.reveal-pin"});
    EXPECT_EQ(authenticate(session, REVEAL), json({{"ok", nullptr}}));
    EXPECT_EQ(session.invoke("get_stored_pin"), json({{"ok", PIN}}));

    // What a real polkit answers when the prompt is dismissed, when the check is cancelled, and when no
    // agent runs in the session.
    struct Case {
        const char* what;
        const char* python;
        const char* error;
    } cases[] = {
        {"dismissed", "ret = (False, False, {'polkit.dismissed': 'true'})", "Authentication was cancelled"},
        {"cancelled",
         "raise dbus.exceptions.DBusException('Authentication dialog was dismissed by the user', "
         "name='org.freedesktop.PolicyKit1.Error.Cancelled')",
         "Authentication was cancelled"},
        {"no agent", "ret = (False, True, {})",
         "No authentication agent is running to ask for your password"},
        {"not authorized", "ret = (False, False, {})", "Authentication failed"},
        {"other error",
         "raise dbus.exceptions.DBusException('Action com.zul.app.reveal-pin is not registered', "
         "name='org.freedesktop.PolicyKit1.Error.Failed')",
         "polkit: Action com.zul.app.reveal-pin is not registered"},
    };
    for (const auto& c : cases) {
        polkit.answer_with(c.python);
        EXPECT_EQ(authenticate(session, REVEAL), json({{"err", c.error}})) << c.what;
    }
}

class LockScreenReveal : public ::testing::Test {
  protected:
    void SetUp() override {
        session.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit.address();
        session.start();
        ASSERT_EQ(session.invoke("setup_pin", {{"pin", PIN}}), json({{"ok", nullptr}}));
        // With a PIN stored the page starts on the lock screen.
        session.eval("location.reload(); return true;");
        ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-screen=\"auth\"]')"));
        window = session.visible_window();
    }

    void click(const std::string& label) { session.click_button(window, label); }

    static std::string revealed() {
        return "document.querySelector('.lock-revealed')?.textContent === 'Your PIN is " + std::string(PIN) +
               "'";
    }
    static std::string forgot_offered() {
        return "[...document.querySelectorAll('button')].some((e) => e.textContent === 'Forgot your PIN?')";
    }

    MockPolkit polkit;
    DesktopSession session;
    std::string window;
};

TEST_F(LockScreenReveal, ARefusedCheckSaysSoAndAnAllowedOneShowsThePinForTenSeconds) {
    ASSERT_TRUE(wait_for_page(session, forgot_offered()));
    ASSERT_TRUE(session.settled_screenshot("polkit-lock-screen-forgot-pin"));

    // Refused: the check was asked, the screen says so where it says "Wrong PIN", and offers it again.
    click("Forgot your PIN?");
    ASSERT_TRUE(
        wait_until([&] { return polkit.check_calls().find("reveal-pin") != std::string::npos; }, 15s));
    EXPECT_TRUE(wait_for_page(session, forgot_offered()));
    EXPECT_TRUE(wait_for_page(session,
                              "document.querySelector('.lock-error')?.textContent === "
                              "\"Couldn't verify you — try again or type your PIN\""));
    EXPECT_EQ(session.eval("return " + revealed()), false);
    ASSERT_TRUE(session.settled_screenshot("polkit-lock-screen-check-refused"));

    polkit.set_allowed({"com.zul.app.reveal-pin"});
    click("Forgot your PIN?");
    ASSERT_TRUE(wait_for_page(session, revealed()));
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_EQ(session.eval("return " + forgot_offered()), false);
    ASSERT_TRUE(session.settled_screenshot("polkit-lock-screen-pin-revealed"));
    // The button went with the PIN shown; the field has the focus, so the PIN just read can be typed.
    EXPECT_EQ(session.eval("return document.activeElement?.getAttribute('aria-label')"), "PIN");

    ASSERT_TRUE(wait_for_page(session, "!(" + revealed() + ")", 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 9500ms);
    EXPECT_TRUE(wait_for_page(session, forgot_offered()));
}

// With polkit refusing, the first run's "Enable biometric unlock" asks it, says the check failed and
// leaves the setting off; and on the lock screen "Use biometric" says so in the place of the "Wrong PIN"
// left from before.  PIN with six digits: the sixth submits by itself.
TEST(DesktopPolkitRefused, TheFirstRunAndTheLockScreenSayTheCheckFailed) {
    MockPolkit polkit;
    DesktopSession session;
    session.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit.address();
    session.start();
    const auto window = session.visible_window();
    session.tool({"xdotool", "windowfocus", "--sync", window});
    const auto error_is = [](const std::string& text) {
        return "document.querySelector('[role=alert]')?.textContent === " + json(text).dump();
    };

    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-screen=\"onboarding\"]')"));
    session.click_button(window, "Get Started");
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.id === 'onboarding-pin'"));
    session.tool({"xdotool", "type", "--delay", "40", PIN});
    session.tool({"xdotool", "key", "Tab"});
    session.tool({"xdotool", "type", "--delay", "40", PIN});
    session.tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-step=\"3\"]')", 30s));
    session.click_button(window, "Enable biometric unlock");
    ASSERT_TRUE(wait_for_page(session, error_is("Couldn't verify you — try again or skip for now")));
    EXPECT_NE(polkit.check_calls().find("<'com.zul.app.unlock'>"), std::string::npos);
    EXPECT_EQ(session.invoke("is_touchid_enabled"), json({{"ok", false}}));
    EXPECT_TRUE(session.settled_screenshot("polkit-onboarding-enable-refused"));

    polkit.set_allowed({"com.zul.app.unlock"});
    session.click_button(window, "Enable biometric unlock");
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-step=\"4\"]')"));
    EXPECT_EQ(session.invoke("is_touchid_enabled"), json({{"ok", true}}));
    polkit.set_allowed({});
    session.click_button(window, "Start Using ZUL");

    ASSERT_TRUE(wait_for_page(session,
                              "[...document.querySelectorAll('button')].some((b) => "
                              "b.textContent.includes('Use biometric'))"));
    session.eval("document.querySelector('input[aria-label=\"PIN\"]').focus(); return true;");
    session.tool({"xdotool", "type", "--delay", "40", "111111"});
    ASSERT_TRUE(wait_for_page(session, error_is("Wrong PIN")));
    polkit.clear_calls();
    session.click_button(window, "Use biometric");
    ASSERT_TRUE(wait_until(
        [&] { return polkit.check_calls().find("com.zul.app.unlock") != std::string::npos; }, 15s));
    EXPECT_TRUE(wait_for_page(session, error_is("Couldn't verify you — try again or type your PIN")))
        << session.eval("return document.querySelector('[role=alert]')?.textContent ?? null");
    EXPECT_EQ(session.eval("return document.querySelector('[data-screen]')?.dataset.screen"), "auth");
    EXPECT_TRUE(session.settled_screenshot("polkit-lock-screen-biometric-refused"));
}

}  // namespace
}  // namespace zul::testing
