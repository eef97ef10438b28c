#pragma once
// Encoded names: a name's bytes XORed with the PIN's key and written as URL-safe base64 without padding.
// The same key scrambles the recovery file.  Nothing here touches the disk, logs or keeps state.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/base64.hpp"
#include "core/codec/utf8.hpp"

namespace zul::core::codec {

inline constexpr std::size_t PIN_KEY_LEN = 32;
using PinKey = std::array<std::uint8_t, PIN_KEY_LEN>;

// The SHA-256 digest of the PIN's UTF-8 bytes, computed anew on every call (nothing of the PIN is kept).
PinKey pin_key(std::string_view pin);

// Why an encoded name did not decode.
struct NameDecodeError {
    struct Base64 {
        Base64Error error;
        bool operator==(const Base64&) const = default;
    };
    struct Utf8 {
        Utf8Error error;
        bool operator==(const Utf8&) const = default;
    };
    std::variant<Base64, Utf8> value;

    bool is_base64() const { return std::holds_alternative<Base64>(value); }
    bool is_utf8() const { return std::holds_alternative<Utf8>(value); }
    // The text of the error: which check failed (Base64 or UTF-8) and the detail.
    std::string to_string() const;
    bool operator==(const NameDecodeError&) const = default;
};

// Encodes a name's bytes with the key of `pin`; the empty name gives the empty text; never fails.
std::string encode_name(std::string_view name, std::string_view pin);
// Decodes an encoded name with the key of `pin`; refuses non-strict base64 and results that are not UTF-8.
std::expected<std::string, NameDecodeError> decode_name(std::string_view encoded, std::string_view pin);

// The name a locked folder's root is renamed to: "." + the folder's name encoded with `pin` +
// NOINDEX_SUFFIX; never fails.
std::string hidden_root_name(std::string_view name, std::string_view pin);

}  // namespace zul::core::codec
