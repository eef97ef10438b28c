#pragma once
// Reading, writing and comparing whole trees of test files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zul::testing {

// Deterministic bytes, different at every offset, so an inverted span of any length shows.
inline std::string bytes_of(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// `content` with its first n bytes (all of them for a negative n) inverted.
inline std::string inverted(std::string content, std::int64_t n) {
    std::size_t span =
        n < 0 ? content.size() : std::min<std::size_t>(content.size(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < span; ++i)
        content[i] = static_cast<char>(~content[i]);
    return content;
}

inline std::string read_all(const std::filesystem::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot read " + p.string());
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

inline void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + p.string());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Every entry below a root by relative path: "F:" + content, "D", or "L:" + link target.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::filesystem::path& root) {
    Snapshot out;
    if (!std::filesystem::exists(root))
        return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel] = "L:" + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "D";
        } else {
            out[rel] = "F:" + read_all(it->path());
        }
    }
    return out;
}

}  // namespace zul::testing
