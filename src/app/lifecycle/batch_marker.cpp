#include "app/lifecycle/batch_marker.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zul::app::lifecycle {

std::optional<commands::PendingBatchOp> decode_pending_batch_op(std::string_view text) {
    using Op = commands::PendingBatchOp;
    if (text == "lock")
        return Op{Op::Kind::LockAll, 0};
    constexpr std::string_view UNLOCK = "unlock:";
    if (!text.starts_with(UNLOCK))
        return std::nullopt;
    std::string_view digits = text.substr(UNLOCK.size());
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return Op{Op::Kind::UnlockAll, static_cast<std::uint32_t>(value)};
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
