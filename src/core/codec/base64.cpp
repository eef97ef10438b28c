/*
 * Turns bytes into base64 text and back. One encoder and one decoder serve both flavours: the
 * public functions at the end only pick the alphabet or table and the padding rule. The decoder
 * runs whole groups of four through a plain loop, then treats the last group apart, where short
 * length, padding and leftover bits are judged. It stops at the first fault and returns it as a
 * Base64Error, dropping the output built so far.
 */
#include "core/codec/base64.hpp"

#include <array>

namespace zul::core::codec {
namespace {

// Real symbol values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

// A character's position is its six-bit value, so the order must not change. The two alphabets
// differ only at positions 62 and 63.
constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view STANDARD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: the byte indexes the table and the entry is its value. "=" is in neither
// alphabet, so it maps to INVALID and needs its own test wherever padding is allowed.
constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& v : table)
        v = INVALID;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // Without the cast, a signed char could give a negative index.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable URL_TABLE = make_table(URL_ALPHABET);
constexpr DecodeTable STANDARD_TABLE = make_table(STANDARD_ALPHABET);

enum class Padding { Forbidden, Canonical };

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, enough with or
    // without padding.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four six-bit values: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46, hence "TWFu".
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills the first symbol and two bits of the second, and the other four bits stay
        // zero as decode demands: "M" gives 19 and 16, hence "TQ".
        std::uint32_t n = at(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad)
            out += '=';
    }
    return out;
}

std::unexpected<Base64Error> invalid_symbol(std::size_t offset, char symbol) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidSymbol, offset, static_cast<std::uint8_t>(symbol), 0});
}

// The checks run in a fixed order, so an input with several faults always reports the same one: a bad
// lone last byte first, then the groups before the last one in order, then the last group.
std::expected<std::string, Base64Error> decode(std::string_view in, const DecodeTable& table,
                                               Padding padding) {
    auto value = [&](char c) { return table[static_cast<unsigned char>(c)]; };
    const std::size_t len = in.size();
    const std::size_t rem = len % 4;
    // A valid symbol in this place passes here and ends as InvalidLength below; a "=" is refused
    // by the loop over the last group.
    if (rem == 1 && in[len - 1] != PAD && value(in[len - 1]) == INVALID)
        return invalid_symbol(len - 1, in[len - 1]);

    // The last group is decoded on its own because only it may be short or padded.
    const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;
    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t v = value(in[i + k]);
            if (v == INVALID)
                return invalid_symbol(i + k, in[i + k]);
            n = n << 6 | v;
        }
        out += static_cast<char>(n >> 16 & 0xFF);
        out += static_cast<char>(n >> 8 & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    char last_symbol = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        const char c = in[body + k];
        if (c == PAD) {
            // Padding can only follow at least two symbols of the group.
            if (k < 2)
                return invalid_symbol(body + k, c);
            if (pads == 0)
                first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding is blamed on the first "=", not on the symbol itself: "TQ=A"
        // reports offset 2.
        if (pads > 0)
            return invalid_symbol(body + first_pad, PAD);
        last_symbol = c;
        const std::uint8_t v = value(c);
        if (v == INVALID)
            return invalid_symbol(body + k, c);
        morsels[count++] = v;
    }
    // Padding this early was refused above, so this is a single symbol left over: "TWFuT" has body
    // 4 and count 1, and reports length 5.
    if (len > 0 && count < 2) {
        return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, 0, 0, body + count});
    }
    // Canonical padding completes the group: "TQ==" has 2 + 2 and passes, "TQ=" has 2 + 1 and does
    // not. Empty input passes both rules.
    if (padding == Padding::Forbidden ? pads > 0 : (pads + count) % 4 != 0) {
        return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0, 0});
    }
    if (count == 0)
        return out;

    // Two, three or four symbols give one, two or three bytes.
    const std::size_t tail_bytes = count * 6 / 8;
    // The symbols are packed from the top bit down; missing ones are zero and add nothing.
    const std::uint32_t n = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                            std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
    // Masks the bits below the decoded bytes. "TQ" packs to 0x4D000000 and passes the mask
    // 0x00FFFFFF; "TR" packs to 0x4D100000 and is refused, so two texts cannot decode to the same
    // bytes.
    const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((n & unused) != 0) {
        return std::unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol, body + count - 1,
                                           static_cast<std::uint8_t>(last_symbol), 0});
    }
    for (std::size_t b = 0; b < tail_bytes; ++b)
        out += static_cast<char>(n >> (24 - 8 * b) & 0xFF);
    return out;
}

}  // namespace

std::string Base64Error::to_string() const {
    switch (kind) {
        case Kind::InvalidSymbol:
            return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidLength:
            return "Invalid input length: " + std::to_string(length);
        case Kind::InvalidLastSymbol:
            return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
                   ".";
        case Kind::InvalidPadding:
            return "Invalid padding";
    }
    return "Invalid padding";
}

std::string base64_url_encode(std::string_view bytes) {
    return encode(bytes, URL_ALPHABET, false);
}

std::expected<std::string, Base64Error> base64_url_decode(std::string_view text) {
    return decode(text, URL_TABLE, Padding::Forbidden);
}

std::string base64_standard_encode(std::string_view bytes) {
    return encode(bytes, STANDARD_ALPHABET, true);
}

std::expected<std::string, Base64Error> base64_standard_decode(std::string_view text) {
    return decode(text, STANDARD_TABLE, Padding::Canonical);
}

}  // namespace zul::core::codec
