#pragma once
// The update check and the package download: reads the published update manifest over HTTPS, compares
// its version with ours, and fetches the named Debian package into the Downloads folder after checking its
// SHA-256 digest.  Nothing here runs or installs what it downloads; the user does.

#include <nlohmann/json.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

#ifndef ZUL_TRUSTED_DOWNLOAD_PREFIX
#define ZUL_TRUSTED_DOWNLOAD_PREFIX "https://downloads.zulvane.invalid/"
#endif

namespace zul::commands::update {

inline constexpr std::string_view APP_VERSION = "1.4.11";
// Fixed at build time: an https prefix made of scheme, host and a closing "/".
inline constexpr std::string_view TRUSTED_DOWNLOAD_PREFIX = ZUL_TRUSTED_DOWNLOAD_PREFIX;
// This platform's own manifest: it names a Debian package, as the other platforms' manifests name theirs.
inline constexpr std::string_view UPDATE_MANIFEST_NAME = "latest-linux.json";
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT = std::chrono::seconds(120);
// Both bodies are held in memory whole, so a hostile or broken server must not be able to send unbounded
// data.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t UPDATE_INSTALLER_MAX_BYTES = std::size_t{1} << 30;

inline constexpr std::string_view HTTP_CLIENT_ERROR = "HTTP client error: ";
inline constexpr std::string_view NETWORK_ERROR = "Network error: ";
inline constexpr std::string_view SERVER_RETURNED = "Update server returned ";
inline constexpr std::string_view MANIFEST_PARSE_ERROR = "Failed to parse update manifest: ";
inline constexpr std::string_view MANIFEST_MISSING_VERSION = "Update manifest missing version field";
inline constexpr std::string_view MANIFEST_INVALID_URL = "Update manifest has an invalid download URL";
inline constexpr std::string_view MANIFEST_UNPARSEABLE_VERSION = "Update manifest has an unparseable version";
inline constexpr std::string_view DOWNLOAD_URL_NOT_TRUSTED = "Update download URL is not trusted";
inline constexpr std::string_view DOWNLOAD_URL_NO_FILENAME = "Update download URL is missing a filename";
// What this platform installs: a Debian package, installed by the user with the system's package tools.
inline constexpr std::string_view UPDATE_PACKAGE_SUFFIX = ".deb";
inline constexpr std::string_view DOWNLOAD_NOT_PACKAGE = "Linux updates must be .deb packages";
inline constexpr std::string_view DOWNLOAD_NO_CHECKSUM =
    "Update has no checksum; refusing to download an unverified installer.";
inline constexpr std::string_view NO_DOWNLOADS_FOLDER = "Could not find a Downloads folder";
inline constexpr std::string_view DOWNLOAD_READ_ERROR = "Could not read update download: ";

// Major, minor and patch, ordered major first.
struct VersionTriple {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// The answer of check_for_update.
struct UpdateInfo {
    std::string current_version;
    std::string latest_version;
    std::string download_url;
    std::string sha256;
    bool update_available = false;
    bool auto_install_available = false;
};

// The answer of download_update.
struct DownloadedUpdate {
    std::string path;
    std::string sha256;  // 64 upper-case hexadecimal digits
};

// Where and how the two requests go.  The defaults are the program's; tests point the prefix at their own
// loopback server, hand in their throw-away certificate authority and shorten the time-outs and limits.
struct UpdateOptions {
    std::string trusted_prefix = std::string(TRUSTED_DOWNLOAD_PREFIX);
    std::chrono::milliseconds check_timeout = UPDATE_CHECK_TIMEOUT;
    std::chrono::milliseconds download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
    std::size_t manifest_max_bytes = UPDATE_MANIFEST_MAX_BYTES;
    std::size_t installer_max_bytes = UPDATE_INSTALLER_MAX_BYTES;
    // For tests only: a PEM file that replaces the system's root certificates.  Unset: the system roots.
    std::optional<std::filesystem::path> ca_bundle;
};

using UpdateResult = std::expected<UpdateInfo, std::string>;
using DownloadResult = std::expected<DownloadedUpdate, std::string>;

// Reads a version text (leading lower-case "v"s allowed, then exactly three dot-separated unsigned 32-bit
// decimals, each optionally after one "+"); nothing for any other text.
std::optional<VersionTriple> parse_version(std::string_view text);

// Fetches and checks the update manifest under options.trusted_prefix and answers whether its version is
// newer than APP_VERSION, or the first error text; never writes a file, a log line or the manifest
// database.
UpdateResult check_for_update(const UpdateOptions& options = {});

// Reads the body of a fetched update manifest as check_for_update does: its version against APP_VERSION
// and its download URL, which must be empty or start with `trusted_prefix`; answers the first error text
// for any other body.  Never throws.
UpdateResult read_update_manifest(std::string_view body, std::string_view trusted_prefix);

// Downloads the package at `url` (under options.trusted_prefix, named "*.deb"), refuses it unless its
// SHA-256 digest equals `expected_sha256` (trimmed, any letter case), stores it in the Downloads folder of
// `platform` and shows it in the file manager; answers the stored path and digest, or the first error
// text.  Never installs or runs it, and never leaves unverified or partial bytes under the final name.
DownloadResult download_update(platform::Platform& platform, std::string_view url,
                               std::string_view expected_sha256, const UpdateOptions& options = {});

// The JSON object of an UpdateInfo, members named and ordered as in the struct (an ordered_json keeps the
// order; the default json sorts the names).
template <typename BasicJson>
void to_json(BasicJson& j, const UpdateInfo& info) {
    j = BasicJson::object();
    j["current_version"] = info.current_version;
    j["latest_version"] = info.latest_version;
    j["download_url"] = info.download_url;
    j["sha256"] = info.sha256;
    j["update_available"] = info.update_available;
    j["auto_install_available"] = info.auto_install_available;
}

// The JSON object {path, sha256} of a DownloadedUpdate, in that order.
template <typename BasicJson>
void to_json(BasicJson& j, const DownloadedUpdate& update) {
    j = BasicJson::object();
    j["path"] = update.path;
    j["sha256"] = update.sha256;
}

}  // namespace zul::commands::update
