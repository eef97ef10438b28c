#include "core/fileops/confined_platform.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"
#include "tools/tree_files.hpp"

namespace zul::core::fileops {
namespace {

namespace fs = std::filesystem;
using platform::IoStatus;
using platform::OpenMode;
using testing::Snapshot;
using testing::snapshot;
using testing::times_of;

class ConfinedPlatformTest : public ::testing::Test {
  protected:
    ConfinedPlatformTest() {
        m_tmp.write_file("F/sub/a.txt", "a");
        m_tmp.write_file("F/sub/deeper/b.txt", "b");
        m_tmp.write_file("F/top.txt", "t");
        m_tmp.write_file("outside/a.txt", "victim");
        m_tmp.write_file("outside/deeper/b.txt", "victim");
    }
    fs::path root() const { return m_tmp / "F"; }
    // Puts a link to the outside folder where the sub-folder was.
    void swap_in_link() {
        fs::rename(root() / "sub", m_tmp / "aside");
        fs::create_directory_symlink(m_tmp / "outside", root() / "sub");
    }
    testing::TempDir m_tmp;
    testing::FaultPlatform m_platform{platform::linux_platform()};
};

TEST_F(ConfinedPlatformTest, NoCallFollowsAFolderThatTurnedIntoALink) {
    const Snapshot outside = snapshot(m_tmp / "outside");
    const auto outside_times = times_of(m_tmp / "outside");
    swap_in_link();
    const fs::path a = root() / "sub" / "a.txt";
    const fs::path b = root() / "sub" / "deeper" / "b.txt";
    struct Case {
        const char* what;
        std::function<IoStatus(platform::Platform&)> call;
    };
    const auto status = [](auto result) { return result ? IoStatus() : std::unexpected(result.error()); };
    const Case cases[] = {
        {"rename", [&](auto& p) { return p.rename_noreplace(a, root() / "sub" / "enc"); }},
        {"rename out of it", [&](auto& p) { return p.rename_noreplace(b, root() / "top2.txt"); }},
        {"open for writing", [&](auto& p) { return status(p.open_file(b, OpenMode{.write = true})); }},
        {"attributes", [&](auto& p) { return p.set_attributes(a, 2); }},
        {"times",
         [&](auto& p) {
             return p.set_modified_time(a, platform::FileTime{5, 0});
         }},
        {"removal", [&](auto& p) { return p.remove_file(b); }},
        {"tree removal", [&](auto& p) { return p.remove_all(root() / "sub" / "deeper"); }},
        {"new folder",
         [&](auto& p) { return p.create_directories(root() / "sub" / "new" / "deeper", 0700); }},
        {"listing", [&](auto& p) { return status(p.list_dir(root() / "sub")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfinedPlatform confined(m_platform, {root()});
        auto result = c.call(confined);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  fmt::format(fmt::runtime(FOLDER_BECAME_LINK), (root() / "sub").string()));
    }
    EXPECT_EQ(testing::snapshot(m_tmp / "outside"), outside);
    EXPECT_EQ(times_of(m_tmp / "outside"), outside_times);
    // The same calls made by path follow it.
    ASSERT_TRUE(m_platform.set_attributes(a, 2));
    EXPECT_EQ(m_platform.get_attributes(m_tmp / "outside" / "a.txt").value(), 2u);
}

TEST_F(ConfinedPlatformTest, AFolderOpenedOnceIsKeptAndNeverExchangedForAnother) {
    ConfinedPlatform confined(m_platform, {root()});
    ASSERT_EQ(confined.list_dir(root() / "sub").value().size(), 2u);
    // Swapped after it was opened: the calls reach the folder that was listed, wherever it went.
    swap_in_link();
    ASSERT_TRUE(confined.rename_noreplace(root() / "sub" / "a.txt", root() / "sub" / "a2.txt"));
    EXPECT_EQ(m_tmp.read_file("aside/a2.txt"), "a");
    EXPECT_EQ(m_tmp.read_file("outside/a.txt"), "victim");
    // The link itself is not renamed, and neither is another folder put in its place.
    auto refused = confined.rename_noreplace(root() / "sub", root() / "enc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), ENTRY_REPLACED);
    fs::remove(root() / "sub");
    fs::create_directory(root() / "sub");
    refused = confined.rename_noreplace(root() / "sub", root() / "enc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), ENTRY_REPLACED);
    // A fresh layer has pinned nothing yet, and renames what is there now.
    ConfinedPlatform fresh(m_platform, {root()});
    EXPECT_TRUE(fresh.rename_noreplace(root() / "sub", root() / "enc"));
}

TEST_F(ConfinedPlatformTest, ItsOwnRenamesMoveTheFoldersItKnowsAndOtherPathsAreLeftAlone) {
    const fs::path hidden = m_tmp / ".F-hidden";
    ConfinedPlatform confined(m_platform, {root(), hidden});
    ASSERT_TRUE(confined.list_dir(root() / "sub" / "deeper"));
    // The root moves to its other name, then a folder within it: what is below follows.
    ASSERT_TRUE(confined.rename_noreplace(root(), hidden));
    ASSERT_TRUE(confined.rename_noreplace(hidden / "sub", hidden / "enc"));
    ASSERT_TRUE(
        confined.rename_noreplace(hidden / "enc" / "deeper" / "b.txt", hidden / "enc" / "deeper" / "b2"));
    EXPECT_EQ(m_tmp.read_file(".F-hidden/enc/deeper/b2"), "b");
    // A new folder under an old name is a folder of its own.
    fs::create_directories(hidden / "sub");
    EXPECT_TRUE(confined.list_dir(hidden / "sub").value().empty());
    ASSERT_TRUE(confined.remove_dir(hidden / "sub"));
    ASSERT_TRUE(confined.create_directories(hidden / "sub" / "x", 0700));
    EXPECT_TRUE(fs::is_directory(hidden / "sub" / "x"));

    // Outside the roots every call is the wrapped platform's, by path: a link there is followed.
    fs::create_directory_symlink(m_tmp / "outside", m_tmp / "elsewhere");
    ASSERT_TRUE(confined.set_attributes(m_tmp / "elsewhere" / "a.txt", 2));
    EXPECT_EQ(m_platform.get_attributes(m_tmp / "outside" / "a.txt").value(), 2u);
    // A root that is itself a link is not entered.
    fs::rename(hidden, m_tmp / "moved");
    fs::create_directory_symlink(m_tmp / "outside", hidden);
    ConfinedPlatform linked(m_platform, {hidden});
    auto listed = linked.list_dir(hidden);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().to_string().ends_with(": left as it is")) << listed.error().to_string();
}

TEST_F(ConfinedPlatformTest, AFolderItRenamedIsNeverReachedUnderItsOldName) {
    ConfinedPlatform confined(m_platform, {root()});
    ASSERT_TRUE(confined.rename_noreplace(root() / "sub" / "a.txt", root() / "sub" / "a1.txt"));
    // The folder is renamed from another thread than the one that was just in it.
    std::thread([&] { EXPECT_TRUE(confined.rename_noreplace(root() / "sub", root() / "enc")); }).join();
    // Another folder at the old name, holding a file of the same name: the calls there reach it, not the
    // folder the layer moved away.
    m_tmp.write_file("F/sub/a1.txt", "new");
    ASSERT_TRUE(confined.rename_noreplace(root() / "sub" / "a1.txt", root() / "sub" / "a2.txt"));
    EXPECT_EQ(m_tmp.read_file("F/sub/a2.txt"), "new");
    EXPECT_EQ(m_tmp.read_file("F/enc/a1.txt"), "a");
    // And the moved folder is reached under its new name, from another thread as well.
    std::thread([&] {
        EXPECT_TRUE(confined.rename_noreplace(root() / "enc" / "a1.txt", root() / "enc" / "a3.txt"));
    }).join();
    EXPECT_EQ(m_tmp.read_file("F/enc/a3.txt"), "a");
}

TEST_F(ConfinedPlatformTest, TwoLayersNeverShareAFolder) {
    // The same names below two roots in different places, met one layer after the other on one thread.
    m_tmp.write_file("one/F/sub/x.txt", "1");
    m_tmp.write_file("two/F/sub/x.txt", "2");
    for (int round = 0; round < 2; ++round) {
        for (const char* place : {"one", "two"}) {
            SCOPED_TRACE(place);
            ConfinedPlatform confined(m_platform, {m_tmp / place / "F"});
            const fs::path from = m_tmp / place / "F" / "sub" / (round == 0 ? "x.txt" : "y.txt");
            ASSERT_TRUE(
                confined.rename_noreplace(from, from.parent_path() / (round == 0 ? "y.txt" : "x.txt")));
        }
    }
    EXPECT_EQ(m_tmp.read_file("one/F/sub/x.txt"), "1");
    EXPECT_EQ(m_tmp.read_file("two/F/sub/x.txt"), "2");
    // Two layers alive at once, each asked in turn.
    ConfinedPlatform one(m_platform, {m_tmp / "one" / "F"});
    ConfinedPlatform two(m_platform, {m_tmp / "two" / "F"});
    for (auto [layer, place] : {std::pair{&one, "one"}, std::pair{&two, "two"}}) {
        ASSERT_TRUE(layer->rename_noreplace(m_tmp / place / "F/sub/x.txt", m_tmp / place / "F/sub/z.txt"));
    }
    EXPECT_EQ(m_tmp.read_file("one/F/sub/z.txt"), "1");
    EXPECT_EQ(m_tmp.read_file("two/F/sub/z.txt"), "2");
}

}  // namespace
}  // namespace zul::core::fileops
