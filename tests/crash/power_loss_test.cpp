// A lock and an unlock cut off by a power failure at the crash points of the kill test, and right after
// they answered, on a file system that orders nothing: whatever no flush had made durable may be lost.
// Each point is cut four ways (everything un-flushed lost; only contents; only names; a random part of
// each file's and folder's changes).  Right after the cut every file's name must still say which way its
// header is (or put it in the window, where the journal says), as after a kill; then start-up and recovery
// run, and every file must come back with its path and bytes, or be left, untouched since the cut, for
// the user's decision.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <iostream>

#include "crash_harness.hpp"

namespace zul::crash_tests {
namespace {

using testing::PowerLoss;

constexpr PowerLoss PATTERNS[] = {PowerLoss::All, PowerLoss::Contents, PowerLoss::Names, PowerLoss::Some};

// ZUL_CRASH_SEED=n draws other random parts for PowerLoss::Some.
std::uint64_t seed_for(const Param& p, int crash_at) {
    const char* v = std::getenv("ZUL_CRASH_SEED");
    const std::uint64_t extra = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
    return (extra * 1000003u) ^ (static_cast<std::uint64_t>(crash_at) * 7919u) ^
           (static_cast<std::uint64_t>(p.level) << 20) ^ (p.op == Op::Lock ? 0u : 0x5bd1e995u);
}

// The ways a cut is made when all four are run, or else everything un-flushed lost and, by `turn`, one of
// the other three.
std::vector<PowerLoss> cut_ways(bool all_four, int turn) {
    if (all_four || every_crash_point())
        return {std::begin(PATTERNS), std::end(PATTERNS)};
    return {PowerLoss::All, PATTERNS[1 + turn % (std::size(PATTERNS) - 1)]};
}

// The ways a point is cut: all four, but two in small batches, where a test runs every third point (see
// crash_points_for), and in the sparse selection.
std::vector<PowerLoss> ways_at(const Param& p, int crash_at) {
    return cut_ways(p.batch == 0 && !SPARSE_SELECTION, crash_at / 3);
}

// The ways a power cut after failed flushes is made: all four, but two in the sparse selection.
std::vector<PowerLoss> failed_flush_ways(int turn) {
    return cut_ways(!SPARSE_SELECTION, turn);
}

class PowerCuts : public ::testing::TestWithParam<Param> {};

TEST_P(PowerCuts, EveryPowerCutIsRecoveredWithoutLoss) {
    const Param p = GetParam();
    CaseRunner runner(p.level);

    const CaseReport full = runner.run_one(plan_for(p));
    for (const auto& problem : full.problems)
        ADD_FAILURE() << problem;
    ASSERT_TRUE(full.completed);
    ASSERT_GT(full.mutations, 0);
    const int total = full.mutations;

    std::vector<CasePlan> plans;
    const auto points = crash_points_for(p, total, full.phases);
    for (int n : points) {
        for (PowerLoss pattern : ways_at(p, n)) {
            CasePlan plan = plan_for(p, n);
            plan.power = pattern;
            plan.seed = seed_for(p, n);
            plans.push_back(plan);
        }
    }
    const auto reports = runner.run(plans);

    Totals totals;
    std::map<std::string, int> forgot_by_pattern;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        totals.add(reports[i]);
        const bool last = plans[i].crash_at == total + 1;
        if (reports[i].contents_forgotten + reports[i].names_forgotten > 0)
            ++forgot_by_pattern[testing::power_loss_name(plans[i].power)];
        if (reports[i].completed != last) {
            ADD_FAILURE() << describe(plans[i])
                          << (last ? ": the operation did not complete at its last mutating call"
                                   : ": the operation completed before its last mutating call");
        }
    }
    std::string forgot;
    for (PowerLoss pattern : PATTERNS) {
        forgot += fmt::format("{}{} {}", forgot.empty() ? "" : ", ",
                              forgot_by_pattern[power_loss_name(pattern)], power_loss_name(pattern));
    }

    std::cout << fmt::format(
                     "power-loss {} level {}{}: {} crash points (parts {}), {} power cuts run; {} "
                     "forgot something ({}): {} writes and {} names forgotten; {} files checked, {} "
                     "decisions ({} files awaiting one), {} files lost; recoveries: {}",
                     op_name(p.op), p.level,
                     p.batch > 0 ? fmt::format(" in batches of {}", p.batch) : std::string(), points.size(),
                     run_lengths(full.phases), plans.size(), totals.cuts_that_forgot, forgot,
                     totals.contents_forgotten, totals.names_forgotten, totals.files, totals.decisions,
                     totals.awaiting, totals.lost, totals.summary_counts())
              << std::endl;
    totals.report_problems();
    EXPECT_EQ(totals.lost, 0);
}

// A flush that fails, and then the power: whatever the failed flush did not make durable is forgotten
// after the operation has answered.  What it answered ("partial_failure", with the flush recorded) must
// still let recovery and the user's retry bring every file back.
class PowerCutsAfterFailedFlushes : public ::testing::TestWithParam<Param> {};

TEST_P(PowerCutsAfterFailedFlushes, APowerCutAfterAFailedFlushLosesNothing) {
    const Param p = GetParam();
    CaseRunner runner(p.level);
    const CaseReport full = runner.run_one(plan_for(p));
    ASSERT_TRUE(full.completed);

    std::vector<CasePlan> plans;
    std::string failed;  // which calls fail, for the summary
    for (FsOp op : {FsOp::SyncFs, FsOp::Sync}) {
        auto it = full.calls.find(static_cast<int>(op));
        if (it == full.calls.end())
            continue;
        std::set<int> nths{1, (it->second + 1) / 2, it->second};
        nths.erase(0);
        failed += fmt::format("{}{} {} of {}", failed.empty() ? "" : "; ", fs_op_name(op),
                              fmt::join(nths, ", "), it->second);
        for (int nth : nths) {
            for (int times : {1, 1000}) {
                for (PowerLoss pattern : failed_flush_ways(nth * 3 + times)) {
                    CasePlan plan = plan_for(p, 0, Injection{op, nth, EIO, times});
                    plan.power = pattern;
                    plan.seed = seed_for(p, nth * 31 + times);
                    plans.push_back(plan);
                }
            }
        }
    }
    const auto reports = runner.run(plans);
    Totals totals;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        totals.add(reports[i]);
        EXPECT_TRUE(reports[i].completed) << describe(plans[i]) << ": the operation did not run to its end";
    }
    std::cout << fmt::format(
                     "power-loss after failed flushes {}{} ({} failing): {} power cuts run, {} forgot "
                     "something: {} writes and {} names forgotten; {} files checked, {} decisions, {} files "
                     "lost",
                     op_name(p.op), p.batch > 0 ? fmt::format(" in batches of {}", p.batch) : std::string(),
                     failed, plans.size(), totals.cuts_that_forgot, totals.contents_forgotten,
                     totals.names_forgotten, totals.files, totals.decisions, totals.lost)
              << std::endl;
    totals.report_problems();
    EXPECT_EQ(totals.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, PowerCuts, ::testing::ValuesIn(lock_and_unlock_at_levels()), param_name);

// How a failure is handled does not depend on the level (the crash points cover all three).
INSTANTIATE_TEST_SUITE_P(Levels, PowerCutsAfterFailedFlushes,
                         ::testing::Values(Param{Op::Lock, 4096}, Param{Op::Unlock, 4096}), param_name);

// The fixture's tree in batches of three files: its passes span many batches, so a power cut also falls
// between the flushes that one batch's steps wait for while the next batch enters the window, and the
// middle one of the failed flushes is one in the middle of the pass.
INSTANTIATE_TEST_SUITE_P(SmallBatches, PowerCuts, ::testing::ValuesIn(lock_and_unlock_at_levels(3)),
                         param_name);
INSTANTIATE_TEST_SUITE_P(SmallBatches, PowerCutsAfterFailedFlushes,
                         ::testing::Values(Param{Op::Lock, 4096, 3}, Param{Op::Unlock, 4096, 3}), param_name);

}  // namespace
}  // namespace zul::crash_tests
