/*
 * Follows a command call from the lookup of its name, through the readers that turn JSON members
 * into typed arguments, to the single answer its reply carries. Most tests build a small registry
 * of their own and send calls through the fixture's `dispatch`; the others use the built-in
 * commands, where the stored settings show whether a body ran. Returning true from the dispatcher
 * means only that the name was found: a refused argument or a thrown exception still arrives as a
 * rejection. Async behaviour is tested by blocking a one-worker runtime, checking that nothing has
 * been answered, then releasing it and draining it with `wait_idle` before the answers are read.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "command_fixture.hpp"
#include "commands/pin_settings_commands.hpp"
#include "core/manifest/settings.hpp"

namespace zul::testing {
namespace {

using commands::Answer;
using commands::CommandContext;
using commands::CommandMode;
using commands::CommandRegistry;
using commands::CommandResult;
using nlohmann::json;

// The private home matters even to tests that never look at it: the manifest a built-in command
// creates lands there, and a missing data folder can serve as evidence that no body ran.
class DispatcherTest : public CommandFixture {};

// A registry whose commands echo what the readers made of their argument.
CommandRegistry reader_registry() {
    using commands::args;
    using commands::key;
    constexpr auto S = CommandMode::Sync;
    CommandRegistry r;
    // The generic parameter lets one body serve the four readers, whose values have different C++
    // types. Whatever the reader produced is turned back into JSON, so the test sees the value
    // after reading and not the raw argument.
    auto echo = [](const CommandContext&, const auto& v) -> CommandResult { return Answer(v); };
    commands::add_command(r, "take_string", S, args(key("value", commands::arg_string)), echo);
    commands::add_command(r, "take_i64", S, args(key("value", commands::arg_i64)), echo);
    commands::add_command(r, "take_u32", S, args(key("value", commands::arg_u32)), echo);
    commands::add_command(r, "take_bool", S, args(key("value", commands::arg_bool)), echo);
    return r;
}

// The arguments are valid for `setup_pin`, so the name alone can cause the refusal. The variants
// cover letter case, a space on either side, a different separator, the empty name and an
// unrelated word.
TEST_F(DispatcherTest, NamesMatchOnlyExactly) {
    for (const char* name : {"Setup_pin", "SETUP_PIN", "setup_pin ", " setup_pin", "setup-pin", "", "nope"}) {
        // An unknown name must leave the reply untouched and be reported by the return value
        // alone; both callbacks set the same flag, so a resolve and a reject count equally as a
        // failure here.
        bool answered = false;
        commands::Reply reply([&](const Answer&) { answered = true; },
                              [&](const Answer&) { answered = true; });
        EXPECT_FALSE(commands::dispatch_command(m_ctx, name, json{{"pin", "1234"}}, reply))
            << '"' << name << '"';
        EXPECT_FALSE(answered) << name;
    }
    // This holds only while the test itself avoids `manifest()`, which would create the folder on
    // its own.
    EXPECT_FALSE(std::filesystem::exists(data_dir())) << "an unknown name must not reach a body";
    EXPECT_EQ(commands::unknown_command_text("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, ArgumentReadersAcceptOnlyTheirType) {
    const auto registry = reader_registry();
    struct Case {
        const char* command;
        json args;
        std::optional<json> value;  // the accepted value, or nothing when rejected with `reason`
        const char* reason;
    };
    // The numbers sit on the edges of the ranges. The smallest i64 is written as
    // -9223372036854775807 - 1 because its magnitude does not fit a signed literal, and
    // 9223372036854775808, one past the largest, needs the unsigned suffix. For u32, 4294967295
    // passes while 4294967296 and -1 do not.
    const Case cases[] = {
        {"take_string", {{"value", " 12 "}}, json(" 12 "), ""},
        {"take_string", {{"value", ""}}, json(""), ""},
        {"take_string", {{"value", nullptr}}, {}, "invalid type: null, expected a string"},
        {"take_string", {{"value", 12}}, {}, "invalid type: integer `12`, expected a string"},
        {"take_string", {{"value", json::array()}}, {}, "invalid type: sequence, expected a string"},
        {"take_i64", {{"value", 5}}, json(5), ""},
        {"take_i64", {{"value", -9223372036854775807LL - 1}}, json(-9223372036854775807LL - 1), ""},
        {"take_i64", {{"value", 9223372036854775807LL}}, json(9223372036854775807LL), ""},
        {"take_i64", {{"value", "5"}}, {}, "invalid type: string \"5\", expected i64"},
        {"take_i64", {{"value", 5.0}}, {}, "invalid type: floating point `5.0`, expected i64"},
        {"take_i64", {{"value", 5.5}}, {}, "invalid type: floating point `5.5`, expected i64"},
        {"take_i64", {{"value", true}}, {}, "invalid type: boolean `true`, expected i64"},
        {"take_i64", {{"value", json::object()}}, {}, "invalid type: map, expected i64"},
        {"take_i64",
         {{"value", 9223372036854775808ULL}},
         {},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"take_u32", {{"value", 0}}, json(0), ""},
        {"take_u32", {{"value", 4294967295LL}}, json(4294967295LL), ""},
        {"take_u32", {{"value", -1}}, {}, "invalid value: integer `-1`, expected u32"},
        {"take_u32", {{"value", 4294967296LL}}, {}, "invalid value: integer `4294967296`, expected u32"},
        {"take_u32", {{"value", 15.0}}, {}, "invalid type: floating point `15.0`, expected u32"},
        {"take_bool", {{"value", false}}, json(false), ""},
        {"take_bool", {{"value", 1}}, {}, "invalid type: integer `1`, expected a boolean"},
        {"take_bool", {{"value", "true"}}, {}, "invalid type: string \"true\", expected a boolean"},
        // Absent keys, and arguments that are no object at all, read as missing.
        {"take_i64", json::object(), {}, "command take_i64 missing required key value"},
        {"take_bool", {{"Value", true}}, {}, "command take_bool missing required key value"},
        {"take_string", json::array({"value"}), {}, "command take_string missing required key value"},
        {"take_u32", json(nullptr), {}, "command take_u32 missing required key value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto outcome = dispatch(registry, c.command, c.args);
        // These are assertions because the lines below dereference the reply; the first failing
        // case therefore ends the whole test.
        ASSERT_TRUE(outcome.handled);
        ASSERT_TRUE(outcome.reply);
        if (c.value) {
            ASSERT_TRUE(*outcome.reply) << outcome.reply->error();
            // Comparing the dumped text is stricter than comparing JSON values, since the library
            // treats 5 and 5.0 as equal while their texts differ.
            EXPECT_EQ(outcome.reply->value().dump(), c.value->dump());
        } else {
            // A case stores only the tail of the message. For `take_bool` with the member "Value",
            // the full text becomes "invalid args `value` for command `take_bool`: command
            // take_bool missing required key value", which also shows that keys are
            // case-sensitive.
            EXPECT_EQ(error_of(*outcome.reply),
                      fmt::format("invalid args `value` for command `{}`: {}", c.command, c.reason));
        }
    }
}

// Repeats the reader checks on built-in commands and then examines the manifest, because a correct
// error text alone would not prove that nothing was stored.
TEST_F(DispatcherTest, RealCommandsRejectBadArgumentsBeforeTheBodyRuns) {
    {
        // A stored 77 gives the refused `save_settings` calls something to overwrite, so an
        // unchanged value means more than an absent one would. The inner scope closes this
        // manifest before the commands run.
        auto m = manifest();
        ASSERT_TRUE(core::manifest::set_setting(m, "default_unlock_minutes", "77"));
    }
    struct Case {
        const char* command;
        json args;
        const char* expected;
    };
    const Case cases[] = {
        {"set_conceal_bytes",
         {{"bytes", "8"}},
         "invalid args `bytes` for command `set_conceal_bytes`: invalid type: string \"8\", expected i64"},
        {"set_conceal_bytes",
         {{"bytes", 8.0}},
         "invalid args `bytes` for command `set_conceal_bytes`: invalid type: floating point `8.0`, expected "
         "i64"},
        {"set_conceal_bytes", json::object(),
         "invalid args `bytes` for command `set_conceal_bytes`: command set_conceal_bytes missing required "
         "key "
         "bytes"},
        {"save_settings",
         {{"defaultUnlockMinutes", -1}},
         "invalid args `defaultUnlockMinutes` for command `save_settings`: invalid value: integer `-1`, "
         "expected "
         "u32"},
        {"save_settings",
         {{"defaultUnlockMinutes", 4294967296LL}},
         "invalid args `defaultUnlockMinutes` for command `save_settings`: invalid value: integer "
         "`4294967296`, "
         "expected u32"},
        {"verify_pin",
         {{"pin", nullptr}},
         "invalid args `pin` for command `verify_pin`: invalid type: null, expected a string"},
        {"setup_pin",
         {{"pin", 1234}},
         "invalid args `pin` for command `setup_pin`: invalid type: integer `1234`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call(c.command, c.args)), c.expected) << c.args.dump();
    }
    // Reopened after the calls so that the checks read stored state. The test never stored a
    // conceal size, so 4096 is what a fresh manifest yields; a refused "8" or 8.0 that got through
    // would have changed it.
    auto m = manifest();
    EXPECT_EQ(core::manifest::read_conceal_bytes(m), 4096);
    EXPECT_EQ(core::manifest::get_setting(m, "default_unlock_minutes"), "77");
    EXPECT_FALSE(core::manifest::get_setting(m, "pin"));
}

// The extra members have values that would matter if they were read: a differing `confirm` and a
// `folderId` of the wrong type. Neither may cause a refusal.
TEST_F(DispatcherTest, MembersACommandDoesNotNameAreIgnored) {
    auto r = call("setup_pin", {{"pin", "1234"}, {"confirm", "9999"}, {"folderId", "x"}});
    ASSERT_TRUE(r) << r.error();
    // A command with nothing to report succeeds with JSON null, which is distinct from having no
    // reply.
    EXPECT_TRUE(r->is_null());
    // Confirms that "1234" was the PIN stored, not the ignored "9999", and that an extra member is
    // ignored on a boolean-returning command too.
    EXPECT_EQ(call("verify_pin", {{"pin", "1234"}, {"pin2", 5}}).value(), Answer(true));
}

TEST_F(DispatcherTest, AsyncCommandReturnsAtOnceAndAnswersFromItsTask) {
    // A separate runtime is needed because the fixture's has two workers, and blocking one would
    // leave the other free to answer early.
    commands::TaskRuntime one_worker(1, 1);
    CommandContext ctx{m_ctx.platform, m_shell, &m_runtime, one_worker};
    // Occupy the only worker so that nothing the dispatcher queues can run before the assertions below.
    std::promise<void> release;
    // Sharing the future makes the closure copyable. The task holds the worker until `release` is
    // set, so calling `wait_idle` before that would never return.
    one_worker.spawn([gate = release.get_future().share()] { gate.wait(); });

    CommandRegistry registry;
    // Atomic because the worker writes it and the test thread reads it.
    std::atomic<bool> body_ran{false};
    commands::add_command(registry, "slow", CommandMode::Async,
                          commands::args(commands::key("folderId", commands::arg_i64)),
                          [&](const CommandContext&, std::int64_t id) -> CommandResult {
                              body_ran = true;
                              return Answer(id);
                          });
    std::promise<CommandResult> first, second;
    // The callbacks keep a reference to the promise, so both promises must stay alive until the
    // queued tasks have answered.
    auto answer_into = [](std::promise<CommandResult>& p) {
        return commands::Reply([&p](const Answer& v) { p.set_value(v); },
                               [&p](const Answer& v) { p.set_value(std::unexpected(v.get<std::string>())); });
    };
    auto first_answer = first.get_future();
    auto second_answer = second.get_future();
    // This call lacks its key and is still reported as handled. Argument reading belongs to the
    // task, so even the refusal must wait for the worker.
    EXPECT_TRUE(commands::dispatch_command(registry, ctx, "slow", json::object(), answer_into(first)));
    EXPECT_TRUE(
        commands::dispatch_command(registry, ctx, "slow", json{{"folderId", 7}}, answer_into(second)));
    // A wait of zero only polls. A timeout here proves that neither the refusal nor the result was
    // produced on the calling thread.
    EXPECT_EQ(first_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(second_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    release.set_value();
    one_worker.wait_idle();
    EXPECT_EQ(error_of(first_answer.get()),
              "invalid args `folderId` for command `slow`: command slow missing required key folderId");
    EXPECT_EQ(second_answer.get().value(), Answer(7));
    EXPECT_TRUE(body_ran);
}

TEST_F(DispatcherTest, UnregisteredRuntimeIsRejectedWithTheStateText) {
    CommandRegistry registry;
    // `runtime_arg` takes its value from the context instead of the JSON arguments. The body
    // dereferences the pointer without a check, so a null runtime has to be refused before the
    // body is entered.
    commands::add_command(registry, "needs_runtime", CommandMode::Sync, commands::args(commands::runtime_arg),
                          [](const CommandContext&, commands::AppRuntime* runtime) -> CommandResult {
                              return Answer(runtime->startup_recovery_done.load());
                          });
    auto with_runtime = dispatch(registry, "needs_runtime");
    ASSERT_TRUE(with_runtime.reply);
    EXPECT_EQ(with_runtime.reply->value(), Answer(false));

    // The fixture is built anew for each test, so the context need not be restored.
    m_ctx.runtime = nullptr;
    auto without = dispatch(registry, "needs_runtime");
    ASSERT_TRUE(without.reply);
    EXPECT_EQ(error_of(*without.reply), "state not managed for field `runtime` on command `needs_runtime`");
}

TEST_F(DispatcherTest, AThrowingAdapterIsAnsweredNotPropagated) {
    CommandRegistry registry;
    // Registers through `add` directly, with an empty key list and a body that takes the raw JSON,
    // so the exception does not pass through the readers that `add_command` sets up.
    registry.add("boom", CommandMode::Sync, {}, [](const CommandContext&, const json&) -> CommandResult {
        throw std::runtime_error("kaput");
    });
    registry.add(
        "boom_async", CommandMode::Async, {},
        [](const CommandContext&, const json&) -> CommandResult { throw std::runtime_error("kaput"); });
    // Covers both modes. In either one the exception must become a rejection carrying its `what()`
    // text, since an unanswered call would leave the caller waiting.
    for (const char* name : {"boom", "boom_async"}) {
        auto outcome = dispatch(registry, name);
        ASSERT_TRUE(outcome.reply) << name;
        EXPECT_EQ(error_of(*outcome.reply), fmt::format("Command {} failed unexpectedly: kaput", name));
    }
}

TEST(ReplyTest, OnlyTheFirstAnswerGoesThrough) {
    std::vector<std::string> seen;
    commands::Reply reply([&](const Answer& v) { seen.push_back("resolve " + v.dump()); },
                          [&](const Answer& v) { seen.push_back("reject " + v.dump()); });
    // Copies share one answered state: rejecting through the copy also uses up the original, so
    // the later `resolve` and `send` do nothing. The recorded text has inner quotes because the
    // error is dumped as a JSON string.
    commands::Reply copy = reply;
    copy.reject("first");
    reply.resolve(Answer(1));
    reply.send(CommandResult(Answer(2)));
    EXPECT_EQ(seen, std::vector<std::string>{"reject \"first\""});
}

TEST(RegistryTest, AddKeepsTheFirstCommandOfAName) {
    CommandRegistry registry;
    EXPECT_TRUE(registry.add("x", CommandMode::Sync, {},
                             [](const CommandContext&, const json&) { return Answer(1); }));
    // A duplicate name returns false and changes nothing. The second attempt uses the other mode
    // so that the check on `mode` can tell which entry survived.
    EXPECT_FALSE(registry.add("x", CommandMode::Async, {},
                              [](const CommandContext&, const json&) { return Answer(2); }));
    ASSERT_NE(registry.find("x"), nullptr);
    EXPECT_EQ(registry.find("x")->mode, CommandMode::Sync);
    EXPECT_EQ(registry.find("X"), nullptr);
}

TEST_F(DispatcherTest, AddCommandReadsInOrderAndKeepsTheKeysItReads) {
    CommandRegistry registry;
    std::vector<std::string> seen;
    commands::add_command(
        registry, "ordered", CommandMode::Sync,
        commands::args(commands::runtime_arg, commands::key("id", commands::arg_i64),
                       commands::key("flag", commands::arg_bool)),
        [&](const CommandContext&, commands::AppRuntime*, std::int64_t id, bool flag) -> CommandResult {
            seen.push_back(fmt::format("{} {}", id, flag));
            return Answer(nullptr);
        });
    ASSERT_NE(registry.find("ordered"), nullptr);
    // The runtime is no key of the arguments: what `zul-bridge commands` lists is what the page sends.
    EXPECT_EQ(registry.find("ordered")->arg_keys, (std::vector<std::string>{"id", "flag"}));

    // Each refusal is the first one in reading order, and no body runs before all are read.
    struct Case {
        bool runtime;
        json args;
        const char* refusal;  // "" when the body runs
    };
    // The first two cases contain several faults at once, to show which is reported. With no
    // runtime, a wrongly typed `id` and a missing `flag`, the runtime is named; with `id` missing
    // and `flag` wrong, `id` is. The third gets past `id` and stops at `flag`.
    const Case cases[] = {
        {false, {{"id", "x"}}, "state not managed for field `runtime` on command `ordered`"},
        {true,
         {{"flag", 1}},
         "invalid args `id` for command `ordered`: command ordered missing required key id"},
        {true,
         {{"id", 3}, {"flag", 1}},
         "invalid args `flag` for command `ordered`: invalid type: integer `1`, "
         "expected a boolean"},
        {true, {{"id", 3}, {"flag", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Set on every pass, because the first case leaves the context without a runtime.
        m_ctx.runtime = c.runtime ? &m_runtime : nullptr;
        auto outcome = dispatch(registry, "ordered", c.args);
        ASSERT_TRUE(outcome.reply);
        if (*c.refusal != '\0')
            EXPECT_EQ(error_of(*outcome.reply), c.refusal);
        else
            EXPECT_TRUE(*outcome.reply) << outcome.reply->error();
    }
    // Four calls leave one entry, from the case whose arguments were all accepted.
    EXPECT_EQ(seen, std::vector<std::string>{"3 true"});
}

// What may wait for a running operation or walk every managed folder runs as a task, so that the window
// goes on answering: the call returns at once and is answered from the task.
TEST_F(DispatcherTest, CommandsThatWaitOrWalkAnswerFromATask) {
    commands::TaskRuntime one_worker(1, 1);
    CommandContext ctx{m_ctx.platform, m_shell, &m_runtime, one_worker};
    std::promise<void> release;
    one_worker.spawn([gate = release.get_future().share()] { gate.wait(); });
    // Called without their arguments, so that each body is refused once its task runs.
    const char* long_running[] = {
        "lock_folder",           "unlock_folder",       "unlock_all",
        "retry_folder_failures", "recover_orphan_file", "scan_folder_for_orphan_files",
        "download_update",       "proceed_exit",        "get_conceal_estimate"};
    std::vector<std::future<std::string>> answers;
    for (const char* name : long_running) {
        // The reply outlives this loop pass, so its callbacks share ownership of the promise
        // instead of referring to a local.
        auto answer = std::make_shared<std::promise<std::string>>();
        answers.push_back(answer->get_future());
        // The "resolved" prefix keeps an unexpected success from being mistaken for the refusal
        // text compared below.
        commands::Reply reply([answer](const Answer& v) { answer->set_value("resolved " + v.dump()); },
                              [answer](const Answer& v) { answer->set_value(v.get<std::string>()); });
        EXPECT_TRUE(commands::dispatch_command(ctx, name, json::object(), reply)) << name;
        EXPECT_EQ(answers.back().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << name << " answered on the calling thread";
    }
    release.set_value();
    one_worker.wait_idle();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string name = long_running[i];
        // Keys are kept in reading order, so with no arguments given the first one is the key the
        // refusal names. The check for emptiness guards `keys[0]`.
        const auto& keys = commands::builtin_commands().find(name)->arg_keys;
        ASSERT_FALSE(keys.empty()) << name;
        EXPECT_EQ(answers[i].get(),
                  fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                              keys[0], name, name, keys[0]));
    }
}

// Starts five chains of three: a task, a blocking task inside it, and a last task that increments
// the counter. `wait_idle` must also count work that did not exist when it was called.
TEST(TaskRuntimeTest, WaitIdleCoversTasksThatTasksStart) {
    commands::TaskRuntime tasks(2, 1);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        tasks.spawn([&] {
            // Started late by its parent, as the statistics walk after a lock is.
            tasks.spawn_blocking([&] {
                // The pause gives the outer tasks time to finish first, so a wait that covered
                // only them would return with the counter below 5.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                tasks.spawn([&] { ++done; });
            });
        });
    }
    // A task that throws must still count as finished, or the wait below would never end.
    tasks.spawn([] { throw std::runtime_error("a failing task must not wedge the runtime"); });
    // The tasks refer to `tasks` and `done` by reference, so this wait is also what keeps those
    // references valid.
    tasks.wait_idle();
    EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace zul::testing
