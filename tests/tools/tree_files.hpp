#pragma once
// Reading, writing and comparing whole trees of test files.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zul::testing {

// What a folder's statistics count of a locked folder's hidden root: every directory, and every other entry
// as a file of its size (a link's size is its target text's; links are not followed); neither the root nor
// the recovery file in it.
struct EntryCounts {
    std::int64_t files = 0;
    std::int64_t dirs = 0;
    std::int64_t bytes = 0;
};
inline EntryCounts user_entry_counts(const std::filesystem::path& hidden_root) {
    namespace fs = std::filesystem;
    EntryCounts counts;
    for (auto it = fs::recursive_directory_iterator(hidden_root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it.depth() == 0 && it->path().filename() == ".zul-recovery")
            continue;
        if (it->is_directory() && !it->is_symlink()) {
            ++counts.dirs;
        } else {
            ++counts.files;
            counts.bytes += static_cast<std::int64_t>(
                it->is_symlink() ? fs::read_symlink(it->path()).native().size() : it->file_size());
        }
    }
    return counts;
}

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

// The entries in which two snapshots differ, by relative path, with a short note each; empty when equal.
inline std::string snapshot_diff(const Snapshot& got, const Snapshot& want) {
    auto brief = [](const std::string& v) {
        if (v.rfind("F:", 0) != 0)
            return v;
        return "file of " + std::to_string(v.size() - 2) + " bytes";
    };
    std::string out;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) {
            out += "missing " + k + "; ";
        } else if (it->second != v) {
            out += "changed " + k + " (" + brief(it->second) + ", wanted " + brief(v) + "); ";
        }
    }
    for (const auto& [k, v] : got) {
        if (!want.contains(k))
            out += "extra " + k + " (" + brief(v) + "); ";
    }
    return out;
}

// The times of every entry below a root and of the root itself ("."), by relative path, links not followed:
// "m=<ns>" with the modification time in nanoseconds since the epoch, and for a regular file also
// " a=<ns>", its access time, when `with_access` is set.  Reads no file's contents.
using TimeSnapshot = std::map<std::string, std::string>;

inline std::string time_text(const struct timespec& ts) {
    return std::to_string(static_cast<long long>(ts.tv_sec)) + "." + std::to_string(ts.tv_nsec);
}

inline TimeSnapshot times_of(const std::filesystem::path& root, bool with_access = false) {
    TimeSnapshot out;
    auto add = [&](const std::filesystem::path& p, const std::string& rel) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return;
        std::string v = "m=" + time_text(st.st_mtim);
        if (with_access && S_ISREG(st.st_mode))
            v += " a=" + time_text(st.st_atim);
        out[rel] = v;
    };
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec)))
        return out;
    add(root, ".");
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        add(it->path(), it->path().lexically_relative(root).string());
    return out;
}

// Gives every entry below `root`, and the root, times of its own in the past with nanoseconds (links not
// followed), so that a time stamp taken again by anything shows: the i-th entry gets second
// 1'000'000'000 + 1000 * i (access a second earlier) and nanosecond 123'456'789 - i.
inline void age_tree(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> all{root};
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        all.push_back(it->path());
    long i = 0;
    for (const auto& p : all) {
        struct timespec times[2] = {{1'000'000'000 + 1000 * i - 1, 123'456'789 - i},
                                    {1'000'000'000 + 1000 * i, 123'456'789 - i}};
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("cannot set the times of " + p.string());
        ++i;
    }
}

// The entries whose times differ between two time snapshots, with both values.
inline std::string times_diff(const TimeSnapshot& got, const TimeSnapshot& want) {
    std::string out;
    for (const auto& [rel, v] : want) {
        auto it = got.find(rel);
        if (it == got.end())
            out += "missing: " + rel + "\n";
        else if (it->second != v)
            out += "differs: " + rel + ": " + it->second + " instead of " + v + "\n";
    }
    for (const auto& [rel, v] : got) {
        if (!want.contains(rel))
            out += "unexpected: " + rel + "\n";
    }
    return out;
}

}  // namespace zul::testing
