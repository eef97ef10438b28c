#pragma once
// Strict base64 in two flavours: the URL-safe alphabet without padding (encoded names) and the standard
// alphabet with canonical padding (the protected PIN blob).  Decoding refuses every non-canonical input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zul::core::codec {

struct Base64Error {
    enum class Kind {
        InvalidSymbol,      // a byte outside the alphabet, or "=" where no padding may stand
        InvalidLength,      // one lone symbol in the last group of four
        InvalidLastSymbol,  // the last symbol carries bits the decoded length does not use
        InvalidPadding,     // padding where none is allowed, or not the canonical amount
    };
    Kind kind = Kind::InvalidSymbol;
    std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol: zero-based position of the symbol
    std::uint8_t symbol = 0;  // InvalidSymbol, InvalidLastSymbol: the byte itself
    std::size_t length = 0;   // InvalidLength: the number of symbols read

    // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}."
    // or "Invalid padding".
    std::string to_string() const;
    bool operator==(const Base64Error&) const = default;
};

// Encodes bytes with the URL-safe alphabet ("-", "_") and no padding; never fails.
std::string base64_url_encode(std::string_view bytes);
// Decodes URL-safe base64 without padding, refusing padding, lone symbols and non-zero unused bits.
std::expected<std::string, Base64Error> base64_url_decode(std::string_view text);

// Encodes bytes with the standard alphabet ("+", "/") and "=" padding; never fails.
std::string base64_standard_encode(std::string_view bytes);
// Decodes standard base64 that carries exactly the canonical padding; refuses everything else.
std::expected<std::string, Base64Error> base64_standard_decode(std::string_view text);

}  // namespace zul::core::codec
