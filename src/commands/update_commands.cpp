/*
 * Binds two command names to the update module's functions; each handler hands back what the
 * update call yields as an Answer.
 */
#include "commands/update_commands.hpp"

#include "commands/update/update.hpp"
#include "platform/try.hpp"

namespace zul::commands {

void register_update_commands(CommandRegistry& registry) {
    add_command(registry, "check_for_update", CommandMode::Async, args(),
                [](const CommandContext&) -> CommandResult {
                    auto info = ZUL_TRY(update::check_for_update());
                    return Answer(info);
                });
    // Both arguments are strings, so swapping the keys would still compile; their order must match
    // the lambda's url and expected parameters.
    add_command(
        registry, "download_update", CommandMode::Async,
        args(key("url", arg_string), key("expectedSha256", arg_string)),
        [](const CommandContext& ctx, const std::string& url, const std::string& expected) -> CommandResult {
            auto done = ZUL_TRY(update::download_update(ctx.platform, url, expected));
            return Answer(done);
        });
}

}  // namespace zul::commands
