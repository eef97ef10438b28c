// The folder's statistics a lock stores from its own last look at the tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "core/encode/lock_engine.hpp"
#include "core/manifest/settings.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

using Counts =
    std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::int64_t>>;

class LockStatsTest : public EngineTest {
  protected:
    Counts counts(std::int64_t id) {
        const auto r = record(id);
        return {r.locked_file_count, r.locked_dir_count, r.locked_total_bytes};
    }
    // What a walk of the hidden root finds: every non-directory a file of its own size (links not
    // followed), every directory (the root included).
    static Counts walked(const fs::path& root) {
        std::int64_t files = 0, dirs = 1, bytes = 0;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->is_directory() && !it->is_symlink()) {
                ++dirs;
            } else {
                ++files;
                bytes += static_cast<std::int64_t>(
                    it->is_symlink() ? fs::read_symlink(it->path()).native().size() : it->file_size());
            }
        }
        return {files, dirs, bytes};
    }
};

TEST_F(LockStatsTest, ALockStoresTheCountsOfTheTreeItHid) {
    const auto root = m_parent / "vault";
    write_all(root / "ten", bytes_of(10, 1));
    write_all(root / "sub/twenty", bytes_of(20, 2));
    write_all(root / "sub/deeper/thirty", bytes_of(30, 3));
    fs::create_directories(root / "empty");
    fs::create_symlink("twenty-two-chars-long!", root / "link");
    fs::create_directory_symlink(m_parent, root / "dirlink");
    const auto id = add_folder(root);
    EXPECT_EQ(counts(id), Counts{});

    auto locked = lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    ASSERT_EQ(locked->status, manifest::FolderStatus::Locked);
    const fs::path hidden = hidden_root_of(root);
    // The recovery file is counted as the walk after a lock would have counted it.
    const Counts expected = walked(hidden);
    EXPECT_EQ(std::get<0>(expected), 6);
    EXPECT_EQ(std::get<1>(expected), 4);
    EXPECT_EQ(counts(id), expected);
}

TEST_F(LockStatsTest, ALockThatCouldNotHideTheRootStoresNoCounts) {
    const auto root = m_parent / "stays";
    write_all(root / "one", bytes_of(5, 1));
    const auto id = add_folder(root);
    // The hidden name is taken, so the root rename fails and the folder ends partial.
    fs::create_directories(hidden_root_of(root) / "occupied");
    auto locked = lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(locked->status, manifest::FolderStatus::PartialFailure);
    EXPECT_EQ(counts(id), Counts{});
}

}  // namespace
}  // namespace zul::core::encode::test
