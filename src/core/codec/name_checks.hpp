#pragma once
// Cheap tests on names, used to recognise encoded names and hidden roots without decoding them.

#include <string>
#include <string_view>

namespace zul::core::codec {

// The suffix of a hidden root's name: "." + encoded name + NOINDEX_SUFFIX.
inline constexpr std::string_view NOINDEX_SUFFIX = ".noindex";

// True for a non-empty name without control characters (code below 32) and without "/".
bool is_plausible_name(std::string_view name);
// `text` with every control character (codes below 32 and 127) written as "\x" and two hex digits, so a
// text quoting outside bytes can be shown and logged whole (a NUL would cut it short).
std::string escape_control_characters(std::string_view text);
// True for a name of at least 10 bytes that starts with "." and ends with ".noindex".
bool is_noindex_name(std::string_view name);
// True for a name of at least 8 bytes made only of ASCII letters, digits, "-" and "_".
bool looks_like_token(std::string_view name);
// True for a token that has at least two of: an upper-case letter, a digit, a "-" or "_".
bool looks_encoded(std::string_view name);

}  // namespace zul::core::codec
