#include "core/fileops/rename_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zul::core::fileops::rename_with_retry;
using zul::platform::FsOp;
using zul::platform::IoKind;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

class RenameRetryTest : public ::testing::Test {
  protected:
    TempDir dir;
    FaultPlatform platform{zul::platform::linux_platform()};
};

TEST_F(RenameRetryTest, TransientFailuresAreRetriedWithTheFixedPauses) {
    const auto from = dir.write_file("a.txt", "A");
    const auto to = dir / "b.txt";
    platform.fail(FsOp::Rename, 1, EBUSY, 3);
    zul::log::Capture capture;

    ASSERT_TRUE(rename_with_retry(platform, from, to));

    EXPECT_EQ(platform.call_count(FsOp::Rename), 4);
    EXPECT_EQ(platform.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 150ms, 500ms}));
    EXPECT_TRUE(
        capture.contains(zul::log::Level::Debug,
                         "[RETRY] rename recovered on attempt 4/4 after 500ms in " + dir.path().string()));
    EXPECT_EQ(dir.read_file(to), "A");
    EXPECT_FALSE(dir.exists("a.txt"));
}

TEST_F(RenameRetryTest, RecoveryOnTheSecondAttemptSleepsOnce) {
    const auto from = dir.write_file("a.txt", "A");
    platform.fail(FsOp::Rename, 1, ETXTBSY, 1);
    zul::log::Capture capture;
    ASSERT_TRUE(rename_with_retry(platform, from, dir / "b.txt"));
    EXPECT_EQ(platform.sleeps(), (std::vector<std::chrono::milliseconds>{50ms}));
    EXPECT_TRUE(capture.contains("attempt 2/4 after 50ms"));
}

struct ErrnoCase {
    const char* name;
    int errno_value;
    int attempts;  // when the error persists
};

class RenameRetryErrnos : public RenameRetryTest, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(RenameRetryErrnos, PersistentErrorIsTriedAsOftenAsItIsTransient) {
    const ErrnoCase& c = GetParam();
    const auto from = dir.write_file("a.txt", "A");
    platform.fail(FsOp::Rename, 1, c.errno_value, 10);

    auto result = rename_with_retry(platform, from, dir / "b.txt");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.errno_value);
    EXPECT_EQ(platform.call_count(FsOp::Rename), c.attempts);
    EXPECT_EQ(platform.sleeps().size(), static_cast<std::size_t>(c.attempts - 1));
    EXPECT_EQ(dir.read_file("a.txt"), "A");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameRetryErrnos,
    ::testing::Values(ErrnoCase{"NotFound", ENOENT, 4}, ErrnoCase{"TimedOut", ETIMEDOUT, 4},
                      ErrnoCase{"Interrupted", EINTR, 4}, ErrnoCase{"Busy", EBUSY, 4},
                      ErrnoCase{"TextBusy", ETXTBSY, 4}, ErrnoCase{"Again", EAGAIN, 4},
                      ErrnoCase{"AccessDenied", EACCES, 1}, ErrnoCase{"NotPermitted", EPERM, 1},
                      ErrnoCase{"CrossDevice", EXDEV, 1}, ErrnoCase{"Exists", EEXIST, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenameRetryTest, ASourceTheCallerKnowsIsThereIsNotWaitedForWhenMissing) {
    // A repair renames what it has just seen: "not found" then means its own earlier rename made the path
    // stale, and waiting would only hold the operation lock.  Other transient errors are still retried.
    const struct {
        int errno_value;
        int attempts;
    } cases[] = {{ENOENT, 1}, {EBUSY, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errno_value);
        platform.reset();
        const auto from = dir.write_file("a.txt", "A");
        platform.fail(FsOp::Rename, 1, c.errno_value, 10);
        auto result =
            rename_with_retry(platform, from, dir / "b.txt", zul::core::fileops::MissingSource::Fail);
        ASSERT_FALSE(result);
        EXPECT_EQ(platform.call_count(FsOp::Rename), c.attempts);
        EXPECT_EQ(platform.sleeps().size(), static_cast<std::size_t>(c.attempts - 1));
    }
}

TEST_F(RenameRetryTest, FourTransientFailuresReturnTheFirstError) {
    const auto from = dir.write_file("a.txt", "A");
    platform.fail(FsOp::Rename, 1, EBUSY, 1);
    platform.fail(FsOp::Rename, 2, ETIMEDOUT, 3);

    auto result = rename_with_retry(platform, from, dir / "b.txt");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EBUSY);
    EXPECT_EQ(platform.call_count(FsOp::Rename), 4);
}

TEST_F(RenameRetryTest, PermanentErrorAfterATransientOneIsReturnedAsIs) {
    const auto from = dir.write_file("a.txt", "A");
    platform.fail(FsOp::Rename, 1, EAGAIN, 1);
    platform.fail(FsOp::Rename, 2, EACCES, 1);
    auto result = rename_with_retry(platform, from, dir / "b.txt");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EACCES);
    EXPECT_EQ(platform.call_count(FsOp::Rename), 2);
}

TEST_F(RenameRetryTest, ATakenDestinationIsNeverReplaced) {
    const auto from = dir.write_file("a.txt", "A");
    const auto to = dir.write_file("b.txt", "B");
    auto file = rename_with_retry(platform, from, to);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(platform.call_count(FsOp::Rename), 1);
    EXPECT_EQ(dir.read_file("a.txt"), "A");
    EXPECT_EQ(dir.read_file("b.txt"), "B");

    dir.write_file("d1/inside.txt", "1");
    dir.write_file("d2/inside.txt", "2");
    auto folder = rename_with_retry(platform, dir / "d1", dir / "d2");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(dir.read_file("d1/inside.txt"), "1");
    EXPECT_EQ(dir.read_file("d2/inside.txt"), "2");
}

}  // namespace
