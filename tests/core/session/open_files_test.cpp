/*
 * Tests the search for other programs that hold files of a folder open, with a real child process
 * and with made-up answers. The search samples files of the folder, asks the platform who holds
 * them and turns the answer into one entry per program name. HolderPlatform supplies the answer
 * and counts the questions, while spawn_holder starts a process that the test must kill and reap
 * itself.
 */
#include "core/session/open_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zul::core::session::find_open_file_holders;
using zul::core::session::OPEN_FILE_SAMPLE_LIMIT;
using zul::core::session::OpenFileHolder;
using zul::core::session::sample_folder_files;
using zul::platform::FileHolder;
using zul::platform::Path;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

// Answers the holder question from a function of the sampled files and records whether it was asked.
class HolderPlatform : public FaultPlatform {
  public:
    HolderPlatform() : FaultPlatform(zul::platform::linux_platform()) {}
    std::function<zul::platform::IoResult<std::vector<FileHolder>>(const std::vector<Path>&)> answer =
        [](const auto&) { return std::vector<FileHolder>{}; };
    // Tells an empty result after a question from one reached without asking.
    std::atomic<int> asked{0};
    zul::platform::IoResult<std::vector<FileHolder>> open_file_holders(
        const std::vector<Path>& files) override {
        ++asked;
        return answer(files);
    }
};

class OpenFilesTest : public ::testing::Test {
  protected:
    TempDir dir;
    HolderPlatform platform;
    fs::path folder() const { return dir / "folder"; }
};

// A child process that holds `file` open under the name `name` until it is killed.
pid_t spawn_holder(const fs::path& file, const char* name) {
    // The pipe makes the caller wait until the child has tried to open the file, so a search right
    // after the return cannot run too early.
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_NAME, name);
        const int fd = ::open(file.c_str(), O_RDONLY);
        const char byte = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        // The child must not return into the test runner, and pausing keeps its descriptor open
        // until the kill.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // With the parent's write end closed, a child that dies early gives a read of 0 instead of a
    // hang; '0' means the open failed.
    const bool ok = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
    if (!ok && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

TEST_F(OpenFilesTest, FindsAnotherProgramButNotThisOne) {
    const auto held = dir.write_file("folder/sub/held.txt", "h");
    const auto mine = dir.write_file("folder/mine.txt", "m");
    const int own_fd = ::open(mine.c_str(), O_RDONLY);
    ASSERT_GE(own_fd, 0);
    const pid_t child = spawn_holder(held, "zul-holder");
    ASSERT_GT(child, 0);

    const auto holders = find_open_file_holders(zul::platform::linux_platform(), folder()).value();

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(own_fd);
    // The entry names the folder that was asked about, not the held file, and own_fd has added no
    // entry for this process.
    EXPECT_EQ(holders, (std::vector<OpenFileHolder>{{folder().string(), "zul-holder"}}));
    EXPECT_TRUE(find_open_file_holders(zul::platform::linux_platform(), folder())->empty());
}

TEST_F(OpenFilesTest, NothingToSampleAsksNobody) {
    dir.make_dir("folder/a/b");
    // Following this link would sample a file outside the folder; the next one leads to the
    // folder's own parent, so following it would go round in a loop.
    fs::create_symlink(dir.write_file("outside.txt", "o"), folder() / "link.txt");
    fs::create_directory_symlink(dir.path(), folder() / "a/loop");
    EXPECT_TRUE(find_open_file_holders(platform, folder())->empty());
    EXPECT_TRUE(find_open_file_holders(platform, dir / "missing")->empty());
    EXPECT_EQ(platform.asked, 0);
}

// The tree has 150 + 100 + 1 = 251 files on three levels, and the sample reaches its limit before
// deep.txt, the one file on the third.
TEST_F(OpenFilesTest, SampleIsBreadthFirstAndBounded) {
    for (int i = 0; i < 150; ++i)
        dir.write_file("folder/top" + std::to_string(i), "x");
    for (int i = 0; i < 100; ++i)
        dir.write_file("folder/mid/f" + std::to_string(i), "x");
    const auto deep = dir.write_file("folder/mid/deeper/deep.txt", "d");

    const auto sample = sample_folder_files(platform, folder());
    ASSERT_EQ(sample.size(), OPEN_FILE_SAMPLE_LIMIT);
    // Every file of the top level comes before any file below it.
    const auto first_mid = std::find_if(
        sample.begin(), sample.end(), [&](const fs::path& p) { return p.parent_path() == folder() / "mid"; });
    ASSERT_NE(first_mid, sample.end());
    EXPECT_EQ(first_mid - sample.begin(), 150);
    EXPECT_EQ(std::find(sample.begin(), sample.end(), deep), sample.end());

    // A program holding only a file outside the sample is not reported.
    platform.answer = [&](const std::vector<Path>& files) {
        std::vector<FileHolder> out;
        if (std::find(files.begin(), files.end(), deep) != files.end())
            out.push_back({4242, "deep-reader"});
        return out;
    };
    EXPECT_TRUE(find_open_file_holders(platform, folder())->empty());
    // One question was asked, so the empty result comes from the sample and not from a skipped
    // search.
    EXPECT_EQ(platform.asked, 1);
}

TEST_F(OpenFilesTest, OneEntryPerNameSortedBytewiseWithoutThisProcess) {
    dir.write_file("folder/a.txt", "a");
    const int self = ::getpid();
    platform.answer = [&](const std::vector<Path>&) -> zul::platform::IoResult<std::vector<FileHolder>> {
        // Seven holders become four names: this process is dropped by its pid, and the second zeta
        // and alpha are merged.
        return std::vector<FileHolder>{{11, "zeta"}, {12, "alpha"},   {13, "zeta"}, {self, "myself"},
                                       {14, "Beta"}, {15, "bad\xff"}, {16, "alpha"}};
    };
    const auto holders = find_open_file_holders(platform, folder()).value();
    std::vector<std::string> names;
    for (const auto& h : holders) {
        names.push_back(h.process);
        EXPECT_EQ(h.path, folder().string());
    }
    // Bytewise order puts 'B' (0x42) before 'a' (0x61), and the invalid byte 0xff has become
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "bad\xEF\xBF\xBD", "zeta"}));
    EXPECT_EQ(zul::core::session::to_json(holders.front()).dump(),
              R"({"path":")" + folder().string() + R"(","process":"Beta"})");
}

// An error must not look like an empty list, which would mean that nobody holds a file.
TEST_F(OpenFilesTest, AProcessTableThatCannotBeReadIsAnsweredAsTheFailure) {
    dir.write_file("folder/a.txt", "a");
    platform.answer = [](const std::vector<Path>&) -> zul::platform::IoResult<std::vector<FileHolder>> {
        return std::unexpected(zul::platform::IoError::from_errno(EACCES));
    };
    const auto holders = find_open_file_holders(platform, folder());
    ASSERT_FALSE(holders.has_value());
    EXPECT_EQ(holders.error().to_string(), "Permission denied (os error 13)");
}

}  // namespace
