#include "commands/update_commands.hpp"

#include "commands/update/update.hpp"

namespace zul::commands {

void register_update_commands(CommandRegistry& registry) {
    registry.add("check_for_update", CommandMode::Async,
                 [](const CommandContext&, const nlohmann::json&) -> CommandResult {
                     auto info = update::check_for_update();
                     if (!info)
                         return std::unexpected(info.error());
                     return Answer(*info);
                 });
    registry.add("download_update", CommandMode::Async,
                 [](const CommandContext& ctx, const nlohmann::json& args) -> CommandResult {
                     constexpr std::string_view NAME = "download_update";
                     auto url = arg_string(NAME, args, "url");
                     if (!url)
                         return std::unexpected(url.error());
                     auto expected = arg_string(NAME, args, "expectedSha256");
                     if (!expected)
                         return std::unexpected(expected.error());
                     auto done = update::download_update(ctx.platform, *url, *expected);
                     if (!done)
                         return std::unexpected(done.error());
                     return Answer(*done);
                 });
}

}  // namespace zul::commands
