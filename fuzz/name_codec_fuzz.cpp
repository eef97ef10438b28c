// The name decoder, both base64 flavours and the UTF-8 check on hostile names.  Besides not crashing,
// each decoder must be strict: whatever it accepts encodes back to exactly the text it was given, and
// the UTF-8 check must agree with a plain reference walk of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codec/base64.hpp"
#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"

namespace {

namespace codec = zul::core::codec;

// The length of the valid UTF-8 prefix, by the table of well-formed byte sequences.
std::size_t reference_valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > s.size())
            return i;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += len;
    }
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto utf8 = codec::check_utf8(input);
    const std::size_t valid = reference_valid_prefix(input);
    if (utf8.has_value() != (valid == input.size()))
        std::abort();
    if (!utf8) {
        if (utf8.error().valid_up_to != valid || utf8.error().error_len > 3)
            std::abort();
        (void)utf8.error().to_string();
    }

    if (auto url = codec::base64_url_decode(input)) {
        if (codec::base64_url_encode(*url) != input)
            std::abort();
    } else {
        (void)url.error().to_string();
    }
    if (auto standard = codec::base64_standard_decode(input)) {
        if (codec::base64_standard_encode(*standard) != input)
            std::abort();
    } else {
        (void)standard.error().to_string();
    }

    for (std::string_view pin : {std::string_view("2468"), std::string_view("")}) {
        auto name = codec::decode_name(input, pin);
        if (name) {
            if (!codec::check_utf8(*name) || codec::encode_name(*name, pin) != input)
                std::abort();
        } else {
            (void)name.error().to_string();
        }
    }
    // Every valid UTF-8 name encodes and decodes back to itself.
    if (utf8) {
        auto back = codec::decode_name(codec::encode_name(input, "2468"), "2468");
        if (!back || *back != input)
            std::abort();
    }

    (void)codec::is_plausible_name(input);
    (void)codec::is_noindex_name(input);
    (void)codec::looks_like_token(input);
    if (codec::looks_encoded(input) && !codec::looks_like_token(input))
        std::abort();
    return 0;
}
