// A lock and an unlock ended at mutating file-system calls from the first to the last, at each conceal
// level, and what start-up and recovery make of each: every file must come back with its path and bytes,
// or be left, untouched since the crash, for the user's decision.

#include <gtest/gtest.h>

#include <iostream>

#include "crash_harness.hpp"

namespace zul::crash_tests {
namespace {

class CrashPoints : public ::testing::TestWithParam<Param> {};

TEST_P(CrashPoints, EveryCrashPointIsRecoveredWithoutLoss) {
    const Param p = GetParam();
    CaseRunner runner(p.level);

    // A full run first: it must be clean itself, and it tells how many crash points there are and where
    // the operation moves from one part to the next.
    const CaseReport full = runner.run_one(plan_for(p));
    for (const auto& problem : full.problems)
        ADD_FAILURE() << problem;
    ASSERT_TRUE(full.completed);
    ASSERT_GT(full.mutations, 0);
    const int total = full.mutations;

    std::vector<CasePlan> plans;
    for (int n : crash_points_for(p, total, full.phases))
        plans.push_back(plan_for(p, n));
    const auto reports = runner.run(plans);

    Totals totals;
    int crashed = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        totals.add(reports[i]);
        const bool last = plans[i].crash_at == total + 1;
        if (reports[i].completed) {
            EXPECT_TRUE(last) << describe(plans[i])
                              << ": the operation completed before its last mutating call";
        } else {
            ++crashed;
            EXPECT_FALSE(last) << describe(plans[i])
                               << ": the operation made more mutating calls than its full run";
        }
    }

    std::cout
        << fmt::format(
               "crash-safety {} level {}{}: {} mutating calls (parts {}); {} crash points run, {} files "
               "checked, {} decisions ({} files awaiting one), {} files lost; recoveries: {}",
               op_name(p.op), p.level,
               p.batch > 0 ? fmt::format(" in batches of {}", p.batch) : std::string(), total,
               run_lengths(full.phases), crashed, totals.files, totals.decisions, totals.awaiting,
               totals.lost, totals.summary_counts())
        << std::endl;
    totals.report_problems();
    EXPECT_EQ(totals.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, CrashPoints, ::testing::ValuesIn(lock_and_unlock_at_levels()), param_name);

// The fixture's tree in batches of three files: its passes span many batches, so a crash also falls between
// the flushes that one batch's steps wait for while the next batch enters the window.
INSTANTIATE_TEST_SUITE_P(SmallBatches, CrashPoints, ::testing::ValuesIn(lock_and_unlock_at_levels(3)),
                         param_name);

}  // namespace
}  // namespace zul::crash_tests
