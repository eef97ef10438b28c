/*
 * Checks how stored batch markers are read back and how a phase is written for debugging. Each
 * marker text goes through the decoder, and a recognised one is encoded again and decoded once
 * more, which ties the reader to the writer the batch commands use.
 */
#include "app/lifecycle/batch_marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zul::testing {
namespace {

using Kind = commands::PendingBatchOp::Kind;

struct MarkerCase {
    std::string text;
    std::optional<Kind> kind;  // nothing: not recognised
    std::uint32_t minutes = 0;
};

TEST(PendingBatchOpDecoding, RecognisesOnlyTheTwoMarkersTheBatchesWrite) {
    using std::string_literals::operator""s;
    // The limit is that of an unsigned 32-bit number: 4294967295 is taken, and one more is refused
    // instead of wrapping to 0. One plus sign is allowed. The s suffix on the last text keeps its
    // zero byte, which a plain literal would lose.
    const MarkerCase cases[] = {
        {"lock", Kind::LockAll},
        {"unlock:30", Kind::UnlockAll, 30},
        {"unlock:+30", Kind::UnlockAll, 30},
        {"unlock:0", Kind::UnlockAll, 0},
        {"unlock:20160", Kind::UnlockAll, 20160},  // above the command's cap: used as stored
        {"unlock:4294967295", Kind::UnlockAll, 4294967295u},
        {"unlock:", std::nullopt},
        {"unlock:+", std::nullopt},
        {"unlock:-5", std::nullopt},
        {"unlock:3x", std::nullopt},
        {"unlock: 3", std::nullopt},
        {"unlock:++3", std::nullopt},
        {"unlock:4294967296", std::nullopt},
        {"unlock:99999999999999999999999", std::nullopt},
        {"LOCK", std::nullopt},
        {"Lock", std::nullopt},
        {"lock_all", std::nullopt},
        {" lock", std::nullopt},
        {"lock\n", std::nullopt},
        {"UNLOCK:30", std::nullopt},
        {"unlock", std::nullopt},
        {"", std::nullopt},
        {"lock\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto op = app::lifecycle::decode_pending_batch_op(c.text);
        // Stops the test on a mismatch, so kind is read below only when one is expected.
        ASSERT_EQ(op.has_value(), c.kind.has_value());
        if (op) {
            EXPECT_EQ(op->kind, *c.kind);
            EXPECT_EQ(op->minutes, c.minutes);
            // What the batch commands write reads back as the same batch.
            EXPECT_EQ(app::lifecycle::decode_pending_batch_op(commands::pending_batch_op_text(*op))->minutes,
                      op->minutes);
        }
    }
}

TEST(PhaseDebugText, WritesNoneOrTheQuotedPhase) {
    using app::lifecycle::phase_debug_text;
    EXPECT_EQ(phase_debug_text(std::nullopt), "None");
    EXPECT_EQ(phase_debug_text(std::string("rename_files")), "Some(\"rename_files\")");
    EXPECT_EQ(phase_debug_text(std::string("")), "Some(\"\")");
    EXPECT_EQ(phase_debug_text(std::string("a\"b\\c\nd\x01")), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

}  // namespace
}  // namespace zul::testing
