/*
 * Walks the bytes one sequence at a time: the first byte fixes the width and the range of the
 * second, and the rest must be plain continuation bytes. It stops at the first fault, giving the
 * sequence's start and the length of its bad prefix.
 */
#include "core/codec/utf8.hpp"

#include <cstdint>

namespace zul::core::codec {

std::string Utf8Error::to_string() const {
    if (error_len == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    auto is_cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const std::uint8_t first = byte(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        auto fail = [&](std::size_t len) { return std::unexpected(Utf8Error{start, len}); };
        // The second byte's allowed range depends on the first: this is what rules out overlong forms,
        // surrogates and values above U+10FFFF.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        std::size_t width = 0;
        // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the last branch
        // with stray continuation bytes and anything above 0xF4.
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
            if (first == 0xE0)
                lo = 0xA0;
            if (first == 0xED)
                hi = 0x9F;
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
            if (first == 0xF0)
                lo = 0x90;
            if (first == 0xF4)
                hi = 0x8F;
        } else {
            return fail(1);
        }
        if (i + 1 >= n)
            return fail(0);
        const std::uint8_t second = byte(i + 1);
        // The second byte is not counted in the error: E0 80 reports length 1.
        if (second < lo || second > hi)
            return fail(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n)
                return fail(0);
            // The k bytes before this one fitted, so E2 82 41 reports length 2, while E2 82 at the
            // end of input reports 0.
            if (!is_cont(byte(i + k)))
                return fail(k);
        }
        i += width;
    }
    return {};
}

}  // namespace zul::core::codec
