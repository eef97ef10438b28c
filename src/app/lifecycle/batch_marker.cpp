/*
 * Turns a stored marker text into a batch operation, and an optional phase text into a quoted,
 * escaped form for a log line. Both functions work on their arguments alone and share no state.
 */
#include "app/lifecycle/batch_marker.hpp"

#include <fmt/format.h>

#include "core/manifest/settings.hpp"

namespace zul::app::lifecycle {

std::optional<commands::PendingBatchOp> decode_pending_batch_op(std::string_view text) {
    using Op = commands::PendingBatchOp;
    if (text == "lock")
        return Op{Op::Kind::LockAll, 0};
    constexpr std::string_view UNLOCK = "unlock:";
    if (!text.starts_with(UNLOCK))
        return std::nullopt;
    // For "unlock:30" the parser sees only "30". A number it refuses makes the whole marker
    // nothing, rather than an unlock all for 0 minutes.
    const auto minutes = core::manifest::parse_u32(text.substr(UNLOCK.size()));
    if (!minutes)
        return std::nullopt;
    return Op{Op::Kind::UnlockAll, *minutes};
}

std::string phase_debug_text(const std::optional<std::string>& phase) {
    if (!phase)
        return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *phase) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += "\")";
    return out;
}

}  // namespace zul::app::lifecycle
