// The whole reads and writes of the platform layer, against a platform that hands out short counts and
// interruptions the way signals and some file systems do.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/linux/linux_platform.hpp"
#include "platform/platform.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

using platform::IoKind;
using platform::OpenMode;

// Answers at most `chunk` bytes per read or write, and on request interrupts every `interrupt_every`th call.
class ShortCountPlatform : public FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::size_t chunk = 3;
    int interrupt_every = 0;
    bool write_nothing = false;
    std::vector<std::uint64_t> write_offsets;

    IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) override {
        if (interrupted())
            return std::unexpected(platform::IoError::from_errno(EINTR));
        return FaultPlatform::read_at(fd, buf.first(std::min(buf.size(), chunk)), offset);
    }
    IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) override {
        if (interrupted())
            return std::unexpected(platform::IoError::from_errno(EINTR));
        if (write_nothing)
            return 0;
        write_offsets.push_back(offset);
        return FaultPlatform::write_at(fd, buf.first(std::min(buf.size(), chunk)), offset);
    }

  private:
    int m_calls = 0;
    bool interrupted() { return interrupt_every > 0 && ++m_calls % interrupt_every == 0; }
};

class FdIoTest : public ::testing::Test {
  protected:
    platform::LinuxPlatform m_real;
    ShortCountPlatform m_platform{m_real};
    TempDir m_tmp;

    platform::UniqueFd open(const std::string& name, bool write) {
        OpenMode mode;
        mode.read = true;
        mode.write = write;
        mode.create = write;
        auto fd = platform::open_no_follow(m_platform, m_tmp / name, mode);
        EXPECT_TRUE(fd) << fd.error().to_string();
        return fd ? std::move(*fd) : platform::UniqueFd{};
    }
};

TEST_F(FdIoTest, ReadsCarryOnThroughShortCountsAndInterruptions) {
    const std::string text = "0123456789abcdefghij";
    m_tmp.write_file("f", text);
    m_platform.interrupt_every = 2;
    auto fd = open("f", false);

    std::string part(8, '\0');
    auto got = platform::read_exact(m_platform, fd.get(), std::as_writable_bytes(std::span(part)), 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 8u);
    EXPECT_EQ(part, "56789abc");

    // Past the end: what is there, and the count says where the file ended.
    std::string tail(10, '\0');
    got = platform::read_exact(m_platform, fd.get(), std::as_writable_bytes(std::span(tail)), 15);
    ASSERT_TRUE(got);
    EXPECT_EQ(tail.substr(0, *got), "fghij");

    auto all = platform::read_to_end(m_platform, fd.get(), 1);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, text);
    // A limit stops the read there, however much more the file holds.
    auto capped = platform::read_to_end(m_platform, fd.get(), 4, 7);
    ASSERT_TRUE(capped);
    EXPECT_EQ(*capped, "0123456");
    // A limit of nothing reads nothing.
    auto none = platform::read_to_end(m_platform, fd.get(), 0, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST_F(FdIoTest, WritesCarryOnAtTheRightOffsetOrAtTheEnd) {
    m_platform.interrupt_every = 3;
    auto fd = open("f", true);
    ASSERT_TRUE(platform::write_all(m_platform, fd.get(), std::string_view("hello world"), 4));
    EXPECT_EQ(m_platform.write_offsets, (std::vector<std::uint64_t>{4, 7, 10, 13}));
    ASSERT_TRUE(platform::write_all(m_platform, fd.get(), std::string_view("hello"), 0));
    m_platform.write_offsets.clear();
    ASSERT_TRUE(platform::write_all(m_platform, fd.get(), std::string_view("!!!!"), platform::APPEND_OFFSET));
    EXPECT_EQ(m_platform.write_offsets, (std::vector<std::uint64_t>(2, platform::APPEND_OFFSET)));
    // "hello world" from 4, "hello" over its first byte from 0, then "!!!!" at the end.
    EXPECT_EQ(m_tmp.read_file("f"), "helloello world!!!!");
}

TEST_F(FdIoTest, AWriteThatTakesNothingOrKeepsBeingInterruptedGivesUp) {
    auto fd = open("f", true);
    m_platform.write_nothing = true;
    auto zero = platform::write_all(m_platform, fd.get(), std::string_view("abc"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, IoKind::WriteZero);
    EXPECT_EQ(zero.error().to_string(), "failed to write whole buffer");

    m_platform.write_nothing = false;
    m_platform.interrupt_every = 1;
    auto interrupted = platform::write_all(m_platform, fd.get(), std::string_view("abc"), 0, 5);
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().kind, IoKind::Interrupted);
    EXPECT_TRUE(m_platform.write_offsets.empty());
    // Without a limit an interruption is only ever a reason to try again.
    m_platform.interrupt_every = 2;
    EXPECT_TRUE(platform::write_all(m_platform, fd.get(), std::string_view("abc")));
}

TEST_F(FdIoTest, OpeningNeverFollowsALinkAndADirectoryIsFlushedThroughThePlatform) {
    m_tmp.write_file("target", "x");
    std::filesystem::create_symlink(m_tmp / "target", m_tmp / "link");
    OpenMode mode;
    mode.no_follow = false;  // asked for, and still not followed
    auto fd = platform::open_no_follow(m_platform, m_tmp / "link", mode);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, ELOOP);

    ASSERT_TRUE(platform::sync_directory(m_platform, m_tmp.path()));
    EXPECT_EQ(m_platform.call_count(FsOp::Sync), 1);
    m_platform.fail(FsOp::Sync, 1, EIO);
    auto failed = platform::sync_directory(m_platform, m_tmp.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EIO);
}

TEST_F(FdIoTest, TheClockStandsStillOnceSetAndMovesOnlyWhenTold) {
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1'800'000'000)};
    m_platform.set_now(at);
    EXPECT_EQ(m_platform.now(), at);
    m_platform.advance_clock(std::chrono::minutes(15));
    EXPECT_EQ(m_platform.now(), at + std::chrono::minutes(15));
    m_platform.reset();
    EXPECT_EQ(m_platform.now(), at + std::chrono::minutes(15));
}

}  // namespace
}  // namespace zul::testing
