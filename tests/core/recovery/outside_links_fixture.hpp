#pragma once
// Another program that swaps a sub-folder of a managed folder for a link to a folder outside while the
// program works on it: the platform that does the swapping and the fixture of the tests that watch the
// folder outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recovery_fixture.hpp"
#include "tools/swapping_platform.hpp"

namespace zul::core::recovery::test {

using zul::testing::SwappingPlatform;
using zul::testing::times_of;

class OutsideTheFolderTest : public RecoveryTest {
  protected:
    // Copies a tree with its modification times, as another program's folder of the same names.
    static void copy_tree(const fs::path& from, const fs::path& to) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::path twin = to / it->path().lexically_relative(from);
            fs::last_write_time(twin, fs::last_write_time(it->path()));
        }
        fs::last_write_time(to, fs::last_write_time(from));
    }
    bool any_left_as_it_is(const std::vector<mf::FailureRecord>& failures) {
        return std::ranges::any_of(failures, [](const mf::FailureRecord& f) {
            return f.reason.ends_with(mf::LEFT_PLAIN_REASON_SUFFIX);
        });
    }
    // Adds the folder with its identity recorded, as adding a folder does: a lock that hid the root finds
    // it again by that.
    std::int64_t add_locatable_folder(const fs::path& root) {
        const auto id = add_folder(root);
        if (!mf::set_inode(db(), id, static_cast<std::int64_t>(m_platform.file_index(root).value())))
            throw std::runtime_error("set_inode");
        return id;
    }
    // The times of the files below `root`: another program's swaps change the folders' own times.
    static testing::TimeSnapshot file_times(const fs::path& root) {
        testing::TimeSnapshot out = times_of(root);
        const Snapshot files = snapshot(root);
        std::erase_if(out, [&](const auto& kv) {
            auto it = files.find(kv.first);
            return it == files.end() || !it->second.starts_with("F:");
        });
        return out;
    }
    std::string reasons(const std::vector<mf::FailureRecord>& failures) {
        std::string out;
        for (const auto& f : failures)
            out += f.path + ": " + f.reason + "\n";
        return out;
    }
    // A lock the user asks for, which goes by the tree as it is, and an unlock after it: the one ends
    // "locked", the other "unlocked".
    void lock_and_unlock_by_user(std::int64_t id) {
        auto relocked = encode::lock_tree(db(), m_platform, id, PIN, nullptr, encode::LockAsked::ByUser);
        ASSERT_TRUE(relocked) << relocked.error().to_string();
        ASSERT_EQ(to_text(relocked->status), "locked") << reasons(relocked->failures);
        auto again = encode::unlock_tree(db(), m_platform, id, PIN);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(to_text(again->status), "unlocked") << reasons(again->failures);
    }
};

}  // namespace zul::core::recovery::test
