// One page message through the bridge core, without a window: routing, the origin rule and the answers.

#include <gtest/gtest.h>

#include <future>

#include "app/page_bridge.hpp"
#include "tools/recording_shell.hpp"
#include "tools/temp_dir.hpp"

namespace zul::app {
namespace {

using nlohmann::json;

// Plays the window and the folder picker at once and counts calls to both in one number, so a
// count that has not moved shows that a message reached neither.
class CountingWindow final : public WindowOps, public FolderPicker {
  public:
    int calls = 0;
    OpResult focus_window() override { return ++calls, json(nullptr); }
    OpResult start_dragging() override { return ++calls, json(nullptr); }
    OpResult toggle_maximize() override { return ++calls, json(nullptr); }
    // Answers through the callback before it returns, so the caller must cope with done running
    // inside the call.
    void open_picker(const PickerOptions&, OpDone done) override {
        ++calls;
        done(json("/picked"));
    }
    OpResult open_url(const std::string&) override { return ++calls, json(nullptr); }
};

class PageBridgeTest : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    // Members are built in this order: the folders are redirected before the task runtime and the
    // services exist, and put back after those are gone.
    testing::ScopedEnv home{"HOME", (tmp / "home").string()};
    testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
    testing::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
    testing::RecordingShell shell;
    commands::TaskRuntime tasks{2, 2};
    std::atomic<commands::AppRuntime*> runtime{nullptr};
    ListenerBook listeners;
    CountingWindow window;
    // The same window object is passed twice, by reference and by pointer, to fill both of its
    // roles. The services refer to the members above, so they come last.
    BridgeServices services{platform::linux_platform(),
                            shell,
                            tasks,
                            runtime,
                            main_window_permissions(),
                            listeners,
                            window,
                            &window,
                            "1.4.11"};

    // The answer to one message, waiting for an asynchronous command's task.
    json call(const std::string& message, Origin origin = Origin::Local) {
        // Shared, because the answer may come from a task thread after handle_page_message has
        // returned. A promise takes one value, so a second answer to the same message would throw.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        handle_page_message(services, message, origin,
                            [promise](std::string text) { promise->set_value(text); });
        // An EXPECT, as an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return json::parse(future.get());
    }
};

TEST_F(PageBridgeTest, MalformedMessagesAreRejectedWithAClearText) {
    // In turn: no text, no JSON, no object, no command, a command that is not a string, and
    // arguments that are not an object.
    for (const char* bad :
         {"", "nonsense", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"get_app_state","args":[]})"}) {
        auto answer = call(bad);
        ASSERT_TRUE(answer.contains("err")) << bad;
        // rfind with position 0 tests for a prefix, so the detail after it may differ from case to
        // case.
        EXPECT_EQ(answer["err"].get<std::string>().rfind("Invalid bridge message", 0), 0u) << bad;
    }
    // Missing or null arguments count as none.
    EXPECT_TRUE(call(R"({"cmd":"get_app_state"})").contains("ok"));
    EXPECT_TRUE(call(R"({"cmd":"get_app_state","args":null})").contains("ok"));
}

TEST_F(PageBridgeTest, ContentThatIsNotOurPageReachesNeitherCommandsNorShellOperations) {
    // The unknown command gets the same answer as the real ones. The origin is therefore checked
    // before the name is looked up, and a page from elsewhere cannot find out which commands
    // exist.
    for (const char* cmd : {"get_stored_pin", "get_app_state", "unlock_all", "no_such_command"}) {
        auto answer = call(json{{"cmd", cmd}, {"args", json::object()}}.dump(), Origin::Remote);
        EXPECT_EQ(answer, json({{"err", FOREIGN_CONTENT_TEXT}})) << cmd;
    }
    // Shell operations are refused by a different rule, with a text that names the operation.
    EXPECT_EQ(call(R"({"cmd":"window:set_focus","args":{}})", Origin::Remote),
              json({{"err", "Operation window:set_focus is not allowed for this window"}}));
    EXPECT_EQ(window.calls, 0);
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(PageBridgeTest, CommandsAnswerSynchronouslyOrFromTheirTask) {
    auto state = call(R"({"cmd":"get_app_state","args":{}})");
    // The data folder is new and empty, so setup cannot be complete.
    EXPECT_EQ(state["ok"]["is_setup_complete"], false);
    // An asynchronous command answers from its task with the command's own text.
    EXPECT_EQ(call(R"({"cmd":"lock_folder","args":{"folderId":1}})"), json({{"err", "No PIN set"}}));
    // Arguments are checked before the command runs: with folderId missing the answer is about the
    // key, not about the PIN.
    EXPECT_EQ(call(R"({"cmd":"lock_folder","args":{}})"),
              json({{"err",
                     "invalid args `folderId` for command `lock_folder`: command lock_folder missing "
                     "required key folderId"}}));
    EXPECT_EQ(call(R"({"cmd":"nope","args":{}})"), json({{"err", "Command nope not found"}}));
}

TEST_F(PageBridgeTest, ListenBookkeepingDecidesWhichEventsAreHeard) {
    // Registering twice for one event gives two ids, and the event is heard until both are
    // removed. Dropping the first must not silence the second.
    auto first = call(R"({"cmd":"event:listen","args":{"event":"folder-healed"}})")["ok"];
    auto second = call(R"({"cmd":"event:listen","args":{"event":"folder-healed"}})")["ok"];
    EXPECT_NE(first, second);
    EXPECT_TRUE(listeners.has_listener("folder-healed"));
    call(json{{"cmd", "event:unlisten"}, {"args", {{"event", "folder-healed"}, {"id", first}}}}.dump());
    EXPECT_TRUE(listeners.has_listener("folder-healed"));
    call(json{{"cmd", "event:unlisten"}, {"args", {{"event", "folder-healed"}, {"id", second}}}}.dump());
    EXPECT_FALSE(listeners.has_listener("folder-healed"));
    // Removing an id that was never given out is not an error, so the page may unlisten twice.
    EXPECT_EQ(call(R"({"cmd":"event:unlisten","args":{"event":"x","id":99}})"), json({{"ok", nullptr}}));
    EXPECT_TRUE(call(R"({"cmd":"event:listen","args":{}})").contains("err"));
}

TEST_F(PageBridgeTest, ShellOpenOnlyWithinItsScope) {
    const std::string prefix = ZUL_TRUSTED_DOWNLOAD_PREFIX;
    // The one address inside the scope: it reaches the window and brings the count to 1.
    EXPECT_EQ(call(json{{"cmd", "shell:open"}, {"args", {{"url", prefix + "ZUL-1.5.0.exe"}}}}.dump()),
              json({{"ok", nullptr}}));
    EXPECT_EQ(window.calls, 1);
    // Another host, another scheme, the prefix short of its last character, and the right prefix
    // followed by a space or a line break. The last two show that the rest of the address is
    // checked too.
    for (const std::string& url :
         {std::string("https://elsewhere.invalid/"), std::string("file:///etc/passwd"),
          prefix.substr(0, prefix.size() - 1), prefix + "a b", prefix + "x\n"}) {
        auto answer = call(json{{"cmd", "shell:open"}, {"args", {{"url", url}}}}.dump());
        EXPECT_TRUE(answer.contains("err")) << url;
    }
    // Still 1 from the accepted address: each refusal came before the window was asked.
    EXPECT_EQ(window.calls, 1);
}

}  // namespace
}  // namespace zul::app
