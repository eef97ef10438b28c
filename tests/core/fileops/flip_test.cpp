#include "core/fileops/flip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

using zul::core::fileops::FLIP_CHUNK_SIZE;
using zul::core::fileops::flip_header;
using zul::core::fileops::FULL_FILE_CONCEAL;
using zul::core::fileops::invert_bytes;
using zul::platform::FsOp;
using zul::platform::IoKind;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

// A platform whose reads return at most `max_read` bytes per call, as a slow or network file system may.
class ShortReadPlatform : public FaultPlatform {
  public:
    ShortReadPlatform(zul::platform::Platform& inner, std::size_t max_read)
        : FaultPlatform(inner), m_max_read(max_read) {}
    zul::platform::IoResult<std::size_t> read_at(int fd, std::span<std::byte> buf,
                                                 std::uint64_t offset) override {
        return FaultPlatform::read_at(fd, buf.first(std::min(buf.size(), m_max_read)), offset);
    }

  private:
    std::size_t m_max_read;
};

// A platform whose writes accept nothing.
class ZeroWritePlatform : public FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    zul::platform::IoResult<std::size_t> write_at(int, std::span<const std::byte>, std::uint64_t) override {
        return 0;
    }
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

std::string inverted_prefix(std::string bytes, std::size_t count) {
    for (std::size_t i = 0; i < std::min(count, bytes.size()); ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
}

class FlipTest : public ::testing::Test {
  protected:
    TempDir dir;
    FaultPlatform platform{zul::platform::linux_platform()};
};

TEST_F(FlipTest, ZeroLengthNeverOpensTheFile) {
    EXPECT_TRUE(flip_header(platform, dir / "missing.bin", 0));
    const auto file = dir.write_file("a.bin", "abc");
    EXPECT_TRUE(flip_header(platform, file, 0));
    EXPECT_EQ(dir.read_file(file), "abc");
    EXPECT_EQ(platform.call_count(FsOp::Open), 0);
}

struct FlipCase {
    const char* name;
    std::size_t size;
    std::int64_t n;
    std::size_t inverted;  // bytes expected inverted
    int writes;            // write calls expected
};

class FlipSizes : public FlipTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(FlipSizes, InvertsThePrefixKeepsTheLengthAndIsItsOwnInverse) {
    const FlipCase& c = GetParam();
    const std::string original = pattern(c.size);
    const auto file = dir.write_file("f.bin", original);

    ASSERT_TRUE(flip_header(platform, file, c.n));
    EXPECT_EQ(platform.call_count(FsOp::Write), c.writes);
    const std::string once = dir.read_file(file);
    ASSERT_EQ(once.size(), c.size);
    EXPECT_TRUE(once == inverted_prefix(original, c.inverted));

    ASSERT_TRUE(flip_header(platform, file, c.n));
    EXPECT_TRUE(dir.read_file(file) == original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlipSizes,
    ::testing::Values(
        FlipCase{"ShortFileWholeHeader", 10, 4096, 10, 1}, FlipCase{"EmptyHeader", 0, 4096, 0, 0},
        FlipCase{"EmptyWhole", 0, FULL_FILE_CONCEAL, 0, 0}, FlipCase{"PrefixOnly", 100, 8, 8, 1},
        FlipCase{"ExactlyOneChunk", FLIP_CHUNK_SIZE, FULL_FILE_CONCEAL, FLIP_CHUNK_SIZE, 1},
        FlipCase{"OneByteOverAChunk", FLIP_CHUNK_SIZE + 1, FULL_FILE_CONCEAL, FLIP_CHUNK_SIZE + 1, 2},
        FlipCase{"HeaderLargerThanAChunk", FLIP_CHUNK_SIZE + 10, FLIP_CHUNK_SIZE + 5, FLIP_CHUNK_SIZE + 5, 2},
        FlipCase{"OtherNegativeMeansWhole", 300, -7, 300, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A huge stored level must not turn into a huge allocation: the flip works up to the file's size.
TEST_F(FlipTest, HugeLengthOnSmallFileInvertsEverything) {
    const std::string original = pattern(50);
    const auto file = dir.write_file("f.bin", original);
    ASSERT_TRUE(flip_header(platform, file, std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(dir.read_file(file) == inverted_prefix(original, 50));
}

// A read that returns less than asked must not leave the header half inverted.
TEST_F(FlipTest, ShortReadsStillInvertTheWholeRange) {
    ShortReadPlatform short_reads(zul::platform::linux_platform(), 3);
    const std::string original = pattern(1000);

    const auto header = dir.write_file("h.bin", original);
    ASSERT_TRUE(flip_header(short_reads, header, 4096));
    EXPECT_TRUE(dir.read_file(header) == inverted_prefix(original, 1000));

    const auto whole = dir.write_file("w.bin", original);
    ASSERT_TRUE(flip_header(short_reads, whole, FULL_FILE_CONCEAL));
    EXPECT_TRUE(dir.read_file(whole) == inverted_prefix(original, 1000));
}

TEST_F(FlipTest, InterruptedReadsAndWritesAreRepeated) {
    const std::string original = pattern(64);
    const auto file = dir.write_file("f.bin", original);
    platform.fail(FsOp::Read, 1, EINTR, 2);
    platform.fail(FsOp::Write, 1, EINTR, 1);
    ASSERT_TRUE(flip_header(platform, file, 16));
    EXPECT_TRUE(dir.read_file(file) == inverted_prefix(original, 16));
}

TEST_F(FlipTest, ErrorsAreReturned) {
    const std::string original = pattern(64);
    const auto file = dir.write_file("f.bin", original);

    auto missing = flip_header(platform, dir / "missing.bin", 4096);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);

    platform.fail(FsOp::Read, 1, EIO);
    auto read = flip_header(platform, file, FULL_FILE_CONCEAL);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, EIO);
    EXPECT_TRUE(dir.read_file(file) == original);

    platform.fail(FsOp::Write, 1, ENOSPC);
    auto write = flip_header(platform, file, 4096);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, ENOSPC);

    ZeroWritePlatform zero(zul::platform::linux_platform());
    auto stalled = flip_header(zero, file, 4096);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, IoKind::WriteZero);
}

// The flip is the program's, not the user's: a file keeps its access and modification times to the
// nanosecond, also when a write fails part-way, and a time that cannot be set back fails no flip.
TEST_F(FlipTest, TheFileKeepsItsTimes) {
    struct Case {
        const char* name;
        std::size_t size;
        std::int64_t n;
        std::optional<FsOp> failing;  // made to fail once
        bool flips;
    };
    const Case cases[] = {
        {"a header", 10000, 4096, {}, true},
        {"a file shorter than the header", 10, 4096, {}, true},
        {"a whole file over two chunks", FLIP_CHUNK_SIZE + 1, FULL_FILE_CONCEAL, {}, true},
        {"a large header", 70 * 1024, 65536, {}, true},
        {"a write that fails after the first chunk", FLIP_CHUNK_SIZE + 1, FULL_FILE_CONCEAL, FsOp::Write,
         false},
        {"times that cannot be set", 100, 8, FsOp::SetTimes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.reset();
        const std::string original = pattern(c.size);
        const auto file = dir.write_file("timed.bin", original);
        const struct timespec times[2] = {{1'000'000'000, 111'111'111}, {1'100'000'000, 987'654'321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        if (c.failing)
            platform.fail(*c.failing, c.failing == FsOp::Write ? 2 : 1, EIO);

        EXPECT_EQ(static_cast<bool>(flip_header(platform, file, c.n)), c.flips);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (c.failing == FsOp::SetTimes) {
            EXPECT_NE(st.st_mtim.tv_sec, times[1].tv_sec);  // the platform's answer was an error
        } else {
            EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
            EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
            EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
        }
        if (c.flips) {
            EXPECT_TRUE(dir.read_file(file) != original);
        }
    }
}

TEST_F(FlipTest, DoesNotFlipThroughALink) {
    const std::string original = pattern(32);
    const auto target = dir.write_file("target.bin", original);
    std::filesystem::create_symlink(target, dir / "link.bin");
    EXPECT_FALSE(flip_header(platform, dir / "link.bin", 4096));
    EXPECT_TRUE(dir.read_file(target) == original);
}

// The inversion works several bytes at a time: lengths around its step, out of place and in place, each
// byte inverted once and nothing written past the end.
TEST(InvertBytes, EveryLengthAroundItsStepInvertsEachByteOnce) {
    for (const std::size_t size : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 4103u}) {
        std::string from(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            from[i] = static_cast<char>(i * 37 + 11);
        std::string expected = from;
        for (auto& c : expected)
            c = static_cast<char>(~static_cast<unsigned char>(c));
        std::string to(size + 1, 'z');
        invert_bytes(from.data(), to.data(), size);
        EXPECT_EQ(to.substr(0, size), expected) << size;
        EXPECT_EQ(to[size], 'z') << size;
        invert_bytes(from.data(), from.data(), size);
        EXPECT_EQ(from, expected) << size;
    }
}

}  // namespace
