// The real window under Xvfb: what the user sees and what the page can and cannot do.

#include <gtest/gtest.h>

#include "desktop_session.hpp"

namespace zul::testing {
namespace {

// Registers a listener through the page's bridge and records every event the program delivers.
const char* RECORD_EVENTS = R"(
  const send = (cmd, args) => window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd, args}));
  window.__recorded = [];
  const original = window.__zulEvent;
  window.__zulEvent = (name, payload) => { window.__recorded.push([name, payload]); if (original) original(name, payload); };
  const a = JSON.parse(await send('event:listen', {event: 'test-heard'}));
  const b = JSON.parse(await send('event:listen', {event: 'test-gone'}));
  JSON.parse(await send('event:unlisten', {event: 'test-gone', id: b.ok}));
  return a.ok;
)";

// Checks the window from three sides: what the shell reports about itself, what the X server
// reports through xdotool, and what the page gets back when it calls program commands. The size
// appears in the first two on purpose, since the shell's own 800 x 600 would not show that the
// mapped X window has it too.
TEST(DesktopWindow, OpensAt800x600ShowingThePageThatReachesTheProgram) {
    DesktopSession session;
    session.start();

    auto state = session.request(json{{"kind", "window"}})["ok"];
    EXPECT_EQ(state["title"], "ZUL");
    EXPECT_EQ(state["width"], 800);
    EXPECT_EQ(state["height"], 600);
    EXPECT_EQ(state["uri"], "zul://localhost/index.html");
    // xdotool asks the X server, so this reading is independent of the state the program returned
    // above.
    auto geometry = session.tool({"xdotool", "getwindowgeometry", session.visible_window()});
    EXPECT_NE(geometry.find("Geometry: 800x600"), std::string::npos) << geometry;

    session.eval("return 1");  // the page has loaded
    EXPECT_GT(session.painted_screenshot("window-light"), 0.01) << "blank screenshot";

    // The page's own call of a program command gets the command's answer, members in their order.
    auto answer = session.invoke("get_app_state");
    // The assertion stops the test here with the whole answer printed, so that the lookup inside
    // "ok" below runs only on a successful reply.
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["is_setup_complete"], false);
    // Reads the raw reply text instead of going through invoke, because a comparison of parsed
    // JSON objects would not show the order of the members.
    auto text = session.eval(
        "return await window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: 'get_app_state', "
        "args: {}}))");
    // A find result of 0 means the text begins with this prefix. The match stops right after
    // "settings": so that the settings themselves can change without breaking the test.
    EXPECT_EQ(text.get<std::string>().find(R"({"ok":{"is_setup_complete":false,"folders":[],"settings":)"),
              0u)
        << text;
    // A failing command rejects with its exact text; an unknown one with the shell's.
    EXPECT_EQ(session.invoke("setup_pin", {{"pin", "12"}}), json({{"err", "PIN must be 4-6 digits"}}));
    EXPECT_EQ(session.invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
    // The session was made without the dark flag, so the page must see the light preference;
    // FollowsTheDarkPreference is the counterpart.
    EXPECT_EQ(session.eval("return matchMedia('(prefers-color-scheme: dark)').matches"), false);
    // The test display has no compositor: the backdrop is opaque and one warning says so.
    EXPECT_TRUE(session.log_contains("[WARN] Could not apply window vibrancy: the screen is not composited"))
        << session.log_text();
}

// Three event names cover the three situations: "test-heard" has a listener, "test-gone" had one
// that was removed again, and "test-never" was never listened to. Only the first may reach the
// page.
TEST(DesktopWindow, EventsReachListenersInOrderAndUnheardOnesAreDropped) {
    DesktopSession session;
    session.start();
    // The script wraps window.__zulEvent, so an event is recorded at the point where the program
    // delivers it. It has to run before the first emit, or that event would leave no record.
    session.eval(RECORD_EVENTS);

    // Payloads carry user text: quotes, a closing script tag and line breaks arrive as data.
    const json tricky = {{"name", "a\"b</script>\n\u2028'); alert(1); ('"}};
    // The two events nobody hears are sent between the two that are heard. With delivery in order,
    // a wrongly delivered one would be recorded before the last heard one, so waiting for the last
    // is enough to expose it.
    session.request(json{{"kind", "emit"}, {"event", "test-heard"}, {"payload", 1}});
    session.request(json{{"kind", "emit"}, {"event", "test-gone"}, {"payload", 2}});
    session.request(json{{"kind", "emit"}, {"event", "test-never"}, {"payload", 3}});
    session.request(json{{"kind", "emit"}, {"event", "test-heard"}, {"payload", tricky}});
    // Waits for at least two rather than exactly two: a surplus delivery then ends the wait at
    // once and is reported by the size check below, with the recorded list printed.
    ASSERT_TRUE(
        wait_until([&] { return session.eval("return window.__recorded.length").get<int>() >= 2; }, 10s));
    auto recorded = session.eval("return window.__recorded");
    ASSERT_EQ(recorded.size(), 2u) << recorded;
    // The payload reaches the page's function as JSON text, so the number 1 is recorded as the
    // string "1".
    EXPECT_EQ(recorded[0], json({"test-heard", "1"}));
    EXPECT_EQ(recorded[1][0], "test-heard");
    // Parsing the text must give back the same object. An escape lost on the way would change the
    // name or break the script that carries the event.
    EXPECT_EQ(json::parse(recorded[1][1].get<std::string>()), tricky);
}

// Adds a script element and a styled element from inside the page and looks at what each one did.
// Both go through the document itself, so the page's content policy applies to them.
TEST(DesktopWindow, PolicyBlocksInlineScriptsAndAllowsInlineStyles) {
    DesktopSession session;
    session.start();
    auto result = session.eval(R"(
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.appendChild(s);
      const d = document.createElement('div');
      d.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(d);
      return [window.__inlineRan === true, getComputedStyle(d).color];
    )");
    // False means that the added script never set its flag; the computed colour shows that the
    // style attribute was applied.
    EXPECT_EQ(result, json({false, "rgb(1, 2, 3)"}));
}

// Runs the shell operations as the page would call them. The table keeps the different refusals
// apart: an operation unsupported on the platform, one not allowed for this window, and one that
// is allowed but whose URL falls outside the scope.
TEST(DesktopWindow, ShellOperationsPassThePermissionTable) {
    DesktopSession session;
    session.start();
    // The answer is the complete reply, with its "ok" or "err" wrapper, so a case fixes both the
    // outcome and the exact text.
    struct Case {
        const char* op;
        json args;
        json answer;
    } cases[] = {
        {"app:version", json::object(), {{"ok", "1.4.11"}}},
        {"window:set_focus", json::object(), {{"ok", nullptr}}},
        {"biometric:status",
         json::object(),
         {{"ok",
           {{"biometry_type", 0},
            {"is_available", false},
            {"error", "Biometric authentication is not available on this system"},
            {"error_code", "biometryNotAvailable"}}}}},
        {"biometric:authenticate",
         {{"reason", "Unlock Zulvane"}, {"allow_device_credential", true}},
         {{"err", "Biometric authentication is not available on this system"}}},
        {"path:join", json::object(), {{"err", "Operation path:join is not supported on this platform"}}},
        {"window:hide", json::object(), {{"err", "Operation window:hide is not allowed for this window"}}},
        {"window:set_size",
         json::object(),
         {{"err", "Operation window:set_size is not allowed for this window"}}},
        {"log:log", json::object(), {{"err", "Operation log:log is not allowed for this window"}}},
        {"biometric:has_data",
         json::object(),
         {{"err", "Operation biometric:has_data is not allowed for this window"}}},
        {"shell:open",
         {{"url", "https://elsewhere.invalid/x"}},
         {{"err", "URL https://elsewhere.invalid/x is not allowed by the shell-open scope"}}},
    };
    // The expectation does not stop the loop, so one wrong operation still lets the remaining ones
    // be checked, each named by its op.
    for (const auto& c : cases)
        EXPECT_EQ(session.invoke(c.op, c.args), c.answer) << c.op;
    // The refused hide ran nothing: the window is still shown.
    EXPECT_EQ(session.request(json{{"kind", "window"}})["ok"]["visible"], true);

    // The test program's doubles stand in for the picker and the biometric check.
    session.request(json{{"kind", "picker"}, {"path", "/home/someone/Photos"}});
    EXPECT_EQ(session.invoke("dialog:open", {{"directory", true}, {"multiple", false}}),
              json({{"ok", "/home/someone/Photos"}}));
    // A picker that yields no path is a successful call with a null result, not an error.
    session.request(json{{"kind", "picker"}, {"path", nullptr}});
    EXPECT_EQ(session.invoke("dialog:open", {{"directory", true}, {"multiple", false}}),
              json({{"ok", nullptr}}));
    // The same two operations that reported no biometrics in the table above now succeed, which
    // shows that their answers follow the check behind them and are not fixed.
    session.request(json{{"kind", "biometric"}, {"biometry_type", 1}, {"authenticate_ok", true}});
    EXPECT_EQ(session.invoke("biometric:status")["ok"]["is_available"], true);
    EXPECT_EQ(
        session.invoke("biometric:authenticate", {{"reason", "Unlock"}, {"allow_device_credential", false}}),
        json({{"ok", nullptr}}));
}

// Tries a local file, a new window on the app's own address, another host under the app's scheme
// and a web address. The page must stay where it is after all four.
TEST(DesktopWindow, NavigationAwayFromTheAppIsRefusedAndNoWindowOpens) {
    DesktopSession session;
    session.start();
    // Each script returns null straight away, so the request gets its answer without waiting for
    // the navigation to be decided.
    session.eval("location.href = 'file:///etc/hostname'; return null");
    session.eval("window.open('zul://localhost/index.html'); return null");
    session.eval("location.href = 'zul://elsewhere/index.html'; return null");
    // Navigations are decided in order: once the last one is refused the earlier ones are decided too.
    session.eval("location.href = 'https://example.invalid/'; return null");
    ASSERT_TRUE(session.wait_for_log("Refused navigation to https://example.invalid/")) << session.log_text();
    EXPECT_TRUE(session.log_contains("Refused navigation to zul://elsewhere/index.html"));
    EXPECT_EQ(session.eval("return location.href"), "zul://localhost/index.html");
    // The window.open call used an address that the app itself may show, so this count checks that
    // opening windows is refused whatever the address.
    EXPECT_EQ(session.window_ids().size(), 1u);
    // The page still talks to the program afterwards.
    EXPECT_EQ(session.invoke("app:version"), json({{"ok", "1.4.11"}}));
}

TEST(DesktopWindow, DeclaresTheSizeBelowWhichScreensWouldCutTheirText) {
    DesktopSession session;
    session.start();
    // WM_NORMAL_HINTS is the X property from which a window manager learns the size limits, so the
    // test reads what the program really published there.
    const std::string hints = session.tool({"xprop", "-id", session.visible_window(), "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.find("program specified minimum size: 640 by 480"), std::string::npos) << hints;
}

TEST(DesktopWindow, FollowsTheDarkPreference) {
    DesktopSession session(/*dark=*/true);
    session.start();
    // The same query gives false in the first test, where the session is not dark.
    EXPECT_EQ(session.eval("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    EXPECT_GT(session.painted_screenshot("window-dark"), 0.01) << "blank screenshot";
}

// The first start hides its window so that the effect of the second start can be seen: the second
// process must end by itself with 0 and print nothing, while the first one shows its window again.
TEST(DesktopInstance, SecondStartHandsOverSilentlyAndShowsTheWindow) {
    DesktopSession session;
    session.start();
    EXPECT_EQ(session.invoke("hide_main_window"), json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return session.window_ids(true).empty(); }, 10s));
    // Taken after the hide has finished, so that a later difference in the log can only come from
    // the second start or its hand-over.
    const auto log_before = session.log_text();

    // The second process gets the session's environment, so that it runs in the same surroundings
    // as the first and can find it.
    Child second = spawn({(desktop_bin_dir() / "zul").string(), "some-file.txt"}, session.env(),
                         (session.tmp() / "second.out").string());
    int status = -1;
    // A guard against a second start that hangs, not a time it must keep: a loaded machine is slow.
    ASSERT_TRUE(second.wait_exit(30s, &status)) << "the second start did not end";
    // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED is tested first; a
    // process ended by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DesktopSession::read_text(session.tmp() / "second.out"), "");
    EXPECT_TRUE(wait_until([&] { return !session.window_ids(true).empty(); }, 10s))
        << "the window did not come back";
    EXPECT_EQ(session.log_text(), log_before) << "the second start wrote to the log";
    // The hand-over must bring back the existing window and not create another.
    EXPECT_EQ(session.window_ids().size(), 1u);
}

// Starts "zul" itself instead of the default program of the other tests. The requests those tests
// rely on must all be turned down there with the same text.
TEST(DesktopInstance, ProgramItselfRefusesTestRequests) {
    DesktopSession session;
    session.start("zul");
    for (const char* kind : {"eval", "picker", "emit", "window"}) {
        // The script is sent with every kind, but the refusal has to come before any of it is
        // looked at, so the four answers are identical.
        auto answer = session.request(json{{"kind", kind}, {"script", "return 1"}});
        EXPECT_EQ(
            answer,
            json({{"err", "Request refused: the program accepts only the hand-over of a second start"}}))
            << kind;
    }
    // The refused requests must leave the program running with its window shown.
    EXPECT_FALSE(session.window_ids(true).empty());
}

// Drives the real pointer through xdotool, so the press goes through the X server and the page to
// the shell instead of being simulated by a script.
TEST(DesktopWindow, TheDragStripMovesTheWindowAndADoublePressMaximizes) {
    DesktopSession session;
    session.start();
    session.eval("return 1");
    const auto id = session.visible_window();
    // Cuts the coordinates out of xdotool's output: "Position: " is 10 characters long, and the
    // value runs to the next space. From "Position: 240,60 (screen: 0)" it returns "240,60";
    // without that label it returns an empty string.
    auto position = [&] {
        auto out = session.tool({"xdotool", "getwindowgeometry", id});
        auto at = out.find("Position: ");
        return at == std::string::npos ? std::string()
                                       : out.substr(at + 10, out.find(' ', at + 10) - at - 10);
    };
    const auto before = position();
    // Press on the strip at the top of the page, move, release.
    session.tool({"xdotool", "mousemove", "--window", id, "200", "10"});
    // The button stays down over both moves and is released only afterwards; a move without it
    // would be plain pointer motion and no drag.
    session.tool({"xdotool", "mousedown", "1"});
    session.tool({"xdotool", "mousemove_relative", "--", "120", "80"});
    session.tool({"xdotool", "mousemove_relative", "--", "10", "10"});
    session.tool({"xdotool", "mouseup", "1"});
    // Only a change of position is required, not the full 130 by 90 pixels that the pointer
    // travelled.
    EXPECT_TRUE(wait_until([&] { return position() != before; }, 10s)) << "still at " << before;

    // Coordinates given with --window are relative to the window, so the pointer lands on the
    // strip again wherever the drag has left it.
    session.tool({"xdotool", "mousemove", "--window", id, "300", "10"});
    session.tool({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"});
    // Without a window manager on the test display the maximize request changes nothing visible; the
    // shell's own record shows that the double press reached it.
    EXPECT_TRUE(session.wait_for_log("Toggling the maximized size of window main")) << session.log_text();
}

// Sends the page's quit command and follows the process to its end. The two log lines checked at
// the end show that the command arrived and that it then went through the common exit path.
TEST(DesktopExit, QuitNowRunsTheExitPathAndEndsWithZero) {
    DesktopSession session;
    Child& app = session.start();
    session.eval("return 1");
    // The program may end before the script's answer is back, so a missing answer is no failure.
    try {
        // The script posts the command without awaiting it and returns null, since the reply to a
        // quit may never arrive.
        session.request(
            json{{"kind", "eval"},
                 {"script",
                  "window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: 'quit_now', "
                  "args: {}})); return null"}});
    } catch (const std::runtime_error&) {
    }
    // The start value is no valid wait status for a clean end, so a status that was never filled
    // in cannot pass as 0.
    int status = -1;
    ASSERT_TRUE(app.wait_exit(10s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(session.log_contains("quit_now: exiting"));
    EXPECT_TRUE(session.log_contains("App exit requested")) << session.log_text();
}

// A new session has no PIN set up, and then closing the window ends the program instead of hiding
// it. The log must show the same exit line as after quit_now.
TEST(DesktopExit, ClosingTheWindowWithoutAPinEndsTheProgramThroughTheExitPath) {
    DesktopSession session;
    Child& app = session.start();
    session.request(json{{"kind", "close"}});
    int status = -1;
    ASSERT_TRUE(app.wait_exit(10s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(session.log_contains("App exit requested")) << session.log_text();
}

}  // namespace
}  // namespace zul::testing
