// A lock and an unlock ended at every mutating file-system call, at each conceal level, and what start-up
// and recovery make of each: every file must come back with its path and bytes, or be left, untouched since
// the crash, for the user's decision.

#include <gtest/gtest.h>

#include <iostream>

#include "crash_harness.hpp"

namespace zul::crash_tests {
namespace {

struct Param {
    Op op;
    std::int64_t level;
};

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return fmt::format("{}_level_{}", op_name(info.param.op), info.param.level);
}

class CrashPoints : public ::testing::TestWithParam<Param> {};

TEST_P(CrashPoints, EveryCrashPointIsRecoveredWithoutLoss) {
    const Param p = GetParam();
    testing::TempDir tmp;

    // A full run first: it must itself be clean, and it says how many crash points there are.
    const CaseReport full = run_cases(tmp.path(), {CaseSpec{p.op, p.level}}, 1).front();
    for (const auto& problem : full.problems) ADD_FAILURE() << problem;
    ASSERT_TRUE(full.completed);
    ASSERT_GT(full.mutations, 0);
    const int total = full.mutations;

    Totals totals;
    int crash_points = 0;
    int completed_at = 0;
    // Every point up to the end; the run after the last mutating call must complete.  The pool makes the
    // order of the calls vary, not their number, so a few points of slack are enough.
    std::vector<CaseSpec> specs;
    for (int n = 1; n <= total + 1; ++n) specs.push_back(CaseSpec{p.op, p.level, n});
    for (int extra = 0; completed_at == 0 && extra < 4; ++extra) {
        const auto reports = run_cases(tmp.path(), specs, case_jobs());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            totals.add(reports[i]);
            if (reports[i].completed) {
                if (completed_at == 0) completed_at = specs[i].crash_at;
            } else {
                ++crash_points;
            }
        }
        const int last = specs.back().crash_at;
        specs.assign(1, CaseSpec{p.op, p.level, last + 1});
    }

    std::cout << fmt::format(
                     "crash-safety {} level {}: {} mutating calls in a full run; {} crash points, {} files "
                     "checked, {} decisions ({} files awaiting one), {} files lost; recoveries: {}",
                     op_name(p.op), p.level, total, crash_points, totals.files, totals.decisions, totals.awaiting,
                     totals.lost, totals.summary_counts())
              << std::endl;

    EXPECT_EQ(completed_at, total + 1) << "the operation should complete exactly after its last mutating call";
    EXPECT_EQ(crash_points, total);
    const std::size_t SHOWN = shown_problems();
    for (std::size_t i = 0; i < totals.problems.size() && i < SHOWN; ++i) ADD_FAILURE() << totals.problems[i];
    EXPECT_EQ(totals.problems.size(), 0u) << "problems in all (the first " << SHOWN << " are shown above)";
    EXPECT_EQ(totals.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, CrashPoints,
                         ::testing::Values(Param{Op::Lock, 8}, Param{Op::Lock, 4096}, Param{Op::Lock, 65536},
                                           Param{Op::Unlock, 8}, Param{Op::Unlock, 4096}, Param{Op::Unlock, 65536}),
                         param_name);

}  // namespace
}  // namespace zul::crash_tests
