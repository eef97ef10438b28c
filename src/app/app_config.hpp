#pragma once
// The program's built-in configuration: identity, package information, the one window, the page's
// security policy, build and packaging settings, the default window icon and the embedded files.  Built
// once at start into an immutable AppContext; nothing of it is read from disk.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded.hpp"
#include "app/permissions.hpp"

namespace zul::app {

inline constexpr std::string_view PRODUCT_NAME = "Zulvane";
inline constexpr std::string_view APP_VERSION = "1.4.11";
inline constexpr std::string_view APP_IDENTIFIER = "com.zul.app";
inline constexpr std::string_view APP_AUTHORS = "ZUL Software";
inline constexpr std::string_view APP_DESCRIPTION = "ZUL — Zulvane for macOS";
inline constexpr std::string_view APP_SHORT_NAME = "ZUL";

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// Below this inner size the dashboard's sidebar, card and status bar start to cut their text (the front
// end's browser tests check every screen at exactly this size).
inline constexpr int MIN_WINDOW_WIDTH = 640;
inline constexpr int MIN_WINDOW_HEIGHT = 480;
inline constexpr std::string_view CONFIGURED_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// The origin from which the window loads its page; the scheme is registered by the shell.
inline constexpr std::string_view APP_SCHEME = "zul";
inline constexpr std::string_view APP_ORIGIN = "zul://localhost";
inline constexpr std::string_view APP_PAGE_URL = "zul://localhost/index.html";

inline constexpr int ICON_SIZE = 32;
inline constexpr std::size_t ICON_BYTES = ICON_SIZE * ICON_SIZE * 4;

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    bool transparent = false;
    // The smallest inner size at which every screen still shows all of its text.
    int min_width = 0;
    int min_height = 0;
};

struct BuildConfig {
    std::string dev_url;        // the development server, used in place of the embedded files
    std::string frontend_dist;  // relative to the configuration
};

struct PackageInfo {
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::string authors;
    std::string description;
    std::string short_name;
};

// The immutable application context; readable from any thread once built.
struct AppContext {
    PackageInfo package;
    WindowConfig window;
    std::string configured_csp;
    std::string page_csp;  // configured_csp completed by script-src 'self' and the script hashes
    bool freeze_prototype = false;
    bool asset_protocol = false;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    std::vector<int> program_icon_sizes;
    std::span<const unsigned char> default_window_icon;  // ICON_BYTES of straight RGBA
    EmbeddedAssets assets;
    const PermissionTable* permissions = nullptr;
};

// Parses "major.minor.patch" of plain decimal numbers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The configured policy completed by a script-src directive holding 'self', the script hashes and the
// page's inline-script hashes (none).
std::string complete_csp(std::string_view configured, std::span<const std::string_view> script_hashes);

// Builds the context from the embedded table and the icon; fails with a text naming the bad value.
std::expected<AppContext, std::string> generate_app_context(const EmbeddedAssets& assets,
                                                            std::span<const unsigned char> icon);

// Body of the configuration thread: generate_app_context on the built-in table and icon.
std::expected<AppContext, std::string> context_thread();

// Why build_context_on_thread has no context: its thread could not be started, or the configuration
// itself failed.  `text` is the system's reason for the first, context_thread's error for the second.
struct ContextFailure {
    enum class Kind { ThreadStart, Configuration };
    Kind kind;
    std::string text;
};

// Runs context_thread on a thread with a stack of `stack_bytes` and waits for it.
std::expected<AppContext, ContextFailure> build_context_on_thread(std::size_t stack_bytes);

}  // namespace zul::app
