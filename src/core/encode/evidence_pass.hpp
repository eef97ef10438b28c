#pragma once
// The per-file passes whose files may only be touched once the evidence taken of them is durable: files
// go through them in batches, each batch's evidence made durable with one journal write before any of its
// files is touched.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/engine_pool.hpp"
#include "core/encode/flip_journal.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// Files per batch of a pass whose evidence is made durable with one journal write.
inline constexpr std::size_t EVIDENCE_BATCH = 4096;
// A window pass makes about this many batches of a tree, whatever its size: each round of its pipeline
// ends with a flush of the whole file system, so batches of a fixed size would make the flushes grow with
// the tree.
inline constexpr std::size_t WINDOW_BATCHES = 4;
// The largest batch of a window pass: every file of a batch is held from its plan until it has left the
// window, so past this size (4 x 32,768 files) the flushes grow with the tree again rather than the memory.
inline constexpr std::size_t MAX_WINDOW_BATCH = 32768;

// The batch size the passes use: EVIDENCE_BATCH, unless a test has set another one so that its small
// trees span many batches.  Only tests set it; a pass reads it once, when it starts.
class EvidenceBatchForTests {
  public:
    static std::size_t get() {
        const std::size_t n = s_size.load(std::memory_order_relaxed);
        return n == 0 ? EVIDENCE_BATCH : n;
    }
    // The batch size of a window pass over `count` files: the one a test set, else count / WINDOW_BATCHES
    // (rounded up) within EVIDENCE_BATCH and MAX_WINDOW_BATCH.
    static std::size_t for_window(std::size_t count) {
        const std::size_t n = s_size.load(std::memory_order_relaxed);
        if (n != 0)
            return n;
        return std::clamp((count + WINDOW_BATCHES - 1) / WINDOW_BATCHES, EVIDENCE_BATCH, MAX_WINDOW_BATCH);
    }
    // 0 restores EVIDENCE_BATCH.
    static void set(std::size_t n) { s_size.store(n, std::memory_order_relaxed); }

  private:
    static inline std::atomic<std::size_t> s_size{0};
};

// The steps of an evidence pass over items of type Item.  `plan` and `run` run on the pool, the others on
// the engine's thread.
template <typename Item>
struct EvidenceSteps {
    std::function<Item(std::size_t index)> make;
    std::function<void(Item&)> plan;                 // takes the item's evidence
    std::function<void(std::vector<Item>&)> commit;  // makes a batch's evidence durable
    std::function<void(Item&)> run;                  // does the file's work
};

// Runs the pass over `count` items, made EvidenceBatchForTests::for_window(count) at a time: the plans of a
// batch, its commit, then its items' work.  The plans of the next batch are made while the current batch
// runs, so the pool never waits for a whole batch of header reads.
template <typename Item>
void run_evidence_pass(std::size_t count, const EvidenceSteps<Item>& steps) {
    // Each batch's commit is a flush of the journal: sized as a window pass's, so that their number does
    // not grow with the tree either.  Two batches are held at once, fewer than a window pass holds.
    const std::size_t batch_size = EvidenceBatchForTests::for_window(count);
    std::vector<Item> current;
    std::vector<Item> next;
    auto fill = [&](std::vector<Item>& batch, std::size_t start) {
        batch.clear();
        for (std::size_t i = start; i < count && i < start + batch_size; ++i)
            batch.push_back(steps.make(i));
    };
    fill(current, 0);
    parallel_each(current, steps.plan);
    steps.commit(current);
    for (std::size_t start = 0; start < count; start += batch_size) {
        fill(next, start + batch_size);
        parallel_each_pair(current, steps.run, next, steps.plan);
        if (!next.empty())
            steps.commit(next);
        std::swap(current, next);
    }
}

// What a batch commit keeps of one item: the record it writes and whether a failed write refuses the item
// (a record that only notes what the pass leaves alone refuses nothing).
template <typename Record>
struct BatchEntry {
    Record record;
    bool refuse_on_failure = true;
};

// The `commit` of an evidence or window pass, with its reused buffers (the batch's records and the
// positions of the items a failed write refuses).
template <typename Record>
class BatchBuffer {
  public:
    // Makes a batch's records durable with one write before any of its files is touched.  `gather(item)`
    // answers the item's BatchEntry, or nothing when the item writes none (no plan, or refused already);
    // `append(span of records)` writes them.  When the write fails, the error is logged once as
    // "{what_failed}: {error}" and every item whose entry asked for it is handed to `refuse(item, error
    // text)`, which must refuse its plan.  A batch with nothing to write writes nothing.
    template <typename Item, typename Gather, typename Append, typename Refuse>
    void commit(std::vector<Item>& batch, Gather&& gather, Append&& append, Refuse&& refuse,
                std::string_view what_failed) {
        m_records.clear();
        m_refusable.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            std::optional<BatchEntry<Record>> entry = gather(batch[i]);
            if (!entry)
                continue;
            if (entry->refuse_on_failure)
                m_refusable.push_back(i);
            m_records.push_back(std::move(entry->record));
        }
        if (m_records.empty())
            return;
        const platform::IoStatus appended = append(std::span<const Record>(m_records));
        if (appended)
            return;
        const std::string error = appended.error().to_string();
        log::error(log::TARGET_ENCODE, "{}: {}", what_failed, error);
        for (const std::size_t i : m_refusable)
            refuse(batch[i], error);
    }

  private:
    std::vector<Record> m_records;
    std::vector<std::size_t> m_refusable;
};

// The commit of a pass's flip evidence: the evidence of every item whose plan (`item.plan`) took some and
// is not refused is made durable in `journal` with one write (BatchBuffer::commit), each of those items
// refused by `refuse(item, error text)` when the write fails.  The journal is only used when there is
// evidence to write.
template <typename Item, typename Refuse>
void commit_flip_evidence(BatchBuffer<FlipEvidence>& buffer, std::vector<Item>& batch, FlipJournal* journal,
                          Refuse&& refuse, std::string_view what_failed) {
    buffer.commit(
        batch,
        [](const Item& item) -> std::optional<BatchEntry<FlipEvidence>> {
            if (item.plan.evidence && !item.plan.refusal)
                return BatchEntry<FlipEvidence>{*item.plan.evidence, true};
            return std::nullopt;
        },
        [&](std::span<const FlipEvidence> records) { return journal->append(records); }, refuse, what_failed);
}

}  // namespace zul::core::encode
