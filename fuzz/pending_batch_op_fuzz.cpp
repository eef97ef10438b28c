// The marker of an interrupted batch, as start-up recovery reads it from the setting `pending_batch_op`:
// what decodes is a lock all, or an unlock all whose minutes are exactly the decimal digits of the text,
// and writing the decoded batch back gives a text that decodes to the same batch.  The first four bytes
// of the input also serve as minutes for the other direction: every written marker decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/lifecycle/batch_marker.hpp"
#include "commands/batch_commands.hpp"

namespace {

namespace lc = zul::app::lifecycle;
using Op = zul::commands::PendingBatchOp;

bool same(const Op& a, const Op& b) {
    return a.kind == b.kind && a.minutes == b.minutes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto op = lc::decode_pending_batch_op(input)) {
        if (op->kind == Op::Kind::LockAll) {
            if (input != "lock" || op->minutes != 0)
                std::abort();
        } else {
            std::string_view digits = input;
            if (!digits.starts_with("unlock:"))
                std::abort();
            digits.remove_prefix(7);
            if (digits.starts_with('+'))
                digits.remove_prefix(1);
            if (digits.empty())
                std::abort();
            std::uint64_t value = 0;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    std::abort();
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (value > UINT32_MAX)
                    std::abort();
            }
            if (value != op->minutes)
                std::abort();
        }
        const std::string text = zul::commands::pending_batch_op_text(*op);
        auto again = lc::decode_pending_batch_op(text);
        if (!again || !same(*again, *op))
            std::abort();
        // The written form is the shortest one: no sign and no leading zeros.
        if (text != input && !(input.starts_with("unlock:+") || input.starts_with("unlock:0")))
            std::abort();
    }

    if (size >= 4) {
        std::uint32_t minutes = 0;
        std::memcpy(&minutes, data, sizeof(minutes));
        const Op op{Op::Kind::UnlockAll, minutes};
        auto again = lc::decode_pending_batch_op(zul::commands::pending_batch_op_text(op));
        if (!again || !same(*again, op))
            std::abort();
    }
    return 0;
}
