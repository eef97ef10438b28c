#pragma once
// What the lock and unlock steps share: the process-wide data-parallel pool, the run's failure list, the
// evidence tests of the "~" / "~~" suffix protocol (its name rules are in flip_names.hpp), and the rollback
// of a file that is inside the dirty window when a step fails.

#include <tbb/parallel_for_each.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/encode/engine_types.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_names.hpp"
#include "core/manifest/failure_record.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUL_THREAD_SANITIZER 1
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#endif
#ifndef ZUL_THREAD_SANITIZER
#define ZUL_THREAD_SANITIZER 0
#endif

namespace zul::core::encode {

// The process-wide pool of the engines' per-file passes: one arena with a slot per processor.
tbb::task_arena& engine_arena();

namespace detail {

// The order the pool promises: what the caller did before handing work to it happens before each piece
// of that work starts, and each piece ends before the call returns.  The TBB library keeps that order
// with atomics of its own, which ThreadSanitizer cannot see in the uninstrumented library, so in a
// ThreadSanitizer build the hand-over is announced to it here (elsewhere this does nothing).  It adds no
// order between two pieces of work, so a race between them is still reported.  The announcements use
// fixed addresses, and each piece is made before the hand-over is announced: a piece announces its start
// before it reads anything the caller wrote, its own captures included.
struct PoolHandOver {
    static void before_start() { release(&s_start); }  // the caller, before handing the work over
    static void on_start() { acquire(&s_start); }      // each piece, first
    static void on_end() { release(&s_end); }          // each piece, last
    static void after_end() { acquire(&s_end); }       // the caller, once the pool has returned

  private:
#if ZUL_THREAD_SANITIZER
    static void release(void* sync) {
        __tsan_release(sync);
    }
    static void acquire(void* sync) {
        __tsan_acquire(sync);
    }
#else
    static void release(void*) {}
    static void acquire(void*) {}
#endif
    static inline char s_start = 0;
    static inline char s_end = 0;
};

// Runs `fn()` on the engine arena and returns when it has ended.
template <typename Fn>
void on_engine_arena(Fn&& fn) {
    auto piece = [&] {
        PoolHandOver::on_start();
        fn();
        PoolHandOver::on_end();
    };
    PoolHandOver::before_start();
    engine_arena().execute(piece);
    PoolHandOver::after_end();
}

// parallel_for_each over `items` on the current arena; an exception escaping `fn` is logged and dropped
// there, so it never crosses the pool.
template <typename Range, typename Fn>
void guarded_for_each(Range& items, Fn& fn) {
    auto piece = [&](auto& item) {
        PoolHandOver::on_start();
        try {
            fn(item);
        } catch (const std::exception& e) {
            log::error(log::TARGET_ENCODE, "[ENGINE] per-file job failed unexpectedly: {}", e.what());
        } catch (...) {
            log::error(log::TARGET_ENCODE, "[ENGINE] per-file job failed unexpectedly");
        }
        PoolHandOver::on_end();
    };
    PoolHandOver::before_start();
    tbb::parallel_for_each(items.begin(), items.end(), piece);
    PoolHandOver::after_end();
}

}  // namespace detail

// Runs `fn(item)` for every item on the engine arena and returns when all have ended.  An exception that
// escapes `fn` is logged and dropped there, so it never crosses the pool.
template <typename Range, typename Fn>
void parallel_each(Range& items, Fn&& fn) {
    detail::on_engine_arena([&] { detail::guarded_for_each(items, fn); });
}

// parallel_each over two ranges at once, sharing the arena's threads.
template <typename RangeA, typename FnA, typename RangeB, typename FnB>
void parallel_each_pair(RangeA& a, FnA&& fa, RangeB& b, FnB&& fb) {
    detail::on_engine_arena([&] {
        using detail::PoolHandOver;
        auto first = [&] {
            PoolHandOver::on_start();
            detail::guarded_for_each(a, fa);
            PoolHandOver::on_end();
        };
        auto second = [&] {
            PoolHandOver::on_start();
            detail::guarded_for_each(b, fb);
            PoolHandOver::on_end();
        };
        PoolHandOver::before_start();
        tbb::parallel_invoke(first, second);
        PoolHandOver::after_end();
    });
}

// The reason of a record left by a per-file step that failed unexpectedly (an exception).
inline constexpr std::string_view UNEXPECTED_ERROR_PREFIX = "unexpected error: ";

// Runs `fn()`; an exception escaping it is handed to `on_error(reason)` (UNEXPECTED_ERROR_PREFIX and its
// text), so a per-file step that fails unexpectedly leaves a record instead of vanishing into the pool.
template <typename Fn, typename OnError>
void run_or_record(Fn&& fn, OnError&& on_error) {
    try {
        fn();
    } catch (const std::exception& e) {
        on_error(std::string(UNEXPECTED_ERROR_PREFIX) + e.what());
    } catch (...) {
        on_error(std::string(UNEXPECTED_ERROR_PREFIX) + "unknown exception");
    }
}

// Files per batch of a pass whose evidence is made durable with one journal write.
inline constexpr std::size_t EVIDENCE_BATCH = 4096;

// The batch size the passes below use: EVIDENCE_BATCH, unless a test has set another one so that its small
// trees span many batches.  Only tests set it; a pass reads it once, when it starts.
class EvidenceBatchForTests {
  public:
    static std::size_t get() {
        const std::size_t n = s_size.load(std::memory_order_relaxed);
        return n == 0 ? EVIDENCE_BATCH : n;
    }
    // 0 restores EVIDENCE_BATCH.
    static void set(std::size_t n) { s_size.store(n, std::memory_order_relaxed); }

  private:
    static inline std::atomic<std::size_t> s_size{0};
};

// A per-file pass whose files may only be touched once the evidence taken of them is durable.  Items
// are made `EVIDENCE_BATCH` at a time (`make(index)`); `plan(item)` takes the evidence, `commit(batch)`
// makes a batch's evidence durable on the engine's thread, and `run(item)` does the file's work.  The
// plans of the next batch are made while the current batch runs, so the pool never waits for a whole
// batch of header reads.
//
// `finish(batch)`, when given, runs on the engine's thread once every item of the batch has run.
template <typename Item, typename Make, typename Plan, typename Commit, typename Run, typename Finish>
void run_evidence_pass(std::size_t count, Make&& make, Plan&& plan, Commit&& commit, Run&& run,
                       Finish&& finish) {
    const std::size_t batch_size = EvidenceBatchForTests::get();
    std::vector<Item> current;
    std::vector<Item> next;
    auto fill = [&](std::vector<Item>& batch, std::size_t start) {
        batch.clear();
        for (std::size_t i = start; i < count && i < start + batch_size; ++i)
            batch.push_back(make(i));
    };
    fill(current, 0);
    parallel_each(current, plan);
    commit(current);
    for (std::size_t start = 0; start < count; start += batch_size) {
        fill(next, start + batch_size);
        parallel_each_pair(current, run, next, plan);
        finish(current);
        if (!next.empty())
            commit(next);
        std::swap(current, next);
    }
}

template <typename Item, typename Make, typename Plan, typename Commit, typename Run>
void run_evidence_pass(std::size_t count, Make&& make, Plan&& plan, Commit&& commit, Run&& run) {
    run_evidence_pass<Item>(count, make, plan, commit, run, [](std::vector<Item>&) {});
}

namespace detail {

// Runs two or three `task()`s at once on the current arena and returns when all have ended.  Only up to
// three: with more, TBB makes task objects of its own on one thread for another, which ThreadSanitizer
// cannot see handed over; nest the calls instead.
template <typename... Tasks>
void invoke_all(Tasks&... tasks) {
    static_assert(sizeof...(Tasks) >= 2 && sizeof...(Tasks) <= 3);
    auto piece = [](auto& task) {
        return [&task] {
            PoolHandOver::on_start();
            task();
            PoolHandOver::on_end();
        };
    };
    auto pieces = std::tuple{piece(tasks)...};
    PoolHandOver::before_start();
    std::apply([](auto&... p) { tbb::parallel_invoke(p...); }, pieces);
    PoolHandOver::after_end();
}

}  // namespace detail

// A per-file pass whose files go through the flip window in three steps, each of which must be on the
// device before the next is made: `enter(item)` (the rename into the window; allowed once the batch's
// evidence is durable), `middle(item)` (the header) and `leave(item)` (the rename out).  `enter` and
// `middle` answer true while the item still waits for its next step (false: done with, counted by them).
// Items are made `EVIDENCE_BATCH` at a time (`make(index)`, on the engine's thread); `plan(item)` takes
// the evidence and `commit(batch)` makes a batch's evidence durable, before any of its files enters the
// window.
//
// The pass is a pipeline of rounds with a flush of the file system (`flush()`, on a thread of its own) in
// flight through nearly every round.  A round first waits for the flush launched at the start of the
// round before; that flush started once the round before that had ended, so it covers every step made up
// to then.  It launches the next flush at once, which covers the steps of the round just ended, and then
// runs on the pool, while that flush is in flight, every step whose prerequisite is met:
//   - the renames into the window of the next slice of committed items (half a batch),
//   - the headers of the items whose rename into the window the flush just waited for covers,
//   - the renames out of the items whose header it covers,
//   - the commit of the batch planned last, when the committed items left would not fill the next
//     round's slice, and the plans of a new batch whenever no planned batch waits for its commit.
// So a slice enters in round r, has its headers inverted in r+2 and leaves in r+4: a step made while a
// flush runs never counts as covered by that flush, only by the next one.  The window holds five slices
// at most, and a batch's items live from its plan until its last slice has left.  No flush is launched
// while no item waits for one, and the renames out of the window of the last rounds are left to the
// run's closing flush.
//
// A failed flush hands to `unflushed(item, error)`, which must count it and leave it where its evidence
// tells (or take it back out), every item still waiting for a flush: those whose step that flush was to
// cover, and those whose step ran while it was in flight.  A failed flush reports the write that could
// not be made only once, so a later flush that succeeds says nothing of a step made while the failed
// one ran, which may be the very write that failed.  Each of those items is handed over once and takes
// no further step; an item whose step an earlier flush covered and that has taken its next step since
// is left alone, as is every item of a later round.  An exception escaping `flush()` is its error, and
// one escaping `commit` ends the pass once the round's other steps have ended.
template <typename Item, typename Make, typename Plan, typename Commit, typename Enter, typename Middle,
          typename Leave, typename Flush, typename Unflushed>
void run_window_pass(std::size_t count, Make&& make, Plan&& plan, Commit&& commit, Enter&& enter,
                     Middle&& middle, Leave&& leave, Flush&& flush, Unflushed&& unflushed) {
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
    const std::size_t batch_size = EvidenceBatchForTests::get();
    const std::size_t slice = std::max<std::size_t>(1, (batch_size + SLICES - 1) / SLICES);
    std::optional<std::future<platform::IoStatus>> in_flight;
    std::exception_ptr commit_error;

    auto plan_one = [&](Item& item) { plan(item); };
    auto enter_one = [&](Item* item) { item->waiting = enter(*item); };
    auto middle_one = [&](Item* item) { item->waiting = middle(*item); };
    auto leave_one = [&](Item* item) {
        leave(*item);
        item->waiting = false;
    };
    auto launch_flush = [&] {
        return std::async(std::launch::async, [&flush]() -> platform::IoStatus {
            try {
                return flush();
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
                        unflushed(*item, flushed.error());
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
            for (; next < count && planning->items.size() < batch_size; ++next)
                planning->items.push_back(make(next));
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
                commit(committing->items);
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

// What commit_batch keeps of one item: the record it writes and whether a failed write refuses the item
// (a record that only notes what the pass leaves alone refuses nothing).
template <typename Record>
struct BatchEntry {
    Record record;
    bool refuse_on_failure = true;
};

// The reused buffers of commit_batch: the batch's records and the positions of the items a failed write
// refuses.
template <typename Record>
struct BatchBuffer {
    std::vector<Record> records;
    std::vector<std::size_t> refusable;
};

// The `commit` of an evidence or window pass: makes a batch's records durable with one write before any
// of its files is touched.  `gather(item)` answers the item's BatchEntry, or nothing when the item writes
// none (no plan, or refused already); `append(span of records)` writes them.  When the write fails, the
// error is logged once as "{what_failed}: {error}" and every item whose entry asked for it is handed to
// `refuse(item, error text)`, which must refuse its plan.  A batch with nothing to write writes nothing.
template <typename Record, typename Item, typename Gather, typename Append, typename Refuse>
void commit_batch(std::vector<Item>& batch, BatchBuffer<Record>& buffer, Gather&& gather, Append&& append,
                  Refuse&& refuse, std::string_view what_failed) {
    buffer.records.clear();
    buffer.refusable.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::optional<BatchEntry<Record>> entry = gather(batch[i]);
        if (!entry)
            continue;
        if (entry->refuse_on_failure)
            buffer.refusable.push_back(i);
        buffer.records.push_back(std::move(entry->record));
    }
    if (buffer.records.empty())
        return;
    const platform::IoStatus appended = append(std::span<const Record>(buffer.records));
    if (appended)
        return;
    const std::string error = appended.error().to_string();
    log::error(log::TARGET_ENCODE, "{}: {}", what_failed, error);
    for (const std::size_t i : buffer.refusable)
        refuse(batch[i], error);
}

// The retry of a run's failed files before the run ends: each record in `failures` whose phase is one
// of `phases` and whose path still exists is retried once, in order, with `retry(path)` (true: the file
// no longer fails).  A record whose retry succeeds is dropped and `on_success()` is called right after
// its retry; one whose retry fails, or throws, stays as it was.  Answers how many were dropped.
template <typename Retry, typename OnSuccess>
std::size_t reconcile_failures(platform::Platform& platform, std::vector<FailureRecord>& failures,
                               std::initializer_list<manifest::FolderPhase> phases, Retry&& retry,
                               OnSuccess&& on_success) {
    std::size_t dropped = 0;
    std::erase_if(failures, [&](const FailureRecord& record) {
        if (std::ranges::none_of(phases,
                                 [&](manifest::FolderPhase phase) { return record.phase == to_text(phase); }))
            return false;
        std::filesystem::path path(record.path);
        if (!platform.symlink_status(path))
            return false;
        bool done = false;  // stays false when the retry throws
        run_or_record([&] { done = retry(path); }, [](std::string) {});
        if (!done)
            return false;
        on_success();
        ++dropped;
        return true;
    });
    return dropped;
}

template <typename Retry>
std::size_t reconcile_failures(platform::Platform& platform, std::vector<FailureRecord>& failures,
                               std::initializer_list<manifest::FolderPhase> phases, Retry&& retry) {
    return reconcile_failures(platform, failures, phases, retry, [] {});
}

// The run's failure list, appended to from the pool's workers; the mutex is held for one push only.
class SharedFailures {
  public:
    explicit SharedFailures(std::vector<FailureRecord>& list) : m_list(list) {}
    void push(FailureRecord record) {
        std::lock_guard lock(m_mutex);
        m_list.push_back(std::move(record));
    }

  private:
    std::mutex m_mutex;
    std::vector<FailureRecord>& m_list;
};

// The last component of a path as UTF-8 text; nothing when it is missing or not valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

// True when `name` decodes with the PIN to a non-empty plausible name different from itself.
bool is_already_encoded(std::string_view name, std::string_view pin);

// The flip evidence record that names the "~" or "~~" file `file` (its stem `stem`): a record of the file
// itself (by identity) taken when it entered the window under the name it has now ("~~") or would have had
// there (stem + "~~"); null otherwise, so a record of a window the file has long left says nothing.
// `known_index`, when given, is the file's identity, already read.
const FlipEvidence* evidence_naming(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                    const std::filesystem::path& file, std::string_view stem,
                                    std::optional<std::uint64_t> known_index = std::nullopt);

// True when a "~" or "~~" file with the stem `stem` is one of the engines' own: the folder's flip evidence
// names the file, or the journal records `stem` as the name it gave the file, or (only where the evidence
// does not count records only) its stem passes the already-encoded test and the journal does not record
// its name as plain (a rename that failed).  A user's own "notes.txt~" is none of these, and no engine or
// repair inverts it.
// `known_index`, when given, is the file's identity, already read.
bool is_flip_leftover(platform::Platform& platform, const std::filesystem::path& file, std::string_view stem,
                      std::string_view pin, const FlipEvidenceIndex& evidence,
                      std::optional<std::uint64_t> known_index = std::nullopt);

// `path` with its last component replaced by `name`.
std::filesystem::path with_name(const std::filesystem::path& path, std::string_view name);

// Takes a file back out of the dirty window after a step inside it failed: `dirty` is its name in the
// window, `before` its name and `before_state` its header state on entering.  With evidence the header
// is compared and, when it is the other way round, flipped once more; without evidence it is flipped
// once more only when `header_changed` says this run's flip completed; a header flipped back is flushed to
// the disk.  Then the file is moved back to `before` with one plain rename.  A header that matches neither
// state, or cannot be flipped back, keeps the file in the window, where the evidence tells its state. Returns
// true when the file is back.
bool roll_back_window(platform::Platform& platform, const std::filesystem::path& dirty,
                      const std::filesystem::path& before, std::int64_t n, const FlipEvidence* evidence,
                      HeaderEvidence before_state, bool header_changed);

// A manifest error as the engines answer it.
inline std::unexpected<EngineError> manifest_failure(manifest::ManifestError e) {
    return std::unexpected(engine_manifest_error(std::move(e)));
}

// Hands `value` to the run's reporter, when it has one.
inline void report(const ProgressReporter* reporter, OperationProgress::Value value) {
    if (reporter != nullptr && *reporter)
        (*reporter)(OperationProgress{std::move(value)});
}

// Counts one more file done and reports Processing for it.  The count and its report are made under
// `mutex`, so the reporter sees the indices in order although the workers finish in any order.
inline void count_processed(const ProgressReporter* reporter, std::mutex& mutex,
                            std::atomic<std::uint64_t>& done, std::int64_t folder_id, std::uint64_t total) {
    if (reporter == nullptr || !*reporter) {
        done.fetch_add(1);
        return;
    }
    std::lock_guard lock(mutex);
    const std::uint64_t index = done.fetch_add(1) + 1;
    (*reporter)(OperationProgress{OperationProgress::Processing{folder_id, index, total}});
}

// The end of a lock (`locking`) or unlock run over the folder at `root`.  The folder's file system is
// flushed first (its headers are overwrites in place and must be on the device before the manifest and
// the dropped evidence can outrun them); a failed flush becomes the record {root, "Failed to flush to
// disk: {error}", "lock"|"unlock", "flush"}.  Then the folder is marked locked or unlocked with its failure
// count; a clean run clears its failure rows (and, unlocking, the journal), any other ends
// "partial_failure" with its records.  Answers the final status, or the manifest's error.
std::expected<manifest::FolderStatus, manifest::ManifestError> finish_run(
    manifest::Manifest& manifest, platform::Platform& platform, std::int64_t folder_id,
    const std::filesystem::path& root, bool locking, std::vector<FailureRecord>& failures,
    FlipJournal& journal);

// The first checks of a lock or unlock run: WrongPin when `pin` fails the stored check value, the
// manifest's error when the folders cannot be read, FolderNotFound without a record of `folder_id`;
// otherwise a copy of that record.  Changes nothing.
std::expected<manifest::FolderRecord, EngineError> checked_folder_record(manifest::Manifest& manifest,
                                                                         std::string_view pin,
                                                                         std::int64_t folder_id);

}  // namespace zul::core::encode
