#include "commands/update_commands.hpp"

#include "commands/update/update.hpp"
#include "platform/try.hpp"

namespace zul::commands {

void register_update_commands(CommandRegistry& registry) {
    registry.add("check_for_update", CommandMode::Async,
                 [](const CommandContext&, const nlohmann::json&) -> CommandResult {
                     auto info = ZUL_TRY(update::check_for_update());
                     return Answer(info);
                 });
    registry.add("download_update", CommandMode::Async,
                 [](const CommandContext& ctx, const nlohmann::json& args) -> CommandResult {
                     constexpr std::string_view NAME = "download_update";
                     auto url = ZUL_TRY(arg_string(NAME, args, "url"));
                     auto expected = ZUL_TRY(arg_string(NAME, args, "expectedSha256"));
                     auto done = ZUL_TRY(update::download_update(ctx.platform, url, expected));
                     return Answer(done);
                 });
}

}  // namespace zul::commands
