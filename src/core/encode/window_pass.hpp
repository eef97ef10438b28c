#pragma once
// The per-file pass whose files go through the flip window in three steps, each of which must be on the
// device before the next is made, with a flush of the file system kept in flight through nearly every
// round of steps.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "core/encode/engine_pool.hpp"
#include "core/encode/evidence_pass.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The steps of a window pass over items of type Item, which have a member `bool waiting`.  `make` and
// `commit` run on the engine's thread, `flush` on a thread of its own, the others on the pool.  `enter` and
// `middle` answer true while the item still waits for its next step (false: done with, counted by them).
template <typename Item>
struct WindowSteps {
    std::function<Item(std::size_t index)> make;
    std::function<void(Item&)> plan;                 // takes the item's evidence
    std::function<void(std::vector<Item>&)> commit;  // makes a batch's evidence durable
    std::function<bool(Item&)> enter;                // the rename into the window
    std::function<bool(Item&)> middle;               // the header
    std::function<void(Item&)> leave;                // the rename out
    std::function<platform::IoStatus()> flush;       // of the file system the items are on
    // An item left waiting by a failed flush: it must count it and leave it where its evidence tells (or
    // take it back out).
    std::function<void(Item&, const platform::IoError&)> unflushed;
};

// Runs the pass over `count` items, made EvidenceBatchForTests::for_window(count) at a time.  A batch's files
// enter the window only once its commit is done, and each further step of a file only once a flush that
// started after its step before has succeeded.  The pass is a pipeline of rounds: a round waits for the flush
// launched at the start of the round before, launches the next one, and runs while it is in flight every step
// whose flush has come (the renames into the window of the next half batch, headers, renames out, the next
// commit and plans).  So a slice enters in round r, has its headers inverted in r+2 and leaves in r+4; the
// renames out of the last rounds are left to the run's closing flush.
//
// A failed flush reports the write it lost only once, so every item still waiting for a flush (whose step
// it was to cover, or that ran while it was in flight) goes to `unflushed` once and takes no further step.
// An exception escaping `flush` is its error; one escaping `commit` ends the pass once the round's other
// steps have ended.
template <typename Item>
void run_window_pass(std::size_t count, const WindowSteps<Item>& steps) {
    // Rounds from a slice's renames into the window to its renames out (see above).
    constexpr std::size_t LEAVE_AFTER = 4;
    // Slices a batch enters the window in: fewer files wait in the window at once, and the rounds are
    // short enough for a flush to keep up with them.
    constexpr std::size_t SLICES = 2;
    struct Batch {
        std::vector<Item> items;
        std::size_t entered = 0;     // items handed to `enter` so far
        std::size_t last_round = 0;  // the round its last slice entered in
    };
    // The batches from their plans until their last slice has left, oldest first; a deque keeps every item
    // where it is.
    std::deque<Batch> batches;
    std::deque<Batch*> committed;  // with items still to enter
    std::size_t committed_items = 0;
    Batch* planned = nullptr;  // in an earlier round, not committed yet
    std::vector<Item> none;
    std::vector<Item*> to_enter;
    // Items waiting for a flush: their step made in the round before (`*_new`, the flush launched now
    // covers them) or in the round before that (`*_old`, the flush in flight covers them).
    std::vector<Item*> entered_new, entered_old, middled_new, middled_old;
    // Items whose step before a flush has covered: their header, or their rename out, is next.
    std::vector<Item*> to_middle, to_leave;
    const std::size_t batch_size = EvidenceBatchForTests::for_window(count);
    const std::size_t slice = std::max<std::size_t>(1, (batch_size + SLICES - 1) / SLICES);
    std::optional<std::future<platform::IoStatus>> in_flight;
    std::exception_ptr commit_error;

    auto plan_one = [&](Item& item) { steps.plan(item); };
    auto enter_one = [&](Item* item) { item->waiting = steps.enter(*item); };
    auto middle_one = [&](Item* item) { item->waiting = steps.middle(*item); };
    auto leave_one = [&](Item* item) {
        steps.leave(*item);
        item->waiting = false;
    };
    auto launch_flush = [&] {
        return std::async(std::launch::async, [&steps]() -> platform::IoStatus {
            try {
                return steps.flush();
            } catch (const std::exception& e) {
                return std::unexpected(platform::IoError::custom(platform::IoKind::Other, e.what()));
            } catch (...) {
                return std::unexpected(
                    platform::IoError::custom(platform::IoKind::Other, "unknown exception"));
            }
        });
    };
    std::size_t next = 0;  // the index of the next item to make
    for (std::size_t round = 0;; ++round) {
        if (in_flight) {
            const platform::IoStatus flushed = in_flight->get();
            in_flight.reset();
            if (!flushed) {
                for (auto* list : {&entered_old, &middled_old, &entered_new, &middled_new}) {
                    for (Item* item : *list) {
                        steps.unflushed(*item, flushed.error());
                        item->waiting = false;
                    }
                    list->clear();
                }
            }
        }
        to_middle = std::move(entered_old);
        to_leave = std::move(middled_old);
        entered_old = std::move(entered_new);
        middled_old = std::move(middled_new);
        entered_new.clear();
        middled_new.clear();
        while (!batches.empty() && batches.front().entered == batches.front().items.size() &&
               batches.front().last_round + LEAVE_AFTER < round)
            batches.pop_front();

        to_enter.clear();
        while (to_enter.size() < slice && !committed.empty()) {
            Batch& batch = *committed.front();
            for (; batch.entered < batch.items.size() && to_enter.size() < slice; ++batch.entered)
                to_enter.push_back(&batch.items[batch.entered]);
            batch.last_round = round;
            if (batch.entered == batch.items.size())
                committed.pop_front();
        }
        committed_items -= to_enter.size();
        Batch* committing = nullptr;
        if (planned != nullptr && committed_items < slice) {
            committing = planned;
            planned = nullptr;
        }
        Batch* planning = nullptr;
        if (planned == nullptr && next < count) {
            planning = &batches.emplace_back();
            // Exactly the batch's items: grown by doubling, the vector of a batch would hold room for up
            // to as many again, and a pass holds about four batches at once.
            planning->items.reserve(std::min(batch_size, count - next));
            for (; next < count && planning->items.size() < batch_size; ++next)
                planning->items.push_back(steps.make(next));
        }

        const bool waiting = !entered_old.empty() || !middled_old.empty();
        if (planning == nullptr && committing == nullptr && to_enter.empty() && to_middle.empty() &&
            to_leave.empty() && !waiting)
            break;
        if (waiting)
            in_flight = launch_flush();
        // None of these needs the flush in flight, nor is covered by it.
        auto plan_step = [&] { detail::guarded_for_each(planning ? planning->items : none, plan_one); };
        auto commit_step = [&] {
            if (committing == nullptr)
                return;
            try {
                steps.commit(committing->items);
            } catch (...) {
                commit_error = std::current_exception();
            }
        };
        auto enter_step = [&] { detail::guarded_for_each(to_enter, enter_one); };
        auto middle_step = [&] { detail::guarded_for_each(to_middle, middle_one); };
        auto leave_step = [&] { detail::guarded_for_each(to_leave, leave_one); };
        auto window_steps = [&] { detail::invoke_all(enter_step, middle_step, leave_step); };
        detail::on_engine_arena([&] { detail::invoke_all(plan_step, commit_step, window_steps); });
        if (commit_error)
            std::rethrow_exception(commit_error);
        for (Item* item : to_enter) {
            if (item->waiting)
                entered_new.push_back(item);
        }
        for (Item* item : to_middle) {
            if (item->waiting)
                middled_new.push_back(item);
        }
        if (committing != nullptr) {
            committed.push_back(committing);
            committed_items += committing->items.size();
        }
        if (planning != nullptr)
            planned = planning;
    }
}

}  // namespace zul::core::encode
