#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace zul::platform {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `consumed` set to the length of its maximal
// ill-formed prefix (at least 1), which is replaced by a single U+FFFD.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = b(i);
    consumed = 1;
    if (lead < 0x80)
        return 1;
    std::size_t need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead == 0xE0) {
        need = 3;
        lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 3;
    } else if (lead == 0xED) {
        need = 3;
        hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
        need = 4;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 4;
    } else if (lead == 0xF4) {
        need = 4;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;  // 80..C1 and F5..FF never start a sequence
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= bytes.size())
            return 0;
        unsigned char c = b(i + k);
        unsigned char min = k == 1 ? lo : 0x80;
        unsigned char max = k == 1 ? hi : 0xBF;
        if (c < min || c > max)
            return 0;
        consumed = k + 1;
    }
    return need;
}

}  // namespace

std::string path_text(const Path& path) {
    std::string_view bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        std::size_t length = sequence_length(bytes, i, consumed);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(REPLACEMENT);
            i += consumed;
        }
    }
    return out;
}

}  // namespace zul::platform
