#include "core/fileops/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fileops/reserved_names.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zul::core::fileops::collect_folder_files;
using zul::core::fileops::is_reserved_file_name;
using zul::core::fileops::path_component_count;
using zul::core::fileops::sort_deepest_first;
using zul::core::fileops::walk_tree;
using zul::core::fileops::WalkControl;
using zul::core::fileops::WalkEntry;
using zul::core::fileops::WalkError;
using zul::core::manifest::FailureOperation;
using zul::core::manifest::Phase;
using zul::platform::EntryType;
using zul::platform::FsOp;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

// The collected files as paths.
std::vector<fs::path> paths_of(const zul::core::fileops::FileList& files) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < files.size(); ++i)
        paths.emplace_back(files.path(i));
    return paths;
}

class WalkTest : public ::testing::Test {
  protected:
    TempDir dir;
    FaultPlatform platform{zul::platform::linux_platform()};
    fs::path root() const { return dir / "root"; }
};

TEST_F(WalkTest, CollectsDeepestFirst) {
    dir.write_file("root/e.txt", "e");
    dir.write_file("root/a/d.txt", "d");
    dir.write_file("root/a/b/c.txt", "c");
    dir.make_dir("root/empty");

    auto collected = collect_folder_files(platform, root(), FailureOperation::Lock);
    EXPECT_TRUE(collected.failures.empty());
    EXPECT_EQ(paths_of(collected.files),
              (std::vector<fs::path>{root() / "a/b/c.txt", root() / "a/d.txt", root() / "e.txt"}));
}

TEST_F(WalkTest, DeepestFirstIsStableForEqualDepth) {
    std::vector<fs::path> paths{"/r/x2", "/r/s/y", "/r/x1", "/r/s/t/z", "/r/x3"};
    sort_deepest_first(paths);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/r/s/t/z", "/r/s/y", "/r/x2", "/r/x1", "/r/x3"}));
    EXPECT_EQ(path_component_count("/r/s/y"), 4u);  // the root separator counts
}

// A long list in a scrambled order comes out as a plain stable sort by depth gives it: every path once,
// deepest first, equal depths in their order (the sort moves the paths along the cycles of the order).
TEST_F(WalkTest, ALongListSortsAsAStableSortByDepth) {
    std::vector<std::string> paths;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        std::string path = "/r";
        for (std::uint32_t d = 0; d < (state >> 16) % 7; ++d)
            path += "/d" + std::to_string(d);
        paths.push_back(path + "/f" + std::to_string(i));
    }
    std::vector<std::pair<std::size_t, std::size_t>> order;
    for (std::size_t i = 0; i < paths.size(); ++i)
        order.emplace_back(SIZE_MAX - path_component_count(paths[i]), i);
    std::ranges::sort(order);
    std::vector<std::string> expected;
    for (const auto& [depth, i] : order)
        expected.push_back(paths[i]);
    sort_deepest_first(paths);
    EXPECT_EQ(paths, expected);
}

TEST_F(WalkTest, PathTextsSortAsTheirPathsDo) {
    // The walk's lists hold texts; they must come out in the order the same paths would.
    const std::vector<std::string> texts{"/a/b",  "a/b/c", "/a//b/c/", "/",   "a",
                                         "/a/b/", "//a/b", "/a/./b",   "a/b", "/x/y/z/w"};
    std::vector<fs::path> paths(texts.begin(), texts.end());
    std::vector<std::string> sorted = texts;
    sort_deepest_first(paths);
    sort_deepest_first(sorted);
    EXPECT_EQ(std::vector<fs::path>(sorted.begin(), sorted.end()), paths);
}

TEST_F(WalkTest, LeavesOutReservedFilesLinksAndSpecialFiles) {
    dir.write_file("root/.zul-recovery", "r");
    dir.write_file("root/sub/.zul-recovery", "r");
    dir.write_file("root/sub/.zul-recovery.tmp", "t");
    dir.write_file("root/sub/.zul-recovery.bak", "kept");
    dir.write_file("root/sub/plain.txt", "p");
    dir.write_file("outside/secret.txt", "s");
    fs::create_symlink(dir / "outside/secret.txt", root() / "file-link");
    fs::create_directory_symlink(dir / "outside", root() / "dir-link");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);

    auto collected = collect_folder_files(platform, root(), FailureOperation::Unlock);
    EXPECT_TRUE(collected.failures.empty());
    std::vector<fs::path> files = paths_of(collected.files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{root() / "sub/.zul-recovery.bak", root() / "sub/plain.txt"}));
}

TEST(ReservedNames, OnlyExactNames) {
    EXPECT_TRUE(is_reserved_file_name(".zul-recovery"));
    EXPECT_TRUE(is_reserved_file_name(".zul-recovery.tmp"));
    EXPECT_FALSE(is_reserved_file_name(".zul-recovery.bak"));
    EXPECT_FALSE(is_reserved_file_name("x.zul-recovery"));
    EXPECT_FALSE(is_reserved_file_name(".ZUL-RECOVERY"));
}

TEST_F(WalkTest, UnreadableDirectoryBecomesARecordAndTheWalkGoesOn) {
    dir.write_file("root/bad/inner.txt", "i");
    dir.write_file("root/good/ok.txt", "o");
    dir.write_file("root/top.txt", "t");
    // Refused twice: a directory is listed once more before it counts as unreadable.
    platform.fail(FsOp::List, 1, EACCES, 2, std::string("/bad"));
    zul::log::Capture capture;

    auto collected = collect_folder_files(platform, root(), FailureOperation::Lock);

    std::vector<fs::path> files = paths_of(collected.files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{root() / "good/ok.txt", root() / "top.txt"}));
    ASSERT_EQ(collected.failures.size(), 1u);
    const auto& record = collected.failures[0];
    const std::string bad = (root() / "bad").string();
    const std::string walker_text = "IO error for operation on " + bad + ": Permission denied (os error 13)";
    EXPECT_EQ(record.path, bad);
    EXPECT_EQ(record.reason, "File walk failed: " + walker_text);
    EXPECT_EQ(record.operation, FailureOperation::Lock);
    EXPECT_EQ(record.phase, Phase::WalkFiles);
    EXPECT_TRUE(
        capture.contains(zul::log::Level::Warn, "Failed to read entry during file walk: " + walker_text));
}

TEST_F(WalkTest, MissingRootGivesOneRecordForTheRoot) {
    auto collected = collect_folder_files(platform, dir / "nope", FailureOperation::Unlock);
    EXPECT_TRUE(collected.files.empty());
    ASSERT_EQ(collected.failures.size(), 1u);
    EXPECT_EQ(collected.failures[0].path, (dir / "nope").string());
    EXPECT_EQ(collected.failures[0].reason, "File walk failed: IO error for operation on " +
                                                (dir / "nope").string() +
                                                ": No such file or directory (os error 2)");
    EXPECT_EQ(collected.failures[0].operation, FailureOperation::Unlock);
}

TEST_F(WalkTest, WalkTreeReportsPreOrderWithDepthsAndHonoursControl) {
    dir.write_file("root/a/x.txt", "x");
    dir.write_file("root/a/skip/hidden.txt", "h");
    dir.write_file("root/b/y.txt", "y");
    fs::create_directory_symlink(dir / "root/a", root() / "link");

    std::vector<std::pair<std::string, std::size_t>> seen;
    std::vector<EntryType> types;
    walk_tree(platform, root(), [&](const WalkEntry& e) {
        seen.emplace_back(e.path.lexically_relative(dir.path()).string(), e.depth);
        types.push_back(e.type);
        return e.path.filename() == "skip" ? WalkControl::SkipChildren : WalkControl::Continue;
    });

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], (std::pair<std::string, std::size_t>{"root", 0}));
    auto index_of = [&](const std::string& rel) {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].first == rel)
                return static_cast<int>(i);
        }
        return -1;
    };
    // Each directory comes before its contents, links are reported but not entered, skipped dirs stay shut.
    EXPECT_LT(index_of("root/a"), index_of("root/a/x.txt"));
    EXPECT_LT(index_of("root/b"), index_of("root/b/y.txt"));
    EXPECT_GE(index_of("root/a/skip"), 0);
    EXPECT_EQ(index_of("root/a/skip/hidden.txt"), -1);
    ASSERT_GE(index_of("root/link"), 0);
    EXPECT_EQ(types[index_of("root/link")], EntryType::Symlink);
    EXPECT_EQ(index_of("root/link/x.txt"), -1);
    EXPECT_EQ(seen[index_of("root/a/x.txt")].second, 2u);
    EXPECT_EQ(seen.size(), 7u);

    int visited = 0;
    walk_tree(platform, root(),
              [&](const WalkEntry&) { return ++visited == 2 ? WalkControl::Stop : WalkControl::Continue; });
    EXPECT_EQ(visited, 2);
}

TEST_F(WalkTest, AListingThatFailsOnceIsAskedAgain) {
    dir.write_file("root/bad/inner.txt", "i");
    platform.fail(FsOp::List, 1, EIO, 1, std::string("/bad"));
    auto collected = collect_folder_files(platform, root(), FailureOperation::Lock);
    EXPECT_EQ(paths_of(collected.files), (std::vector<fs::path>{root() / "bad/inner.txt"}));
    EXPECT_TRUE(collected.failures.empty());
}

TEST_F(WalkTest, WalkErrorCallbackCanStopTheWalk) {
    dir.write_file("root/a/x.txt", "x");
    platform.fail(FsOp::List, 1, EIO, 2);
    int entries = 0;
    std::vector<std::string> errors;
    walk_tree(
        platform, root(),
        [&](const WalkEntry&) {
            ++entries;
            return WalkControl::Continue;
        },
        [&](const WalkError& e) {
            errors.push_back(e.to_string());
            return WalkControl::Stop;
        });
    EXPECT_EQ(entries, 1);  // the root only: its listing failed
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "IO error for operation on " + root().string() + ": Input/output error (os error 5)");
}

}  // namespace
