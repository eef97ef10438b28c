#pragma once
// The command dispatcher: the one entry point through which the front end's named commands reach the back
// end, the typed readers of their JSON arguments, and the registry of command areas.
//
// A command area (PIN and settings, folders, ...) registers its adapters with a function of its own file,
// listed once in command_table.cpp.  An adapter reads its arguments with the arg_* readers below, runs the
// body and returns the body's JSON answer or error text; the dispatcher sends it as the reply.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime.hpp"
#include "commands/shell.hpp"
#include "commands/task_runtime.hpp"
#include "platform/platform.hpp"
#include "platform/try.hpp"

namespace zul::commands {

// What a command body may reach besides its arguments.  Copied into the task of an asynchronous command,
// so only what it refers to must outlive the task.
struct CommandContext {
    platform::Platform& platform;
    ShellHost& shell;
    AppRuntime* runtime;  // null until the shell has registered it
    TaskRuntime& tasks;
};

// A command's answer keeps the members of a record in the order its definition gives them (the default
// json sorts them, which only event payloads want).
using Answer = nlohmann::ordered_json;

// A command's outcome: its JSON answer (null for nothing), or the error text the call is rejected with.
using CommandResult = std::expected<Answer, std::string>;

// The answer channel of one call.  Copies share one channel, and only the first answer goes through, so a
// call is never answered twice.
class Reply {
  public:
    using Callback = std::function<void(const Answer&)>;
    // Wraps the shell's two ways of ending a call; either may run on any thread.
    Reply(Callback resolve, Callback reject);
    // Resolves the call with `value` unless it was answered already.
    void resolve(const Answer& value) const;
    // Rejects the call with `text` as a JSON string unless it was answered already.
    void reject(std::string_view text) const;
    // Resolves with the answer or rejects with the error text of `result`.
    void send(const CommandResult& result) const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

enum class CommandMode {
    Sync,   // runs inside dispatch_command on the calling (main) thread
    Async,  // runs as one task of the TaskRuntime; dispatch_command returns at once
};

// Reads the arguments, runs the body and returns its outcome; never throws.
using CommandAdapter = std::function<CommandResult(const CommandContext& ctx, const nlohmann::json& args)>;

struct Command {
    std::string name;
    CommandMode mode;
    CommandAdapter adapter;
};

// Commands by exact (byte-for-byte) name.
class CommandRegistry {
  public:
    // Adds a command; returns false and keeps the first one when the name is taken.
    bool add(std::string name, CommandMode mode, CommandAdapter adapter);
    // The command of exactly this name, or null.
    const Command* find(std::string_view name) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

  private:
    std::map<std::string, Command, std::less<>> m_commands;
};

// One row of the program's command table: every command the front end may call, whether or not its area
// is built yet.
struct CommandInfo {
    std::string_view name;
    CommandMode mode;
};

// The complete command table in its documented order.
std::span<const CommandInfo> command_table();

// Registers every command area of this build into `registry` (defined in command_table.cpp).
void register_builtin_commands(CommandRegistry& registry);

// The registry of every built-in command area, built on first use; safe to call from any thread.
const CommandRegistry& builtin_commands();

// Runs the command `name` of `registry` with `args`: false without answering when no command has exactly
// that name; otherwise true, a synchronous command answered before returning and an asynchronous one
// handed to ctx.tasks and answered from its task later.
bool dispatch_command(const CommandRegistry& registry, const CommandContext& ctx, std::string_view name,
                      const nlohmann::json& args, Reply reply);

// dispatch_command on builtin_commands().
bool dispatch_command(const CommandContext& ctx, std::string_view name, const nlohmann::json& args,
                      Reply reply);

// The shell's answer to a call whose name dispatch_command did not handle, naming the command.
std::string unknown_command_text(std::string_view name);

// Argument readers.  Each reads `key` of the arguments object of `command`.  A failure is the whole
// rejection text, naming the key, the command and the reason: the key is absent or the arguments are no
// object; the value has another JSON type (a fraction, 5.0 too, is no integer), the text naming the type
// found and the one wanted; or an integer lies outside the parameter's range.

// Reads a JSON string, unchanged.
std::expected<std::string, std::string> arg_string(std::string_view command, const nlohmann::json& args,
                                                   std::string_view key);
// Reads a JSON integer in the signed 64-bit range.
std::expected<std::int64_t, std::string> arg_i64(std::string_view command, const nlohmann::json& args,
                                                 std::string_view key);
// Reads a JSON integer from 0 to 4294967295.
std::expected<std::uint32_t, std::string> arg_u32(std::string_view command, const nlohmann::json& args,
                                                  std::string_view key);
// Reads true or false.
std::expected<bool, std::string> arg_bool(std::string_view command, const nlohmann::json& args,
                                          std::string_view key);
// The registered AppRuntime, or "state not managed for field `runtime` on command `{command}`" while the
// shell has not registered it.
std::expected<AppRuntime*, std::string> arg_runtime(const CommandContext& ctx, std::string_view command);

// Registers a command whose one JSON argument `key` is read with `read` (arg_string, arg_i64, arg_u32 or
// arg_bool); the body runs with the context and the value only when it could be read, otherwise the call
// is answered with the reader's refusal.
template <typename Read, typename Body>
void add_command_with_arg(CommandRegistry& registry, std::string name, CommandMode mode, std::string key,
                          Read read, Body body) {
    registry.add(
        name, mode,
        [name, key, read, body](const CommandContext& ctx, const nlohmann::json& args) -> CommandResult {
            auto value = ZUL_TRY(read(name, args, key));
            return body(ctx, value);
        });
}

}  // namespace zul::commands
