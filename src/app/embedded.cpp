/*
 * Answers the window's requests from a read-only table of Brotli-compressed files. A path is
 * matched exactly, with the page's entry as the fallback, and the bytes are unpacked into a new
 * string. The media type is chosen last, because it may depend on those bytes.
 */
#include "app/embedded.hpp"

#include <brotli/decode.h>

namespace zul::app {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const EmbeddedFile* find(const EmbeddedAssets& assets, std::string_view path) {
    for (const auto& f : assets.files) {
        if (f.path == path)
            return &f;
    }
    return nullptr;
}

}  // namespace

std::string media_type_for(std::string_view path, std::string_view content) {
    // Content is tested before the name, so PNG bytes under a name ending in ".svg" still give
    // "image/png".
    if (content.size() >= 8 && content.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "image/png";
    if (content.size() >= 3 && content.substr(0, 3) == std::string_view("\xff\xd8\xff", 3))
        return "image/jpeg";
    if (ends_with(path, ".html") || ends_with(path, ".htm"))
        return "text/html";
    if (ends_with(path, ".js") || ends_with(path, ".mjs"))
        return "text/javascript";
    if (ends_with(path, ".css"))
        return "text/css";
    if (ends_with(path, ".svg"))
        return "image/svg+xml";
    if (ends_with(path, ".json"))
        return "application/json";
    if (ends_with(path, ".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

std::optional<ServedFile> serve_embedded(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view policy) {
    std::string_view path = request_path;
    // One slash goes: "/a/" is looked up as "/a", while "/" alone stays whole.
    if (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const EmbeddedFile* file = find(assets, path);
    if (file == nullptr)
        file = find(assets, "/index.html");
    if (file == nullptr)
        return std::nullopt;

    // The buffer has exactly the recorded size: a longer stream fails for lack of room, a shorter
    // one is caught by the size comparison.
    std::string body(file->plain_size, '\0');
    std::size_t size = body.size();
    auto* out = reinterpret_cast<uint8_t*>(body.data());
    if (BrotliDecoderDecompress(file->packed_size, file->packed, &size, out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != file->plain_size)
        return std::nullopt;

    // Braced initialisers run left to right, so the media type is read from `body` before it is
    // moved.
    ServedFile served{std::string(file->path), media_type_for(file->path, body), std::move(body),
                      std::nullopt};
    if (file->path == "/index.html")
        served.content_security_policy = std::string(policy);
    return served;
}

}  // namespace zul::app
