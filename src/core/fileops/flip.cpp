#include "core/fileops/flip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "platform/try.hpp"

namespace zul::core::fileops {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::IoStatus;

void invert_bytes(const void* from, void* to, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(from);
    auto* out = static_cast<unsigned char*>(to);
    constexpr std::size_t WORDS = 4;
    constexpr std::size_t STEP = WORDS * sizeof(std::uint64_t);
    std::size_t at = 0;
    // Each step reads its bytes whole before writing them, so an inversion in place is safe.
    for (; at + STEP <= size; at += STEP) {
        std::uint64_t words[WORDS];
        std::memcpy(words, in + at, STEP);
        for (auto& w : words)
            w = ~w;
        std::memcpy(out + at, words, STEP);
    }
    for (; at < size; ++at)
        out[at] = static_cast<unsigned char>(~in[at]);
}

namespace {

void invert(std::span<std::byte> bytes) {
    invert_bytes(bytes.data(), bytes.data(), bytes.size());
}

// Inverts the bytes [0, limit) chunk by chunk, stopping early at the end of the file; `before_write`
// (when set) sees the first chunk as read and may refuse the flip before anything is written.
IoStatus flip_range(platform::Platform& platform, int fd, std::uint64_t limit, std::vector<std::byte>& buffer,
                    const std::function<IoStatus(std::span<const std::byte>)>& before_write) {
    std::uint64_t offset = 0;
    while (offset < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(limit - offset, buffer.size()));
        const std::size_t got =
            ZUL_TRY(platform::read_exact(platform, fd, std::span(buffer.data(), want), offset));
        if (offset == 0 && before_write)
            ZUL_TRY(before_write(std::span<const std::byte>(buffer.data(), got)));
        if (got == 0)
            break;
        std::span<std::byte> chunk(buffer.data(), got);
        invert(chunk);
        ZUL_TRY(platform::write_all(platform, fd, chunk, offset));
        offset += got;
        if (got < want)
            break;
    }
    return {};
}

IoStatus flip_open_file(platform::Platform& platform, int fd, std::uint64_t size, std::int64_t n,
                        const std::function<IoStatus(std::span<const std::byte>)>& before_write) {
    if (n < 0) {
        std::vector<std::byte> buffer(
            static_cast<std::size_t>(std::min<std::uint64_t>(size, FLIP_CHUNK_SIZE)));
        return flip_range(platform, fd, std::numeric_limits<std::uint64_t>::max(), buffer, before_write);
    }
    // A stored level may be far larger than the file: the buffer is sized by what is really there, so
    // that a huge level costs no more memory than one chunk.
    const std::uint64_t limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size);
    if (limit == 0)
        return {};
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(limit, FLIP_CHUNK_SIZE)));
    return flip_range(platform, fd, limit, buffer, before_write);
}

}  // namespace

IoStatus flip_header(platform::Platform& platform, const std::filesystem::path& path, std::int64_t n) {
    return flip_header(platform, path, n, FlipCheck());
}

IoStatus flip_header(platform::Platform& platform, const std::filesystem::path& path, std::int64_t n,
                     const FlipCheck& check) {
    if (n == 0)
        return {};

    platform::OpenMode mode;
    mode.read = true;
    mode.write = true;
    // Never through a link, and never hang on a FIFO that took a file's place since the walk.
    mode.no_follow = true;
    mode.non_blocking = true;
    mode.keep_access_time = true;
    const int opened = ZUL_TRY(platform.open_file(path, mode));
    platform::UniqueFd fd(platform, opened);
    // The flip is no change of the user's: the file keeps the times it had, or every file of a locked and
    // unlocked folder would read as modified (and be copied again by backups, rebuilt by builds).
    const platform::FileInfo info = ZUL_TRY(platform.file_info(fd.get()));
    // Nothing is written to an empty file, but it is looked at all the same: it may not be the file
    // expected.
    if (info.size == 0)
        return check ? check(info, {}) : IoStatus();
    std::function<IoStatus(std::span<const std::byte>)> before_write;
    if (check)
        before_write = [&](std::span<const std::byte> header) { return check(info, header); };
    IoStatus flipped = flip_open_file(platform, fd.get(), info.size, n, before_write);
    // Also after a write that failed part-way: whatever it wrote was the program's.  A time that cannot be
    // set costs the user only the time stamp, never a byte, so it does not fail the flip.
    (void)platform.set_file_times(fd.get(), info.accessed, info.modified);
    return flipped;
}

}  // namespace zul::core::fileops
