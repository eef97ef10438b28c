/*
 * Encoding XORs the name with the PIN's digest and writes the result as base64; decoding undoes
 * the steps in reverse order and then checks that the bytes are UTF-8.
 */
#include "core/codec/name_codec.hpp"

#include "core/codec/name_checks.hpp"
#include "core/codec/sha256.hpp"

namespace zul::core::codec {
namespace {

// XOR is its own inverse, so this serves both directions. The key repeats every 32 bytes: byte 32
// meets key[0] again.
std::string xor_with_key(std::string_view bytes, const PinKey& key) {
    std::string out(bytes);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[i % PIN_KEY_LEN]);
    }
    return out;
}

}  // namespace

PinKey pin_key(std::string_view pin) {
    return sha256(pin);
}

std::string NameDecodeError::to_string() const {
    if (const auto* b = std::get_if<Base64>(&value))
        return "Base64 decode failed: " + b->error.to_string();
    return "Decoded bytes are not valid UTF-8: " + std::get<Utf8>(value).error.to_string();
}

std::string encode_name(std::string_view name, std::string_view pin) {
    return base64_url_encode(xor_with_key(name, pin_key(pin)));
}

std::expected<std::string, NameDecodeError> decode_name(std::string_view encoded, std::string_view pin) {
    const PinKey key = pin_key(pin);
    auto raw = base64_url_decode(encoded);
    if (!raw)
        return std::unexpected(NameDecodeError{NameDecodeError::Base64{raw.error()}});
    std::string name = xor_with_key(*raw, key);
    // Another PIN yields other bytes, which may still happen to be valid UTF-8, so success alone
    // does not prove that the PIN matches.
    if (auto ok = check_utf8(name); !ok) {
        return std::unexpected(NameDecodeError{NameDecodeError::Utf8{ok.error()}});
    }
    return name;
}

std::string hidden_root_name(std::string_view name, std::string_view pin) {
    std::string out = ".";
    out += encode_name(name, pin);
    out += NOINDEX_SUFFIX;
    return out;
}

}  // namespace zul::core::codec
