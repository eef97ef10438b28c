#pragma once
// A strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF) that reports where and
// how the bytes go wrong.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zul::core::codec {

struct Utf8Error {
    std::size_t valid_up_to = 0;  // index of the first byte of the bad sequence
    std::size_t error_len = 0;  // length of the maximal invalid prefix (1 to 3); 0 when the input ends early

    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
    std::string to_string() const;
    bool operator==(const Utf8Error&) const = default;
};

// Checks that the bytes are valid UTF-8; returns the first fault otherwise.
std::expected<void, Utf8Error> check_utf8(std::string_view bytes);

}  // namespace zul::core::codec
