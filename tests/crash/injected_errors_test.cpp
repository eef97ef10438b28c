// A lock and an unlock meeting failing file-system calls instead of a crash: each must run to its end and
// say what failed, what it reports must be true of the disk, and the user's retry (recovery on request),
// followed by an unlock, must bring every file back.

#include <gtest/gtest.h>

#include <iostream>

#include "crash_harness.hpp"

namespace zul::crash_tests {
namespace {

// Which errors a kind of call meets: every kind an I/O error once; the calls that allocate or write also
// a full disk; renames, opens and removals a busy file, once and three times running (the renames retry
// that, the others do not).
struct Pattern {
    int error;
    int times;
    std::vector<FsOp> ops;  // empty: every kind of call
};

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> all{
        {EIO, 1, {}},
        {ENOSPC,
         1,
         {FsOp::Write, FsOp::Open, FsOp::Rename, FsOp::CreateDir, FsOp::SetAttributes, FsOp::Sync}},
        {EBUSY, 1, {FsOp::Rename, FsOp::Open, FsOp::Unlink}},
        {EBUSY, 3, {FsOp::Rename, FsOp::Open, FsOp::Unlink}},
    };
    return all;
}

// The first, middle and last call of a kind (fewer when there are fewer calls; the sparse selection leaves
// out the middle one).
std::vector<int> nth_calls(int count) {
    std::set<int> out{1, SPARSE_SELECTION ? 1 : (count + 1) / 2, count};
    out.erase(0);
    return {out.begin(), out.end()};
}

class InjectedErrors : public ::testing::TestWithParam<Param> {};

TEST_P(InjectedErrors, EveryFailureIsReportedAndTheRetryRestoresEveryFile) {
    const Param p = GetParam();
    CaseRunner runner(p.level);
    const CaseReport full = runner.run_one(CasePlan{p.op, p.level});
    for (const auto& problem : full.problems)
        ADD_FAILURE() << problem;
    ASSERT_TRUE(full.completed);

    std::vector<CasePlan> plans;
    for (FsOp op : ALL_FS_OPS) {
        auto it = full.calls.find(static_cast<int>(op));
        if (it == full.calls.end() || it->second == 0)
            continue;
        for (const auto& pattern : patterns()) {
            if (!pattern.ops.empty() && std::ranges::find(pattern.ops, op) == pattern.ops.end())
                continue;
            for (int nth : nth_calls(it->second)) {
                plans.push_back(CasePlan{p.op, p.level, 0, Injection{op, nth, pattern.error, pattern.times}});
            }
        }
    }
    const auto reports = runner.run(plans);

    Totals totals;
    std::map<std::string, int> results;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        totals.add(reports[i]);
        EXPECT_TRUE(reports[i].completed) << describe(plans[i]) << ": the operation did not run to its end";
        ++results[reports[i].op_result.starts_with("error:") ? "error" : reports[i].op_result];
    }
    std::string answered;
    for (const auto& [result, n] : results)
        answered += fmt::format("{}{} {}", answered.empty() ? "" : ", ", n, result);

    std::cout
        << fmt::format(
               "injected-errors {} level {}: {} faulted runs ({}), {} files checked, {} decisions, {} files "
               "lost; retries: {}",
               op_name(p.op), p.level, plans.size(), answered, totals.files, totals.decisions, totals.lost,
               totals.summary_counts())
        << std::endl;
    totals.report_problems();
    EXPECT_EQ(totals.lost, 0);
}

// How a failure is handled does not depend on the level (the crash points cover all three): the default.
INSTANTIATE_TEST_SUITE_P(Levels, InjectedErrors,
                         ::testing::Values(Param{Op::Lock, 4096}, Param{Op::Unlock, 4096}), param_name);

}  // namespace
}  // namespace zul::crash_tests
