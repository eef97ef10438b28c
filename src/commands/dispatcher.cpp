/*
 * Finds a command by name, runs its adapter on the calling thread or as a spawned task, and sends
 * the outcome through a Reply whose copies share one answered flag. An exception from an adapter
 * is turned into an error result on the way, so both modes end in Reply::send. The readers in the
 * second half pull typed values out of the JSON arguments. They share one look-up and one set of
 * message builders, so a refusal has the same shape whichever reader makes it.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <limits>

#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::commands {

using nlohmann::json;

// The callbacks are written only in the constructor, before any copy of the Reply exists, so the
// flag is the one member that changes while several threads may hold the channel.
struct Reply::State {
    Callback resolve;
    Callback reject;
    std::atomic<bool> answered{false};
};

Reply::Reply(Callback resolve, Callback reject) : m_state(std::make_shared<State>()) {
    m_state->resolve = std::move(resolve);
    m_state->reject = std::move(reject);
}

void Reply::resolve(const Answer& value) const {
    // The exchange sets the flag and returns its old value in one step. With a separate load and
    // store, two threads answering together could both see false and both answer.
    if (m_state->answered.exchange(true))
        return;
    // Calling an empty std::function throws, so a missing callback is skipped; the call counts as
    // answered all the same.
    if (m_state->resolve)
        m_state->resolve(value);
}

void Reply::reject(std::string_view text) const {
    if (m_state->answered.exchange(true))
        return;
    // The text is wrapped as a JSON string, not parsed, so an error that looks like JSON still
    // arrives as text.
    if (m_state->reject)
        m_state->reject(Answer(std::string(text)));
}

void Reply::send(const CommandResult& result) const {
    // Tests whether a value is held, not what it is: a null answer still resolves the call.
    if (result) {
        resolve(*result);
    } else {
        reject(result.error());
    }
}

bool CommandRegistry::add(std::string name, CommandMode mode, std::vector<std::string> arg_keys,
                          CommandAdapter adapter) {
    // The map key and Command::name each need their own string; moving `name` into both in one
    // call would leave one of them moved from.
    auto key = name;
    return m_commands
        .try_emplace(std::move(key), Command{std::move(name), mode, std::move(arg_keys), std::move(adapter)})
        .second;
}

// The transparent comparison of the map takes the string_view without building a string. The
// pointer stays valid when more commands are added, because std::map does not move its nodes;
// asynchronous tasks rely on that.
const Command* CommandRegistry::find(std::string_view name) const {
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(m_commands.size());
    for (const auto& [name, command] : m_commands)
        out.push_back(name);
    return out;
}

const CommandRegistry& builtin_commands() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the registry is filled.
    static const CommandRegistry registry = [] {
        CommandRegistry r;
        register_builtin_commands(r);
        return r;
    }();
    return registry;
}

namespace {

// An adapter must not throw, but a library exception slipping through must still end the call with an
// answer rather than take the main loop or a worker down.
CommandResult run_adapter(const Command& command, const CommandContext& ctx, const json& args) {
    try {
        return command.adapter(ctx, args);
    } catch (const std::exception& e) {
        log::error(log::TARGET_COMMANDS, "Command {} failed unexpectedly: {}", command.name, e.what());
        return std::unexpected(fmt::format("Command {} failed unexpectedly: {}", command.name, e.what()));
    } catch (...) {
        // A thrown object outside std::exception carries no text to pass on, so the name has to
        // do.
        log::error(log::TARGET_COMMANDS, "Command {} failed unexpectedly", command.name);
        return std::unexpected(fmt::format("Command {} failed unexpectedly", command.name));
    }
}

}  // namespace

bool dispatch_command(const CommandRegistry& registry, const CommandContext& ctx, std::string_view name,
                      const json& args, Reply reply) {
    const Command* command = registry.find(name);
    if (command == nullptr)
        return false;
    if (command->mode == CommandMode::Sync) {
        // A synchronous adapter finishes here, so the context and arguments need to live only as
        // long as this call.
        reply.send(run_adapter(*command, ctx, args));
        return true;
    }
    // The registry outlives every task (the built-in one lives for the process), so the command is
    // referred to, while the context and arguments are copied for the task.
    ctx.tasks.spawn([command, ctx, args, reply] { reply.send(run_adapter(*command, ctx, args)); });
    return true;
}

bool dispatch_command(const CommandContext& ctx, std::string_view name, const json& args, Reply reply) {
    return dispatch_command(builtin_commands(), ctx, name, args, std::move(reply));
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// ---- argument readers
// ---------------------------------------------------------------------------------------

namespace {

// Example: a proceed_exit call without its flag gives "invalid args `lockBeforeExit` for command
// `proceed_exit`: command proceed_exit missing required key lockBeforeExit".
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// How the reasons name a JSON value that is not what the parameter wants.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case json::value_t::string:
            // dump() keeps the JSON quotes, so the string "5" can be told from the integer 5.
            return fmt::format("string {}", value.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unexpected value";
    }
}

// The value under `key`, or the missing-key rejection (also for arguments that are not an object).
std::expected<const json*, std::string> lookup(std::string_view command, const json& args,
                                               std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(key);
        // A key that is present with null counts as found, so the reader refuses it as a wrong
        // type and not as missing. The pointer returned leads into `args` and is good only while
        // that lives.
        if (it != args.end())
            return &*it;
    }
    return std::unexpected(
        arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
}

// Example: arg_u32 given 5.0 ends in "invalid type: floating point `5.0`, expected u32".
std::string wrong_type(std::string_view command, std::string_view key, const json& value,
                       std::string_view wanted) {
    return arg_error(command, key, fmt::format("invalid type: {}, expected {}", describe(value), wanted));
}

std::string out_of_range(std::string_view command, std::string_view key, const json& value,
                         std::string_view wanted) {
    return arg_error(command, key,
                     fmt::format("invalid value: integer `{}`, expected {}", value.dump(), wanted));
}

}  // namespace

std::expected<std::string, std::string> arg_string(std::string_view command, const json& args,
                                                   std::string_view key) {
    const json* value = ZUL_TRY(lookup(command, args, key));
    if (!value->is_string())
        return std::unexpected(wrong_type(command, key, *value, "a string"));
    return value->get<std::string>();
}

std::expected<std::int64_t, std::string> arg_i64(std::string_view command, const json& args,
                                                 std::string_view key) {
    const json* value = ZUL_TRY(lookup(command, args, key));
    const json& v = *value;
    // Must come before the is_number_integer test, which is true for unsigned values too. Taken as
    // signed, 9223372036854775808 would turn negative instead of being refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(out_of_range(command, key, v, "i64"));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return std::unexpected(wrong_type(command, key, v, "i64"));
}

std::expected<std::uint32_t, std::string> arg_u32(std::string_view command, const json& args,
                                                  std::string_view key) {
    const json* value = ZUL_TRY(lookup(command, args, key));
    const json& v = *value;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Compared in 64 bits before narrowing; a cast first would turn 4294967296 into 0 and let
        // it pass.
        if (u > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(out_of_range(command, key, v, "u32"));
        }
        return static_cast<std::uint32_t>(u);
    }
    // Negative numbers land here, and so can positive ones that C++ code stored from a signed
    // integer, so both ends are checked: -1 is refused, 7 passes.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            return std::unexpected(out_of_range(command, key, v, "u32"));
        }
        return static_cast<std::uint32_t>(i);
    }
    return std::unexpected(wrong_type(command, key, v, "u32"));
}

std::expected<bool, std::string> arg_bool(std::string_view command, const json& args, std::string_view key) {
    const json* value = ZUL_TRY(lookup(command, args, key));
    if (!value->is_boolean())
        return std::unexpected(wrong_type(command, key, *value, "a boolean"));
    return value->get<bool>();
}

std::expected<AppRuntime*, std::string> arg_runtime(const CommandContext& ctx, std::string_view command) {
    // An asynchronous command looks at its copy of the context, so a runtime registered after the
    // dispatch is not seen by that call.
    if (ctx.runtime == nullptr) {
        return std::unexpected(fmt::format("state not managed for field `runtime` on command `{}`", command));
    }
    return ctx.runtime;
}

}  // namespace zul::commands
