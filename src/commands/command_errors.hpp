#pragma once
// The error outcome of a command body: the text the call is rejected with.  A manifest error converts into
// its display text, so a body passes one up with ZUL_TRY.

#include <expected>
#include <string>
#include <string_view>

#include "core/manifest/error.hpp"

namespace zul::commands {

// The answer of every command that needs the stored PIN when there is none.
inline constexpr std::string_view NO_PIN_SET = "No PIN set";

// Rejects with `text` unchanged.
inline std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace zul::commands
