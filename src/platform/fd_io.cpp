/*
 * Builds whole-buffer reads and writes, and opens that return owning handles, on top of the
 * platform's single calls. The read and write loops continue after partial transfers and handle
 * interruptions, so callers see a complete result, the end of the file or an error. read_to_end
 * grows its buffer around read_exact, and sync_directory opens its folder through open_no_follow.
 */
#include <algorithm>
#include <string>

#include "platform/platform.hpp"
#include "platform/try.hpp"

namespace zul::platform {

// Sets no_follow whatever the caller's mode says.
IoResult<UniqueFd> open_no_follow(Platform& platform, const Path& path, OpenMode mode) {
    mode.no_follow = true;
    const int fd = ZUL_TRY(platform.open_file(path, mode));
    return UniqueFd(platform, fd);
}

IoResult<DirHandle> open_directory(Platform& platform, const Path& path) {
    return DirHandle(platform, ZUL_TRY(platform.open_directory(path)));
}

IoResult<DirHandle> open_directory_at(Platform& platform, const DirHandle& parent, const std::string& name) {
    return DirHandle(platform, ZUL_TRY(platform.open_directory_at(parent.get(), name)));
}

// A count below buf.size() means the end of the file, not an error. With 10 bytes wanted at offset
// 100 and 4 read, the next call asks for 6 at 104.
IoResult<std::size_t> read_exact(Platform& platform, int fd, std::span<std::byte> buf, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        auto got = platform.read_at(fd, buf.subspan(filled), offset + filled);
        if (!got) {
            if (got.error().kind == IoKind::Interrupted)
                continue;
            return std::unexpected(got.error());
        }
        if (*got == 0)
            break;
        filled += *got;
    }
    return filled;
}

// Reads from offset 0 and returns at most `limit` bytes, with no sign that more followed.
IoResult<std::string> read_to_end(Platform& platform, int fd, std::size_t size_hint, std::size_t limit) {
    if (limit == 0)
        return std::string();
    // At least one byte, since a buffer of size 0 could never grow by doubling.
    std::string data(std::max<std::size_t>(std::min(size_hint, limit), 1), '\0');
    std::size_t total = 0;
    for (;;) {
        if (total == data.size()) {
            if (data.size() >= limit)
                break;
            // Comparing with half the limit keeps the doubling from overflowing or passing it:
            // hint 0 and limit 5 give sizes 1, 2, 4, 5.
            data.resize(data.size() > limit / 2 ? limit : data.size() * 2);
        }
        auto buf = std::as_writable_bytes(std::span(data.data() + total, data.size() - total));
        const std::size_t got = ZUL_TRY(read_exact(platform, fd, buf, total));
        total += got;
        // Short of the buffer only at the end of the file.
        if (got < buf.size())
            break;
    }
    data.resize(total);
    return data;
}

// Interruptions are counted over the whole call, not per write: with a maximum of 3, the third is
// returned as the error. Bytes written before an error stay written.
IoStatus write_all(Platform& platform, int fd, std::span<const std::byte> bytes, std::uint64_t offset,
                   int max_interruptions) {
    std::size_t done = 0;
    int interruptions = 0;
    while (done < bytes.size()) {
        // APPEND_OFFSET is a marker, not a position, so `done` must not be added to it.
        auto wrote =
            platform.write_at(fd, bytes.subspan(done), offset == APPEND_OFFSET ? offset : offset + done);
        if (!wrote) {
            if (wrote.error().kind == IoKind::Interrupted &&
                (max_interruptions == UNLIMITED_INTERRUPTIONS || ++interruptions < max_interruptions))
                continue;
            return std::unexpected(wrote.error());
        }
        // Without this, a write that takes nothing would loop forever.
        if (*wrote == 0)
            return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
        done += *wrote;
    }
    return {};
}

IoStatus write_all(Platform& platform, int fd, std::string_view bytes, std::uint64_t offset,
                   int max_interruptions) {
    return write_all(platform, fd, std::as_bytes(std::span(bytes.data(), bytes.size())), offset,
                     max_interruptions);
}

IoStatus sync_directory(Platform& platform, const Path& dir) {
    OpenMode mode;
    mode.read = true;
    mode.non_blocking = true;
    const UniqueFd fd = ZUL_TRY(open_no_follow(platform, dir, mode));
    return platform.sync_file(fd.get());
}

}  // namespace zul::platform
