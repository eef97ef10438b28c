/*
 * Checks the order in which a window pass takes its items through commit, enter, middle and leave,
 * with flushes in between. A pass runs with callbacks that do no file work and only stamp each
 * step with the next tick of one shared counter, so the tests can afterwards compare any two
 * events as plain integers. The tests use those stamps to check that steps are separated by
 * successful flushes, that the number of flushes stays bounded, and that a failed flush hands the
 * right items over. The last test compares batch sizes between the window pass and the evidence
 * pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "core/encode/window_pass.hpp"

namespace zul::core::encode::test {
namespace {

// What happened to one item, as numbers of one clock shared by the items and the flushes.
struct Item {
    std::size_t index = 0;
    bool waiting = false;
};

// Stamps start at 1, so 0 in a stamp field means that the step never happened to this item.
struct Trace {
    int committed = 0, entered = 0, middled = 0, left = 0, unflushed = 0;
    // A count rather than a stamp: a second handover would merely overwrite `unflushed`, but here
    // it shows up as 2.
    int handed_over = 0;  // times
};

struct Flush {
    int start = 0, end = 0;
    bool ok = true;
};

// Runs the window pass over `count` items: every `done_at_enter`-th item is done with at its rename into
// the window, every `done_at_middle`-th at its header; the `failing`-th flush fails (0: none).
struct PassRun {
    std::size_t count;
    std::size_t done_at_enter = 5;
    std::size_t done_at_middle = 7;
    int failing = 0;

    // Atomic, so steps stamped from different threads still get distinct, ordered values. Neither
    // the clock nor `flushes` is reset by run(), so each PassRun serves for a single run.
    std::atomic<int> clock{0};
    std::vector<Trace> traces;
    std::vector<Flush> flushes;

    void run() {
        // Sized before the pass starts, so the callbacks only write to existing elements and the
        // vector never reallocates under them.
        traces.assign(count, {});
        run_window_pass<Item>(count, {
                                         .make = [](std::size_t i) { return Item{i}; },
                                         .plan = [](Item&) {},
                                         .commit =
                                             [&](std::vector<Item>& batch) {
                                                 // One tick for the whole batch: its items share a
                                                 // commit stamp, and each one's enter stamp must be
                                                 // greater.
                                                 const int now = ++clock;
                                                 for (auto& item : batch)
                                                     traces[item.index].committed = now;
                                             },
                                         .enter =
                                             [&](Item& item) {
                                                 traces[item.index].entered = ++clock;
                                                 // False means the item is done with and takes no
                                                 // further step. Index 0 is a multiple of everything,
                                                 // so it always ends here.
                                                 return item.index % done_at_enter != 0;
                                             },
                                         .middle =
                                             [&](Item& item) {
                                                 traces[item.index].middled = ++clock;
                                                 return item.index % done_at_middle != 0;
                                             },
                                         .leave = [&](Item& item) { traces[item.index].left = ++clock; },
                                         .flush = [&]() -> platform::IoStatus {
                                             Flush f;
                                             // Start and end take separate ticks, so a step made
                                             // while the flush runs gets a stamp between them and
                                             // can be told from one made before it.
                                             f.start = ++clock;
                                             // `failing` counts from 1 while size() is the number
                                             // of flushes already recorded, so the third flush
                                             // compares 2 + 1. The 0 default never matches.
                                             f.ok = static_cast<int>(flushes.size()) + 1 != failing;
                                             f.end = ++clock;
                                             // Recorded before the failure is returned, so the
                                             // failed flush is found at index `failing` - 1. The
                                             // append takes no lock and relies on flush calls not
                                             // overlapping.
                                             flushes.push_back(f);
                                             if (!f.ok)
                                                 return std::unexpected(platform::IoError::custom(
                                                     platform::IoKind::Other, "flush failed"));
                                             return {};
                                         },
                                         .unflushed =
                                             [&](Item& item, const platform::IoError&) {
                                                 traces[item.index].unflushed = ++clock;
                                                 ++traces[item.index].handed_over;
                                             },
                                     });
    }

    // True when a flush that succeeded started after `after` and ended before `before`.
    bool flushed_between(int after, int before) const {
        // Both comparisons are strict. With a step at 4 and the next at 7, a flush from 5 to 6
        // counts; one from 3 to 5 does not, since it had begun before the step was made.
        for (const auto& f : flushes) {
            if (f.ok && f.start > after && f.end < before)
                return true;
        }
        return false;
    }
};

TEST(WindowPass, EachStepWaitsForAFlushOfTheOneBeforeAcrossBatches) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, EVIDENCE_BATCH, 2 * EVIDENCE_BATCH + 7}) {
        SCOPED_TRACE(count);
        PassRun pass{count};
        pass.run();
        for (std::size_t i = 0; i < count; ++i) {
            const Trace& t = pass.traces[i];
            ASSERT_GT(t.committed, 0) << i;
            ASSERT_GT(t.entered, t.committed) << i;
            EXPECT_EQ(t.unflushed, 0) << i;
            if (i % pass.done_at_enter == 0) {
                // Stamps are never negative, so a sum of 0 means that neither step happened.
                EXPECT_EQ(t.middled + t.left, 0) << i;
                continue;
            }
            EXPECT_TRUE(pass.flushed_between(t.entered, t.middled)) << i;
            if (i % pass.done_at_middle == 0) {
                EXPECT_EQ(t.left, 0) << i;
                continue;
            }
            EXPECT_TRUE(pass.flushed_between(t.middled, t.left)) << i;
        }
        // One flush per half batch entering the window, and two more for the last half's headers.
        const std::size_t batches = (count + EVIDENCE_BATCH - 1) / EVIDENCE_BATCH;
        EXPECT_LE(pass.flushes.size(), 2 * batches + 2);
    }
}

TEST(WindowPass, TheBatchesGrowWithTheTreeSoTheFlushesDoNot) {
    // The expected batch is the count divided by WINDOW_BATCHES, rounded up and held between
    // EVIDENCE_BATCH and MAX_WINDOW_BATCH. The entry one past a full window pins the rounding, and
    // the last one the upper limit.
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {0, EVIDENCE_BATCH},
        {1, EVIDENCE_BATCH},
        {WINDOW_BATCHES * EVIDENCE_BATCH, EVIDENCE_BATCH},
        {WINDOW_BATCHES * EVIDENCE_BATCH + 1, EVIDENCE_BATCH + 1},
        {100000, 25000},
        {WINDOW_BATCHES * MAX_WINDOW_BATCH, MAX_WINDOW_BATCH},
        {1000000, MAX_WINDOW_BATCH},
    };
    for (const auto& [count, batch] : sizes)
        EXPECT_EQ(EvidenceBatchForTests::for_window(count), batch) << count;
    // Up to the largest batch, a larger tree makes no more flushes than a smaller one.
    std::size_t most = 0;
    for (const std::size_t count :
         {std::size_t{20000}, std::size_t{100000}, WINDOW_BATCHES * MAX_WINDOW_BATCH}) {
        SCOPED_TRACE(count);
        PassRun pass{count};
        pass.run();
        // The limit does not depend on `count`, which is what shows that growth goes into the
        // batches and not into more flushes.
        EXPECT_LE(pass.flushes.size(), 2 * WINDOW_BATCHES + 2);
        most = std::max(most, pass.flushes.size());
    }
    // Without this, a pass that never flushed would satisfy the upper limit above.
    EXPECT_GT(most, 0u);
}

TEST(WindowPass, AFailedFlushHandsOverExactlyTheItemsWhoseStepItWasToCover) {
    const std::size_t count = 3 * EVIDENCE_BATCH + 11;
    for (const int failing : {1, 2, 4}) {
        SCOPED_TRACE(failing);
        PassRun pass{count};
        pass.failing = failing;
        pass.run();
        // Must be an ASSERT, because the next line indexes the failed flush.
        ASSERT_GE(static_cast<int>(pass.flushes.size()), failing);
        const Flush failed = pass.flushes[static_cast<std::size_t>(failing - 1)];
        // A step made while the failed flush ran is handed over too: the error it reported may be that
        // step's, and no later flush reports it again.
        const int next_start = static_cast<int>(pass.flushes.size()) > failing
                                   ? pass.flushes[static_cast<std::size_t>(failing)].start
                                   : std::numeric_limits<int>::max();
        int handed_over = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // A step that never happened is 0, so the maximum picks `entered` for an item that had
            // no middle step.
            const Trace& t = pass.traces[i];
            // The last step an item made is the one a flush had to cover.
            const int last = std::max(t.entered, t.middled);
            const bool waiting_on_failed = t.unflushed > 0;
            if (waiting_on_failed) {
                ++handed_over;
                EXPECT_EQ(t.handed_over, 1) << i;
                // When the failed flush was the last one, `next_start` is the largest int and this
                // holds for any real stamp.
                EXPECT_LT(last, next_start) << i;
                EXPECT_GT(t.unflushed, failed.end) << i;
                EXPECT_EQ(t.left, 0) << i;
                continue;
            }
            // Every other item that still waited after a step went on only past a flush that succeeded.
            if (t.middled > 0) {
                EXPECT_TRUE(pass.flushed_between(t.entered, t.middled)) << i;
            }
            if (t.left > 0) {
                EXPECT_TRUE(pass.flushed_between(t.middled, t.left)) << i;
            }
            // The middle rule counts only if that step was made: item 7 finishes at its header,
            // but if it never got there it must have been handed over instead.
            const bool done = i % pass.done_at_enter == 0 || (t.middled > 0 && i % pass.done_at_middle == 0);
            EXPECT_TRUE(done || t.left > 0) << i << " was neither finished nor handed over";
        }
        // Shows that the failure reached at least one item, so the checks in the branch above
        // really ran.
        EXPECT_GT(handed_over, 0);
    }
}

// The batch size a test sets is the one both passes use, from their start to their end; 0 restores
// EVIDENCE_BATCH.
TEST(WindowPass, BothPassesUseTheBatchSizeATestSets) {
    // The batch size is shared state that outlasts this test, so a destructor puts it back on
    // every way out of the scope.
    struct Restore {
        ~Restore() { EvidenceBatchForTests::set(0); }
    } restore;
    for (const std::size_t size : {std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(size);
        EvidenceBatchForTests::set(size);
        const std::size_t count = 10;
        // Size 3 splits 10 items into (10 + 2) / 3 = 4 batches. Size 0 is handled apart to avoid
        // dividing by zero, and expects all 10 items to fit in one default batch.
        const std::size_t batches = size == 0 ? 1 : (count + size - 1) / size;
        std::vector<std::size_t> window_batches;
        run_window_pass<Item>(
            count, {
                       .make = [](std::size_t i) { return Item{i}; },
                       .plan = [](Item&) {},
                       .commit = [&](std::vector<Item>& batch) { window_batches.push_back(batch.size()); },
                       .enter = [](Item&) { return true; },
                       .middle = [](Item&) { return true; },
                       .leave = [](Item&) {},
                       .flush = []() -> platform::IoStatus { return {}; },
                       .unflushed = [](Item&, const platform::IoError&) {},
                   });
        std::vector<std::size_t> evidence_batches;
        run_evidence_pass<Item>(
            count, {
                       .make = [](std::size_t i) { return Item{i}; },
                       .plan = [](Item&) {},
                       .commit = [&](std::vector<Item>& batch) { evidence_batches.push_back(batch.size()); },
                       .run = [](Item&) {},
                   });
        EXPECT_EQ(window_batches.size(), batches);
        // Compares the sizes in commit order, not just how many batches there were.
        EXPECT_EQ(evidence_batches, window_batches);
        if (size != 0) {
            // The last batch holds the remainder, 10 % 3 = 1. This works only for a size that does
            // not divide `count`, since an even split would end with a full batch and a remainder
            // of 0.
            EXPECT_EQ(window_batches.back(), count % size);
        }
    }
}

}  // namespace
}  // namespace zul::core::encode::test
