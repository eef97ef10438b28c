/*
 * Looks up the newest published version and downloads its package, both through https_get.
 * check_for_update fetches the manifest and leaves its body to read_update_manifest, which yields
 * the version, URL and digest; the last two are what download_update takes. download_update checks
 * the URL, file name and presence of a digest before sending a request, keeps the whole package in
 * memory, and writes it to a temporary name only once the digest matches, then renames it. Errors
 * are passed up as finished texts, and the first one ends the operation.
 */
#include "commands/update/update.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <span>

#include "commands/update/https_client.hpp"
#include "platform/try.hpp"

namespace zul::commands::update {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::Path;

// A signal may interrupt a write; a steady stream of them means something else is wrong.
constexpr int MAX_INTERRUPTIONS = 100;

// Only a Body failure uses body_prefix, since an unreadable body means a bad manifest to one
// caller and a bad download to the other. A Status error has no message, so its text is built from
// the code.
std::string fetch_error_text(const FetchError& error, std::string_view body_prefix) {
    switch (error.kind) {
        case FetchFailure::Client:
            return fmt::format("{}{}", HTTP_CLIENT_ERROR, error.message);
        case FetchFailure::Network:
            return fmt::format("{}{}", NETWORK_ERROR, error.message);
        case FetchFailure::Status:
            return fmt::format("{}{}", SERVER_RETURNED, status_text(error.status));
        case FetchFailure::Body:
            break;
    }
    return fmt::format("{}{}", body_prefix, error.message);
}

// A missing member, a non-string value and a document that is no object all give an empty string.
// A manifest with "version": 5 is thus reported as having no version.
std::string json_text_member(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object())
        return {};
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

std::optional<std::uint32_t> parse_part(std::string_view part) {
    // Just one plus is removed, so "++1" fails at the digit test below.
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    if (part.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit arithmetic cannot overflow. 4294967295 is accepted, 4294967296 is not.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    // Equal sizes keep b[i] in range, and a digest of the wrong length counts as a mismatch.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Nothing is returned if OpenSSL fails, so a failure cannot pass for a digest.
std::optional<std::string> sha256_upper_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The buffer has room for the largest digest, but length is what OpenSSL reports: 32 bytes for
    // SHA-256, so 64 digits.
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAF gives index 10, 'A', then index 15, 'F'.
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

// Writes the verified bytes to a fresh file at `temp`.  Whatever sits at that name (a stale partial
// download, or a link planted to redirect the write) is removed first, and the file is then created
// exclusively without following links, so the bytes can only land in a file made here.
platform::IoStatus write_new_file(platform::Platform& platform, const Path& temp, std::string_view bytes) {
    // Finding nothing to remove is the normal case; any other failure stops before the file is
    // opened.
    if (auto removed = platform.remove_file(temp); !removed && removed.error().kind != IoKind::NotFound)
        return removed;
    platform::OpenMode mode;
    mode.read = false;
    mode.write = true;
    mode.create = true;
    mode.exclusive = true;
    mode.no_follow = true;
    mode.mode = 0644;
    const int fd = ZUL_TRY(platform.open_file(temp, mode));
    platform::UniqueFd file(platform, fd);

    ZUL_TRY(platform::write_all(platform, file.get(), bytes, 0, MAX_INTERRUPTIONS));
    // Synced before download_update renames the file, so that the final name is not given to data
    // that has yet to reach the disk.
    ZUL_TRY(platform.sync_file(file.get()));
    return {};
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    std::array<std::uint32_t, 3> parts{};
    std::size_t index = 0;
    while (true) {
        const auto dot = text.find('.');
        if (index == parts.size())
            return std::nullopt;
        // Without a dot, substr takes the rest of the text. "v1.4.11" yields 1, 4 and 11; "1.2."
        // leaves an empty last part, which parse_part refuses.
        const auto value = parse_part(text.substr(0, dot));
        if (!value)
            return std::nullopt;
        parts[index++] = *value;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    // Too few parts end up here: "1.2" leaves the loop with index 2.
    if (index != parts.size())
        return std::nullopt;
    return VersionTriple{parts[0], parts[1], parts[2]};
}

UpdateResult check_for_update(const UpdateOptions& options) {
    FetchOptions fetch;
    fetch.timeout = options.check_timeout;
    fetch.max_body_bytes = options.manifest_max_bytes;
    fetch.ca_bundle = options.ca_bundle;
    // Stricter than the download's rule: a 3xx that curl did not follow is refused as well.
    fetch.accept_status = [](long status) { return status >= 200 && status <= 299; };
    // The two texts are joined without a separator, so the prefix must end in "/".
    auto response = https_get(options.trusted_prefix + std::string(UPDATE_MANIFEST_NAME), fetch);
    if (!response)
        return std::unexpected(fetch_error_text(response.error(), MANIFEST_PARSE_ERROR));
    return read_update_manifest(response->body, options.trusted_prefix);
}

UpdateResult read_update_manifest(std::string_view body, std::string_view trusted_prefix) {
    nlohmann::json doc;
    // The parser throws on malformed JSON; the exception becomes an error text here because
    // callers expect a result value.
    try {
        doc = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}{}", MANIFEST_PARSE_ERROR, e.what()));
    }

    UpdateInfo info;
    info.current_version = std::string(APP_VERSION);
    info.latest_version = json_text_member(doc, "version");
    info.download_url = json_text_member(doc, "url");
    info.sha256 = json_text_member(doc, "sha256");

    if (info.latest_version.empty())
        return std::unexpected(std::string(MANIFEST_MISSING_VERSION));
    // An empty URL is allowed, so a manifest may announce a version without a download. The
    // prefix's closing slash matters: without it, a longer host name that begins the same way
    // would match too.
    if (!info.download_url.empty() && !info.download_url.starts_with(trusted_prefix))
        return std::unexpected(std::string(MANIFEST_INVALID_URL));
    const auto latest = parse_version(info.latest_version);
    if (!latest)
        return std::unexpected(std::string(MANIFEST_UNPARSEABLE_VERSION));
    // Should our own version not parse, it counts as 0.0.0 and any higher version is an update.
    const auto current = parse_version(APP_VERSION).value_or(VersionTriple{});
    // Parts compare as numbers: against 1.4.11, version 1.4.9 is older although it sorts later as
    // text, and 1.5.0 is an update.
    info.update_available = current < *latest;
    info.auto_install_available = false;
    return info;
}

DownloadResult download_update(platform::Platform& platform, std::string_view url,
                               std::string_view expected_sha256, const UpdateOptions& options) {
    // Checked again here because `url` comes from the caller and need not have passed through
    // read_update_manifest.
    if (!url.starts_with(options.trusted_prefix))
        return std::unexpected(std::string(DOWNLOAD_URL_NOT_TRUSTED));

    const auto slash = url.rfind('/');
    // The last path segment becomes the local file name, so it holds no "/". A URL ending in "/"
    // gives an empty name. A query stays part of it, so "tool.deb?x=1" fails the suffix test
    // below.
    const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    // A NUL would cut the path short at the system call, so the file would land under another name.
    if (name.empty() || name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return std::unexpected(std::string(DOWNLOAD_URL_NO_FILENAME));
    if (!name.ends_with(UPDATE_PACKAGE_SUFFIX))
        return std::unexpected(std::string(DOWNLOAD_NOT_PACKAGE));

    // Without a digest nothing would tell a genuine installer from a substituted one.
    const std::string_view expected = trim(expected_sha256);
    if (expected.empty())
        return std::unexpected(std::string(DOWNLOAD_NO_CHECKSUM));

    // The profile folder stands in when there is no Downloads folder.
    std::optional<Path> folder = platform.downloads_dir();
    if (!folder)
        folder = platform.profile_dir();
    if (!folder)
        return std::unexpected(std::string(NO_DOWNLOADS_FOLDER));
    if (auto made = platform.create_directories(*folder, 0755); !made)
        return std::unexpected(made.error().to_string());

    const Path final_path = *folder / std::string(name);
    // In the same folder as the final file, so the rename does not have to cross file systems.
    const Path temp_path = *folder / (std::string(name) + ".download");

    FetchOptions fetch;
    fetch.timeout = options.download_timeout;
    fetch.max_body_bytes = options.installer_max_bytes;
    fetch.ca_bundle = options.ca_bundle;
    // Only 4xx and 5xx are refused by status; the body of any other answer is left to the digest
    // check.
    fetch.accept_status = [](long status) { return status < 400 || status > 599; };
    auto response = https_get(url, fetch);
    if (!response)
        return std::unexpected(fetch_error_text(response.error(), DOWNLOAD_READ_ERROR));

    // Computed over the same buffer that is written below, so the bytes stored are the bytes
    // checked.
    const auto digest = sha256_upper_hex(response->body);
    if (!digest)
        return std::unexpected(fmt::format("{}could not compute its SHA-256 digest", DOWNLOAD_READ_ERROR));
    if (!equal_nocase(expected, *digest))
        return std::unexpected(
            fmt::format("Downloaded update failed verification. Expected {}, got {}.", expected, *digest));

    if (auto written = write_new_file(platform, temp_path, response->body); !written)
        return std::unexpected(written.error().to_string());
    // The final name is first touched here, so any earlier failure leaves an existing package of
    // that name as it was.
    if (auto moved = platform.rename_replace(temp_path, final_path); !moved)
        return std::unexpected(moved.error().to_string());

    // Shown, never opened: the user decides whether to run it.
    (void)platform.reveal_in_file_manager(final_path);
    // The result of showing the file is dropped, since the package is already stored by then. The
    // digest returned is the computed one, upper-case however the caller wrote it.
    return DownloadedUpdate{platform::path_text(final_path), *digest};
}

}  // namespace zul::commands::update
