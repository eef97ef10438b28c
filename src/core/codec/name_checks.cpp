/*
 * Judges names by their bytes alone and makes text printable. The tests build on each other:
 * looks_encoded first requires looks_like_token, then weighs the mix of characters.
 */
#include "core/codec/name_checks.hpp"

namespace zul::core::codec {
namespace {

bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_ascii_upper(c) || (c >= 'a' && c <= 'z') || is_ascii_digit(c);
}

}  // namespace

bool is_plausible_name(std::string_view name) {
    if (name.empty())
        return false;
    // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte test is a character test here.
    for (char c : name) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // count as control characters.
        if (static_cast<unsigned char>(c) < 32 || c == '/')
            return false;
    }
    return true;
}

bool is_noindex_name(std::string_view name) {
    // Ten bytes are the dot, at least one byte of name and the eight of the suffix, so ".noindex"
    // alone is refused.
    return name.size() >= 10 && name.front() == '.' && name.ends_with(NOINDEX_SUFFIX);
}

bool looks_like_token(std::string_view name) {
    if (name.size() < 8)
        return false;
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool looks_encoded(std::string_view name) {
    if (!looks_like_token(name))
        return false;
    bool upper = false;
    bool digit = false;
    bool mark = false;
    for (char c : name) {
        upper = upper || is_ascii_upper(c);
        digit = digit || is_ascii_digit(c);
        mark = mark || c == '-' || c == '_';
    }
    // "Report_1" scores three and passes; "my-notes" has only the mark and does not.
    return int{upper} + int{digit} + int{mark} >= 2;
}

std::string escape_control_characters(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are copied unchanged, so UTF-8 text survives; a line feed becomes
        // "\x0a".
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zul::core::codec
