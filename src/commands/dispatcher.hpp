#pragma once
// The command dispatcher: the one entry point through which the front end's named commands reach the back
// end, the typed readers of their JSON arguments, and the registry of command areas.
//
// A command area (PIN and settings, folders, ...) registers its commands with a function of its own file,
// listed once in command_areas.cpp.  Each command is written once, with add_command: its name, its mode,
// the arguments it reads (each key with its arg_* reader) and its body, whose JSON answer or error text
// the dispatcher sends as the reply.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
    std::vector<std::string> arg_keys;  // the keys of the arguments object it reads, in reading order
    CommandAdapter adapter;
};

// Commands by exact (byte-for-byte) name.
class CommandRegistry {
  public:
    // Adds a command that reads the argument keys `arg_keys`; returns false and keeps the first one when
    // the name is taken.  Commands are added with add_command below, which states each key once.
    bool add(std::string name, CommandMode mode, std::vector<std::string> arg_keys, CommandAdapter adapter);
    // The command of exactly this name, or null.
    const Command* find(std::string_view name) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

  private:
    std::map<std::string, Command, std::less<>> m_commands;
};

// Registers every command area of this build into `registry` (defined in command_areas.cpp).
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

// What add_command reads for a command before its body runs, in order: a key of the arguments object
// with its reader (arg_string, arg_i64, arg_u32 or arg_bool), or the registered AppRuntime (arg_runtime).
template <typename Read>
struct KeyArg {
    std::string_view key;
    Read read;
};
template <typename Read>
KeyArg<Read> key(std::string_view name, Read read) {
    return {name, read};
}
struct RuntimeArg {};
inline constexpr RuntimeArg runtime_arg{};

template <typename... Reads>
struct ArgList {
    std::tuple<Reads...> reads;
};
// The arguments a command reads, in the order it reads them.
template <typename... Reads>
ArgList<Reads...> args(Reads... reads) {
    return {std::tuple<Reads...>(reads...)};
}

namespace detail {

template <typename Read>
auto read_arg(const KeyArg<Read>& arg, std::string_view command, const CommandContext&,
              const nlohmann::json& args) {
    return arg.read(command, args, arg.key);
}
inline auto read_arg(RuntimeArg, std::string_view command, const CommandContext& ctx, const nlohmann::json&) {
    return arg_runtime(ctx, command);
}

template <typename Read>
void add_key(std::vector<std::string>& keys, const KeyArg<Read>& arg) {
    keys.emplace_back(arg.key);
}
inline void add_key(std::vector<std::string>&, RuntimeArg) {}

// Reads the I-th argument and on, then runs the body with every value read; the first refusal answers.
template <std::size_t I, typename Reads, typename Body, typename... Values>
CommandResult read_then_run(std::string_view command, const CommandContext& ctx, const nlohmann::json& args,
                            const Reads& reads, const Body& body, Values&&... values) {
    if constexpr (I == std::tuple_size_v<Reads>) {
        return body(ctx, std::forward<Values>(values)...);
    } else {
        auto value = ZUL_TRY(read_arg(std::get<I>(reads), command, ctx, args));
        return read_then_run<I + 1>(command, ctx, args, reads, body, std::forward<Values>(values)...,
                                    std::move(value));
    }
}

}  // namespace detail

// Registers the command `name`: its arguments are read in the order `reads` names them, and the body
// runs with the context and the values only when every one could be read; otherwise the call is
// answered with the first refusal.  The registry keeps the keys, so that the front end's table of them
// can be checked against the program.
template <typename... Reads, typename Body>
void add_command(CommandRegistry& registry, std::string name, CommandMode mode, ArgList<Reads...> reads,
                 Body body) {
    std::vector<std::string> keys;
    std::apply([&](const auto&... read) { (detail::add_key(keys, read), ...); }, reads.reads);
    registry.add(name, mode, std::move(keys),
                 [name, reads = std::move(reads.reads), body](const CommandContext& ctx,
                                                              const nlohmann::json& args) -> CommandResult {
                     return detail::read_then_run<0>(name, ctx, args, reads, body);
                 });
}

}  // namespace zul::commands
