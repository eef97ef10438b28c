#include "tools/fault_platform.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

using platform::IoKind;
using platform::OpenMode;
namespace fs = std::filesystem;

class FaultPlatformTest : public ::testing::Test {
  protected:
    platform::LinuxPlatform m_real;
    FaultPlatform m_platform{m_real};
    TempDir m_tmp;
};

TEST_F(FaultPlatformTest, TheNthMatchingCallFailsForTheGivenNumberOfTimes) {
    for (int i = 0; i < 6; ++i)
        m_tmp.write_file("f" + std::to_string(i), "x");
    m_platform.fail(FsOp::Rename, 2, EBUSY, 2);
    std::vector<bool> ok;
    for (int i = 0; i < 5; ++i) {
        auto from = m_tmp / ("f" + std::to_string(i));
        ok.push_back(m_platform.rename_noreplace(from, m_tmp / ("g" + std::to_string(i))).has_value());
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true, true}));
    // A failed call did nothing, and the error is the system's own for that errno.
    EXPECT_TRUE(m_tmp.exists("f1"));
    EXPECT_FALSE(m_tmp.exists("g1"));
    m_platform.fail(FsOp::Rename, 1, EBUSY);
    auto result = m_platform.rename_noreplace(m_tmp / "f5", m_tmp / "g5");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Device or resource busy (os error 16)");
}

TEST_F(FaultPlatformTest, APathSubstringLimitsWhichCallsCountAndFail) {
    m_tmp.write_file("keep/a", "x");
    m_tmp.write_file("target/b", "x");
    m_tmp.write_file("target/c", "x");
    m_platform.fail(FsOp::Open, 2, EACCES, 1, "target");
    for (const char* name : {"keep/a", "target/b"}) {
        auto fd = m_platform.open_file(m_tmp / name, OpenMode{});
        ASSERT_TRUE(fd) << name;
        m_platform.close_file(*fd);
    }
    auto refused = m_platform.open_file(m_tmp / "target/c", OpenMode{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::PermissionDenied);
}

TEST_F(FaultPlatformTest, DescriptorCallsMatchByTheOpenedPathAndAreRecorded) {
    m_tmp.write_file("data/file", "abc");
    auto fd = m_platform.open_file(m_tmp / "data/file", OpenMode{.write = true});
    ASSERT_TRUE(fd);
    platform::UniqueFd owner(m_platform, *fd);
    m_platform.fail(FsOp::Read, 1, EIO, 1, "data/file");
    char buf[4];
    auto read = m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, EIO);
    EXPECT_EQ(m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 0).value(), 3u);

    auto calls = m_platform.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, FsOp::Open);
    EXPECT_EQ(calls[1].op, FsOp::Read);
    EXPECT_TRUE(calls[1].failed);
    EXPECT_EQ(calls[2].path, (m_tmp / "data/file").string());
    EXPECT_FALSE(calls[2].failed);
    EXPECT_EQ(m_platform.call_count(FsOp::Read), 2);
}

TEST_F(FaultPlatformTest, OnlyChangingCallsCountAsMutations) {
    fs::path file = m_tmp.write_file("f", "x");
    auto reader = m_platform.open_file(file, OpenMode{});  // not a mutation
    m_platform.close_file(*reader);
    (void)m_platform.list_dir(m_tmp.path());
    (void)m_platform.status(file);
    EXPECT_EQ(m_platform.mutation_count(), 0);

    auto writer = m_platform.open_file(m_tmp / "new", OpenMode{.write = true, .create = true});  // 1
    ASSERT_TRUE(writer);
    (void)m_platform.write_at(*writer, std::as_bytes(std::span("x", 1)), 0);  // 2
    (void)m_platform.sync_file(*writer);                                      // not counted
    (void)m_platform.truncate_file(*writer, 0);                               // 3
    m_platform.close_file(*writer);
    (void)m_platform.set_attributes(file, 2);                     // 4
    (void)m_platform.create_directories(m_tmp / "d", 0700);       // 5
    (void)m_platform.rename_noreplace(m_tmp / "d", m_tmp / "e");  // 6
    (void)m_platform.remove_dir(m_tmp / "e");                     // 7
    (void)m_platform.remove_file(m_tmp / "new");                  // 8
    EXPECT_EQ(m_platform.mutation_count(), 8);
}

TEST_F(FaultPlatformTest, CrashAtMutationEndsAForkedChildBeforeTheCall) {
    m_tmp.write_file("a", "x");
    m_tmp.write_file("b", "x");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaultPlatform platform(m_real);
        platform.crash_at_mutation(2);
        (void)platform.rename_noreplace(m_tmp / "a", m_tmp / "a2");
        (void)platform.rename_noreplace(m_tmp / "b", m_tmp / "b2");  // never happens
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CRASH_EXIT_CODE);
    EXPECT_TRUE(m_tmp.exists("a2"));
    EXPECT_TRUE(m_tmp.exists("b"));
    EXPECT_FALSE(m_tmp.exists("b2"));
}

TEST_F(FaultPlatformTest, SleepsAreRecordedNotSlept) {
    auto start = std::chrono::steady_clock::now();
    m_platform.sleep_for(std::chrono::milliseconds(50));
    m_platform.sleep_for(std::chrono::milliseconds(150));
    m_platform.sleep_for(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m_platform.sleeps(), (std::vector<std::chrono::milliseconds>{
                                       std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                                       std::chrono::milliseconds(60000)}));
    m_platform.reset();
    EXPECT_TRUE(m_platform.sleeps().empty());
}

TEST_F(FaultPlatformTest, CountsStayExactUnderManyThreads) {
    constexpr int THREADS = 8;
    constexpr int CALLS = 250;
    m_platform.fail(FsOp::Stat, 100, ENOENT, 10);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                if (!m_platform.symlink_status(m_tmp.path()))
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 10);
    EXPECT_EQ(m_platform.call_count(FsOp::Stat), THREADS * CALLS);
}

}  // namespace
}  // namespace zul::testing
