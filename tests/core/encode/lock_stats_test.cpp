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
    // What a walk of the hidden root finds of the user's entries.
    static Counts walked(const fs::path& root) {
        const auto c = testing::user_entry_counts(root);
        return {c.files, c.dirs, c.bytes};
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
    // The user's five entries that are not folders and three folders: "5 files, 3 folders".
    ASSERT_TRUE(fs::exists(hidden / ".zul-recovery"));
    const Counts expected = walked(hidden);
    EXPECT_EQ(std::get<0>(expected), 5);
    EXPECT_EQ(std::get<1>(expected), 3);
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
