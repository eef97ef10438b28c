#pragma once
// The front end's files carried inside the program, and how the window serves them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zul::app {

// One embedded file: its path (beginning with "/"), its Brotli-compressed bytes and its plain size.
struct EmbeddedFile {
    std::string_view path;
    const unsigned char* packed;
    std::size_t packed_size;
    std::size_t plain_size;
};

// The table and the hash-source entries ('sha256-…') of its scripts, both made when the program is built.
struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> script_hashes;
};

// The table generated from the front end's build output.
EmbeddedAssets builtin_assets();

// The generated raw (uncompressed) default window icon: 32 x 32 straight RGBA.
std::span<const unsigned char> raw_default_window_icon();

// What the window answers for one request to its own origin.
struct ServedFile {
    std::string path;  // the table entry served
    std::string media_type;
    std::string body;                                    // the plain bytes
    std::optional<std::string> content_security_policy;  // only with the page
};

// Serves `request_path` (no query): the path without a trailing "/" is looked up, anything not in the
// table is answered with "/index.html"; the bytes are decompressed; the page gets `policy` as its header.
// Nothing when the page itself is missing or a file does not decompress to its recorded size.
std::optional<ServedFile> serve_embedded(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view policy);

// The media type of a served file: from the name's extension for text and vector files, from the content
// for PNG and JPEG pictures, else "application/octet-stream".
std::string media_type_for(std::string_view path, std::string_view content);

}  // namespace zul::app
