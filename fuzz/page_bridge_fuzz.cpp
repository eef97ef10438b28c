// The page bridge's reading of one page message and the permission check of a shell operation.  Only
// parse_page_message and the permission table run: nothing is dispatched and no shell operation is
// carried out, since a command run here (as root in CI) would lock, unlock or uninstall for real.
// Properties: a parsed message has an object for its arguments and writes back to a text that parses to
// the same message; a refusal answers {"err": text}; content that is not the application's own page is
// granted no operation; the "*" glob of the scopes matches what it must.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_bridge.hpp"
#include "app/permissions.hpp"

namespace {

namespace app = zul::app;
using nlohmann::json;

void check_operation_of(const app::PageMessage& message) {
    const auto& table = app::main_window_permissions();
    if (app::check_operation(table, message.cmd, "main", app::Origin::Remote).allowed)
        std::abort();
    const auto local = app::check_operation(table, message.cmd, "main", app::Origin::Local);
    if (local.allowed && !app::is_shell_operation(message.cmd))
        std::abort();
    if (!local.allowed || local.scope == nullptr)
        return;
    // The scope's address patterns against the url the message carries.
    auto url = message.args.find("url");
    if (url == message.args.end() || !url->is_string())
        return;
    const auto& text = url->get_ref<const std::string&>();
    auto match_all = [&](const std::vector<std::map<std::string, std::string>>& rules) {
        for (const auto& rule : rules)
            if (auto pattern = rule.find("url"); pattern != rule.end())
                (void)app::url_matches(pattern->second, text);
    };
    match_all(local.scope->allow);
    match_all(local.scope->deny);
}

// The glob of the scopes and window labels: any text matches itself, "*" and any of its prefixes
// followed by "*"; an address under the trusted download location matches the shell-open scope.
void check_glob(const json& args) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return;
    const auto& text = url->get_ref<const std::string&>();
    if (!app::url_matches(text, text) || !app::url_matches("*", text))
        std::abort();
    const std::string_view head = std::string_view(text).substr(0, text.size() / 2);
    if (!app::url_matches(std::string(head) + "*", text))
        std::abort();
    if (text.starts_with(ZUL_TRUSTED_DOWNLOAD_PREFIX) &&
        !app::url_matches(std::string(ZUL_TRUSTED_DOWNLOAD_PREFIX) + "*", text))
        std::abort();
    if (auto pattern = args.find("pattern"); pattern != args.end() && pattern->is_string())
        (void)app::url_matches(pattern->get_ref<const std::string&>(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto parsed = app::parse_page_message(input);
    if (!parsed) {
        if (!parsed.error().starts_with("Invalid bridge message: "))
            std::abort();
        const json answer = json::parse(app::err_text(parsed.error()));
        if (answer != json{{"err", parsed.error()}})
            std::abort();
        return 0;
    }
    if (!parsed->args.is_object())
        std::abort();

    // Parsed strings are valid UTF-8, so the strict writer takes them; the text reads back the same.
    const std::string text = json{{"cmd", parsed->cmd}, {"args", parsed->args}}.dump();
    auto again = app::parse_page_message(text);
    if (!again || again->cmd != parsed->cmd || again->args != parsed->args)
        std::abort();
    if (json::parse(app::ok_text(parsed->args)) != json{{"ok", parsed->args}})
        std::abort();

    check_operation_of(*parsed);
    check_glob(parsed->args);
    return 0;
}
