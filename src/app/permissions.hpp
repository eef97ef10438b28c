#pragma once
// What the page of window "main" may call of the shell's own operations ("<namespace>:<operation>").
// The program's own commands carry no permissions and are never looked up here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::app {

// Where the calling content came from: the application's own embedded page, or anything else.
enum class Origin { Local, Remote };

// A command scope: objects the operation's arguments must match (allow) or must not match (deny).
struct CommandScope {
    int id = 0;
    std::vector<std::map<std::string, std::string>> allow;
    std::vector<std::map<std::string, std::string>> deny;
};

struct Grant {
    std::vector<std::string> windows;   // window patterns ("main")
    std::vector<std::string> webviews;  // none
    Origin origin = Origin::Local;
    std::optional<int> scope;
};

struct PermissionTable {
    std::map<std::string, std::vector<Grant>, std::less<>> operations;
    std::vector<std::string> denied;
    std::vector<CommandScope> scopes;
    // The scope with this number, or null.
    const CommandScope* scope(int id) const;
};

inline constexpr int SHELL_OPEN_SCOPE_ID = 1;

// The shell-open operation's scope: every address under the trusted download location.
const CommandScope& shell_open_scope();

// MAIN_WINDOW_PERMISSIONS: 112 operations, each with one grant for window "main" and local content.
const PermissionTable& main_window_permissions();

struct PermissionDecision {
    bool allowed = false;
    const CommandScope* scope = nullptr;  // the grant's scope when it has one
};

// The check applied to every shell operation before it runs: allowed when the table names `operation`
// with a grant whose window pattern matches `window_label` and whose origin kind is `origin`.
PermissionDecision check_operation(const PermissionTable& table, std::string_view operation,
                                   std::string_view window_label, Origin origin);

// True when `name` names a shell operation (it holds a namespace) rather than one of the program's
// commands.
bool is_shell_operation(std::string_view name);

// The shell's refusal text for an operation this window is not granted, naming the operation.
std::string refusal_text(std::string_view operation);

// The text for a granted operation this shell does not carry out, naming the operation.
std::string unsupported_text(std::string_view operation);

// True when `url` matches the pattern `pattern`, where "*" stands for any text.
bool url_matches(std::string_view pattern, std::string_view url);

}  // namespace zul::app
