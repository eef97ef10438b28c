/*
 * Turns a command that answers through callbacks into a blocking call with an exit code. The reply
 * callbacks fulfil a promise, the caller's thread waits on its future and then for the remaining
 * tasks, and only then is the answer written.
 */
#include "tools/bridge.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "commands/task_runtime.hpp"
#include "tools/recording_shell.hpp"

namespace zul::testing {

namespace {

struct Outcome {
    bool ok;
    commands::Answer value;
};

}  // namespace

int run_bridge_call(platform::Platform& platform, std::string_view command, std::string_view args_json,
                    std::ostream& out, std::ostream& err) {
    nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
        err << "invalid JSON arguments: " << args_json << '\n';
        return 1;
    }

    RecordingShell shell(&err);
    commands::AppRuntime runtime;
    // Set inside the block and returned after it, so the task runtime is already destroyed when
    // the function returns.
    std::optional<int> code;
    {
        // Declared after the shell and runtime so that its workers are joined before those go away.
        commands::TaskRuntime tasks;
        commands::CommandContext ctx{platform, shell, &runtime, tasks};

        // Shared by both callbacks, so the promise lives as long as either of them. It can be
        // fulfilled only once.
        auto answer = std::make_shared<std::promise<Outcome>>();
        auto answered = answer->get_future();
        commands::Reply reply(
            [answer](const commands::Answer& v) {
                answer->set_value(Outcome{true, v});
            },
            [answer](const commands::Answer& v) {
                answer->set_value(Outcome{false, v});
            });

        // Must return before the wait below: with no command to answer, get() would block for
        // ever.
        if (!commands::dispatch_command(ctx, command, args, reply)) {
            err << commands::unknown_command_text(command) << '\n';
            return 1;
        }
        Outcome result = answered.get();
        // Work that the command left running (the statistics walk after a lock) is part of its effect.
        tasks.wait_idle();
        if (result.ok) {
            out << result.value.dump() << '\n' << std::flush;
            code = 0;
        } else {
            // An error that is a string is printed without JSON quotes, any other value as JSON.
            err << (result.value.is_string() ? result.value.get<std::string>() : result.value.dump()) << '\n';
            code = 1;
        }
    }
    return *code;
}

}  // namespace zul::testing
