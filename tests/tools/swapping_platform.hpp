#pragma once
// A platform that plays another program swapping a sub-folder for a link while the program works.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "tools/fault_platform.hpp"

namespace zul::testing {

// Before every call of one kind (renames by default), moves the sub-folder (found by its identity directly
// below one of `roots`, under whatever name it has there) out of the way and puts a link to `canary` in
// its place, then makes the call, then removes the link (wherever the call took it) and puts the
// sub-folder back under its name beside it, as another program looping "mv sub aside; ln -s canary sub;
// rm sub; mv aside sub" would.  The calls swapped around are made one at a time.
class SwappingPlatform : public FaultPlatform {
  public:
    SwappingPlatform(std::vector<std::filesystem::path> roots, std::filesystem::path aside)
        : FaultPlatform(platform::linux_platform()), m_roots(std::move(roots)), m_aside(std::move(aside)) {}

    // Around which calls the link stands in the sub-folder's place.
    enum class Around { Renames, Listings, Opens, Removals };

    void swap(const std::filesystem::path& sub, const std::filesystem::path& canary,
              Around around = Around::Renames) {
        struct stat st {};
        ASSERT_EQ(::lstat(sub.c_str(), &st), 0);
        std::lock_guard lock(m_mutex);
        m_inode = st.st_ino;
        m_canary = canary;
        m_around = around;
        m_on = true;
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_on = false;
    }
    int swaps() {
        std::lock_guard lock(m_mutex);
        return m_swaps;
    }

    IoStatus rename_noreplace(const Path& from, const Path& to) override {
        return swapped_around(Around::Renames, [&] { return FaultPlatform::rename_noreplace(from, to); });
    }
    IoStatus rename_replace(const Path& from, const Path& to) override {
        return swapped_around(Around::Renames, [&] { return FaultPlatform::rename_replace(from, to); });
    }
    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const Path& dir) override {
        return swapped_around(Around::Listings, [&] { return FaultPlatform::list_dir(dir); });
    }
    platform::IoResult<int> open_file(const Path& path, const platform::OpenMode& mode) override {
        return swapped_around(Around::Opens, [&] { return FaultPlatform::open_file(path, mode); });
    }
    IoStatus remove_all(const Path& path) override {
        return swapped_around(Around::Removals, [&] { return FaultPlatform::remove_all(path); });
    }

  private:
    // The entry directly below a root that `match` answers for.
    template <typename Match>
    std::optional<std::filesystem::path> find(Match match) {
        for (const auto& root : m_roots) {
            std::error_code ec;
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec)))
                continue;
            for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
                struct stat st {};
                if (::lstat(entry.path().c_str(), &st) == 0 && match(entry.path(), st))
                    return entry.path();
            }
        }
        return std::nullopt;
    }
    // Makes `call` with the link in the sub-folder's place when it is a call of the kind swapped around.
    template <typename Call>
    std::invoke_result_t<Call> swapped_around(Around kind, Call call) {
        std::lock_guard lock(m_mutex);
        const bool swapped = m_around == kind && swap_out();
        auto result = call();
        if (swapped)
            swap_back();
        return result;
    }
    bool swap_out() {
        if (!m_on)
            return false;
        auto sub = find([&](const std::filesystem::path&, const struct stat& st) {
            return S_ISDIR(st.st_mode) && st.st_ino == m_inode;
        });
        if (!sub || ::rename(sub->c_str(), m_aside.c_str()) != 0)
            return false;
        m_name = sub->filename();
        if (::symlink(m_canary.c_str(), sub->c_str()) != 0) {
            ::rename(m_aside.c_str(), sub->c_str());
            return false;
        }
        ++m_swaps;
        return true;
    }
    void swap_back() {
        // The rename just made may have moved the link, or the folder that holds it.
        auto link = find([&](const std::filesystem::path& p, const struct stat& st) {
            std::error_code ec;
            return S_ISLNK(st.st_mode) && std::filesystem::read_symlink(p, ec) == m_canary;
        });
        ASSERT_TRUE(link) << "the link to the canary went missing";
        ASSERT_EQ(::unlink(link->c_str()), 0);
        ASSERT_EQ(::rename(m_aside.c_str(), (link->parent_path() / m_name).c_str()), 0);
    }

    // Recursive: a rename the layer below undoes at once comes back through here.
    std::recursive_mutex m_mutex;
    const std::vector<std::filesystem::path> m_roots;
    const std::filesystem::path m_aside;
    std::filesystem::path m_canary;
    std::filesystem::path m_name;  // of the sub-folder when it was moved aside
    ino_t m_inode = 0;
    bool m_on = false;
    Around m_around = Around::Renames;
    int m_swaps = 0;
};

}  // namespace zul::testing
