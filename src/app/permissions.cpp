/*
 * Decides whether a window may run a shell operation, from a table of grants built once and then
 * only read. Names take the form "namespace:operation"; whatever has no grant is refused.
 * check_operation finds the grants by name, lets the denied list overrule them, then compares
 * origin and window label, and hands back the scope that limits the arguments, if the grant names
 * one. The scope points into the table, so the table must outlive the decision.
 */
#include "app/permissions.hpp"

#include <utility>
#include <vector>

namespace zul::app {

namespace {

// Operations by namespace, as the capability of window "main" resolves them.
const std::vector<std::pair<const char*, std::vector<const char*>>>& granted() {
    // Each entry here becomes a grant for the page, so adding a name widens what it may call. The
    // names must match the operation names in page messages exactly.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> list = {
        {"app",
         {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener",
          "remove_listener"}},
        {"biometric", {"authenticate", "status"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"new",
          "create_default",
          "get",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "popup",
          "text",
          "set_text",
          "set_icon",
          "set_accelerator",
          "is_checked",
          "set_checked",
          "is_enabled",
          "set_enabled",
          "set_as_app_menu",
          "set_as_window_menu",
          "set_as_help_menu",
          "set_as_windows_menu"}},
        {"notification",
         {"notify", "show", "batch", "cancel", "is_permission_granted", "permission_state",
          "check_permissions", "request_permission", "create_channel", "delete_channel", "list_channels",
          "get_active", "get_pending", "remove_active", "register_action_types", "register_listener"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all", "toggle_devtools", "position", "size"}},
        {"window",
         {"available_monitors", "current_monitor", "primary_monitor", "monitor_from_point", "cursor_position",
          "get_all_windows",    "inner_position",  "outer_position",  "inner_size",         "outer_size",
          "scale_factor",       "theme",           "title",           "is_always_on_top",   "is_closable",
          "is_decorated",       "is_enabled",      "is_focused",      "is_fullscreen",      "is_maximizable",
          "is_maximized",       "is_minimizable",  "is_minimized",    "is_resizable",       "is_visible",
          "start_dragging",     "toggle_maximize", "set_focus"}},
    };
    return list;
}

PermissionTable build_table() {
    PermissionTable t;
    // A scope that a grant names has to be in this list: an id not found gives a null scope, which
    // a caller cannot tell from a grant without one.
    t.scopes.push_back(shell_open_scope());
    for (const auto& [ns, ops] : granted()) {
        for (const char* op : ops) {
            std::string name = std::string(ns) + ":" + op;
            // Each grant is for window "main" and the local origin, so a message judged remote
            // matches none of them.
            Grant g{{"main"}, {}, Origin::Local, std::nullopt};
            if (name == "shell:open")
                g.scope = SHELL_OPEN_SCOPE_ID;
            t.operations[name].push_back(g);
        }
    }
    return t;
}

// "*" stands for any run of characters, slashes and the empty run included, and the whole text
// must match. Take "a*c" against "abcc": the star first takes "b", the first "c" matches but text
// is left, so the star takes "bc" and the last "c" completes the match.
bool pattern_matches(std::string_view pattern, std::string_view text) {
    // Plain glob with "*" only: enough for window labels and URL patterns.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let it take one more character and try the rest of the
            // pattern again. Going back to the latest star is enough, since an earlier one could
            // gain nothing by taking more.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "ab*" accepts "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace

// The pointer goes into `scopes` and holds only while that vector is unchanged.
const CommandScope* PermissionTable::scope(int id) const {
    for (const auto& s : scopes) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

const CommandScope& shell_open_scope() {
    // Without the trailing star only the bare prefix would match, because the pattern has to cover
    // the whole address.
    static const CommandScope scope{
        SHELL_OPEN_SCOPE_ID, {{{"url", std::string(ZUL_TRUSTED_DOWNLOAD_PREFIX) + "*"}}}, {}};
    return scope;
}

const PermissionTable& main_window_permissions() {
    // Built on the first call, which the language makes safe across threads, and constant
    // afterwards, so scope pointers from it stay valid while the program runs.
    static const PermissionTable table = build_table();
    return table;
}

PermissionDecision check_operation(const PermissionTable& table, std::string_view operation,
                                   std::string_view window_label, Origin origin) {
    auto it = table.operations.find(operation);
    if (it == table.operations.end())
        return {};
    // Checked before the grants, so a denial wins whatever window or origin a grant names.
    for (const auto& d : table.denied) {
        if (d == operation)
            return {};
    }
    for (const auto& grant : it->second) {
        if (grant.origin != origin)
            continue;
        for (const auto& w : grant.windows) {
            // The first grant that fits decides, so with several grants for one operation their
            // order chooses the scope.
            if (pattern_matches(w, window_label))
                return {true, grant.scope ? table.scope(*grant.scope) : nullptr};
        }
    }
    return {};
}

bool is_shell_operation(std::string_view name) {
    // The colon alone tells the two kinds apart, so a program command must not have one in its
    // name.
    return name.find(':') != std::string_view::npos;
}

std::string refusal_text(std::string_view operation) {
    return "Operation " + std::string(operation) + " is not allowed for this window";
}

std::string unsupported_text(std::string_view operation) {
    return "Operation " + std::string(operation) + " is not supported on this platform";
}

bool url_matches(std::string_view pattern, std::string_view url) {
    // Compared byte by byte: letter case counts, and nothing is decoded or normalised first.
    return pattern_matches(pattern, url);
}

}  // namespace zul::app
