// The permission table of window "main" and the check every shell operation passes.

#include <gtest/gtest.h>

#include <map>

#include "app/permissions.hpp"

namespace zul::app {
namespace {

// Pins the permission table and the functions that read it. The table is counted per namespace,
// single operations go through check_operation with a window label and an origin, and the
// shell:open grant is followed down to its URL scope and on into url_matches. The last test tells
// shell operations from program commands and fixes the wording of two answers. Adding or removing
// a grant means changing the total, the per-namespace map and any affected row of the case table
// together.
TEST(Permissions, TableGrants112OperationsToMainForLocalContentOnly) {
    const auto& table = main_window_permissions();
    EXPECT_EQ(table.operations.size(), 112u);
    EXPECT_TRUE(table.denied.empty());
    std::map<std::string, int> per_namespace;
    for (const auto& [op, grants] : table.operations) {
        // "window:set_focus" counts under "window". A key without a colon would count under its
        // whole name and so fail the map comparison below.
        per_namespace[op.substr(0, op.find(':'))]++;
        // Fatal, because grants[0] is read next and must exist.
        ASSERT_EQ(grants.size(), 1u) << op;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << op;
        EXPECT_TRUE(grants[0].webviews.empty()) << op;
        EXPECT_EQ(grants[0].origin, Origin::Local) << op;
        // Checks both directions: shell:open must carry a scope and no other operation may.
        EXPECT_EQ(grants[0].scope.has_value(), op == "shell:open") << op;
    }
    // These counts add up to the 112 above. Comparing whole maps also catches a grant that moved
    // between namespaces while the total stayed the same.
    const std::map<std::string, int> expected{
        {"app", 7},   {"biometric", 2},     {"dialog", 3}, {"event", 4},     {"image", 5},
        {"menu", 22}, {"notification", 16}, {"path", 8},   {"resources", 1}, {"shell", 1},
        {"tray", 11}, {"webview", 4},       {"window", 28}};
    EXPECT_EQ(per_namespace, expected);
}

TEST(Permissions, CheckAllowsOnlyGrantedOperationsForMainAndOurOwnPage) {
    const auto& table = main_window_permissions();
    struct Case {
        const char* op;
        const char* window;
        Origin origin;
        bool allowed;
    } cases[] = {
        // The grants the front end uses.
        {"event:listen", "main", Origin::Local, true},
        {"event:unlisten", "main", Origin::Local, true},
        {"biometric:status", "main", Origin::Local, true},
        {"biometric:authenticate", "main", Origin::Local, true},
        {"dialog:open", "main", Origin::Local, true},
        {"window:set_focus", "main", Origin::Local, true},
        {"app:version", "main", Origin::Local, true},
        {"window:start_dragging", "main", Origin::Local, true},
        {"window:toggle_maximize", "main", Origin::Local, true},
        {"shell:open", "main", Origin::Local, true},
        // Content from anywhere else gets nothing, nor does another window.
        {"app:version", "main", Origin::Remote, false},
        {"event:listen", "main", Origin::Remote, false},
        {"app:version", "other", Origin::Local, false},
        {"app:version", "mainx", Origin::Local, false},
        // Not in the table: logging, the biometric data store, window setters other than focus.
        {"log:log", "main", Origin::Local, false},
        {"biometric:has_data", "main", Origin::Local, false},
        {"biometric:set_data", "main", Origin::Local, false},
        {"window:set_size", "main", Origin::Local, false},
        {"window:set_title", "main", Origin::Local, false},
        {"window:hide", "main", Origin::Local, false},
        {"window:close", "main", Origin::Local, false},
        {"window:maximize", "main", Origin::Local, false},
        {"window:create", "main", Origin::Local, false},
        {"", "main", Origin::Local, false},
        {"app:version ", "main", Origin::Local, false},
        {"APP:VERSION", "main", Origin::Local, false},
    };
    // The near misses in the table show how strict the match is: "mainx" fails although it begins
    // with "main", and a trailing space or capitals in the operation are not forgiven.
    for (const auto& c : cases) {
        auto d = check_operation(table, c.op, c.window, c.origin);
        EXPECT_EQ(d.allowed, c.allowed) << c.op << " " << c.window;
    }
}

TEST(Permissions, ShellOpenCarriesItsScopeWithTheTrustedPrefix) {
    auto d = check_operation(main_window_permissions(), "shell:open", "main", Origin::Local);
    ASSERT_TRUE(d.allowed);
    // Stops the test before the pointer is followed below.
    ASSERT_NE(d.scope, nullptr);
    EXPECT_EQ(d.scope->id, 1);
    ASSERT_EQ(d.scope->allow.size(), 1u);
    EXPECT_EQ(d.scope->allow[0].size(), 1u);
    EXPECT_EQ(d.scope->allow[0].at("url"), std::string(ZUL_TRUSTED_DOWNLOAD_PREFIX) + "*");
    EXPECT_TRUE(d.scope->deny.empty());
    // An allowed operation can still have a null scope, so callers have to test the pointer
    // separately from `allowed`.
    EXPECT_EQ(check_operation(main_window_permissions(), "app:version", "main", Origin::Local).scope,
              nullptr);

    const std::string prefix = ZUL_TRUSTED_DOWNLOAD_PREFIX;
    EXPECT_TRUE(url_matches(prefix + "*", prefix + "ZUL-1.5.0.exe"));
    // The star also matches nothing at all, so the bare prefix passes, while the prefix short of
    // its last character does not.
    EXPECT_TRUE(url_matches(prefix + "*", prefix));
    EXPECT_FALSE(url_matches(prefix + "*", "https://elsewhere.invalid/"));
    EXPECT_FALSE(url_matches(prefix + "*", prefix.substr(0, prefix.size() - 1)));
}

TEST(Permissions, ProgramCommandsAreNotShellOperations) {
    EXPECT_FALSE(is_shell_operation("get_app_state"));
    EXPECT_FALSE(is_shell_operation("get_stored_pin"));
    EXPECT_TRUE(is_shell_operation("event:listen"));
    EXPECT_EQ(refusal_text("log:log"), "Operation log:log is not allowed for this window");
    EXPECT_EQ(unsupported_text("path:join"), "Operation path:join is not supported on this platform");
}

}  // namespace
}  // namespace zul::app
