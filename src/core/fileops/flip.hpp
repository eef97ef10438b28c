#pragma once
// The header flip: inverting the leading bytes of a file in place, its own inverse.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/platform.hpp"

namespace zul::core::fileops {

// The largest buffer a flip uses (4 MiB); a whole-file flip works chunk by chunk of this size.
inline constexpr std::size_t FLIP_CHUNK_SIZE = 4 * 1024 * 1024;
// The level meaning "the whole file".
inline constexpr std::int64_t FULL_FILE_CONCEAL = -1;

// Writes the inversion (bitwise NOT) of the `size` bytes at `from` into `to`, which may be `from` itself
// but must not overlap it otherwise.  Several bytes at a time: every byte a lock or unlock flips or checks
// goes through it.
void invert_bytes(const void* from, void* to, std::size_t size);

// Inverts (bitwise NOT) the first `n` bytes of the existing file at `path`, or all of it when n is
// negative; n = 0 returns at once without opening the file.  The file's length never changes and a file
// shorter than n has all its bytes inverted, so two flips with the same n restore the file.  The file keeps
// its access and modification times (where they can be set back).  Returns the first open, read or write
// error; a failed write may leave the file partly inverted.
platform::IoStatus flip_header(platform::Platform& platform, const std::filesystem::path& path,
                               std::int64_t n);

// A look at the file a flip has opened, before anything is written: the information read from that
// descriptor and the first bytes read through it (the first chunk's worth of the bytes to invert).  An
// error it answers is the flip's, with nothing written.
using FlipCheck =
    std::function<platform::IoStatus(const platform::FileInfo& info, std::span<const std::byte> header)>;

// As flip_header, `check` asked once before the first write (for an empty file, where nothing is written,
// with no bytes, before the flip returns).
platform::IoStatus flip_header(platform::Platform& platform, const std::filesystem::path& path,
                               std::int64_t n, const FlipCheck& check);

}  // namespace zul::core::fileops
