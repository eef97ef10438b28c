/*
 * Drives the update commands through the registry, dispatcher and task runtime instead of calling
 * the update functions directly. `call` builds a fresh set of these for one command and turns the
 * asynchronous reply into a returned `Outcome`. The tests pin the registration mode, the order in
 * which bad arguments are refused and the exact text of serialized answers. The download cases all
 * end in a refusal, so no server is needed.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/task_runtime.hpp"
#include "commands/update/update.hpp"
#include "commands/update_commands.hpp"
#include "tools/fault_platform.hpp"
#include "tools/recording_shell.hpp"

namespace zul::commands {
namespace {

struct Outcome {
    bool ok;
    Answer value;
};

// Runs one command of the update area through the dispatcher and waits for its task's answer.
Outcome call(platform::Platform& platform, std::string_view name, const nlohmann::json& args) {
    CommandRegistry registry;
    register_update_commands(registry);
    testing::RecordingShell shell;
    TaskRuntime tasks(1, 1);
    CommandContext ctx{platform, shell, nullptr, tasks};
    // Both callbacks hold the same promise through a shared pointer because std::promise cannot be
    // copied. Only one of them may run, and only once: a second set_value would throw
    // std::future_error.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    Reply reply(
        [promise](const Answer& v) {
            promise->set_value({true, v});
        },
        [promise](const Answer& v) {
            promise->set_value({false, v});
        });
    // ASSERT_TRUE is not possible here, since it returns without a value and this function has one
    // to return.
    EXPECT_TRUE(dispatch_command(registry, ctx, name, args, reply));
    Outcome outcome = future.get();
    // The answer can arrive while its task is still finishing, so the runtime is drained before
    // the locals that `ctx` refers to go away.
    tasks.wait_idle();
    return outcome;
}

TEST(UpdateCommands, RegistersBothAsTasks) {
    CommandRegistry registry;
    register_update_commands(registry);
    for (const auto* name : {"check_for_update", "download_update"}) {
        const Command* command = registry.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, CommandMode::Async) << name;
    }
}

TEST(UpdateCommands, DownloadReadsItsArgumentsThenRefusesWithoutTouchingTheDisk) {
    testing::FaultPlatform platform(platform::linux_platform());
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    // All arguments are read before the URL is judged: the third case has an empty URL, yet the
    // missing digest is what gets reported. Only with both present, as in the fourth, does the
    // empty URL itself lead to the refusal.
    const Case cases[] = {
        {{{"expectedSha256", "00"}},
         "invalid args `url` for command `download_update`: command download_update missing required key "
         "url"},
        {{{"url", 5}, {"expectedSha256", "00"}},
         "invalid args `url` for command `download_update`: invalid type: integer `5`, expected a string"},
        {{{"url", ""}},
         "invalid args `expectedSha256` for command `download_update`: command download_update missing "
         "required "
         "key expectedSha256"},
        {{{"url", ""}, {"expectedSha256", "00"}}, "Update download URL is not trusted"},
        {{{"url", std::string(update::TRUSTED_DOWNLOAD_PREFIX) + "ZulSetup.deb"}, {"expectedSha256", ""}},
         "Update has no checksum; refusing to download an unverified installer."},
    };
    for (const auto& c : cases) {
        const auto outcome = call(platform, "download_update", c.args);
        ASSERT_FALSE(outcome.ok) << c.args.dump();
        EXPECT_EQ(outcome.value, Answer(c.want));
    }
    // One platform serves all the cases, so this single check covers the whole loop.
    EXPECT_TRUE(platform.calls().empty());
}

TEST(UpdateCommands, AnswersKeepTheDocumentedMemberOrder) {
    update::UpdateInfo info{"1.4.11", "1.5.0", "u", "s", true, false};
    // Compared as dumped text, because the order of the members is the point of the test.
    EXPECT_EQ(Answer(info).dump(),
              R"({"current_version":"1.4.11","latest_version":"1.5.0","download_url":"u","sha256":"s",)"
              R"("update_available":true,"auto_install_available":false})");
    EXPECT_EQ(Answer(update::DownloadedUpdate{"/d/ZulSetup.deb", "AB"}).dump(),
              R"({"path":"/d/ZulSetup.deb","sha256":"AB"})");
}

}  // namespace
}  // namespace zul::commands
