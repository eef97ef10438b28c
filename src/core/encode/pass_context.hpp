#pragma once
// What the steps of a lock or unlock pass work with (the pass's context), what its per-file jobs share
// while they run on the pool, and the retry of its failed files.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/engine_pool.hpp"
#include "core/encode/engine_types.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_length.hpp"
#include "core/manifest/failure_record.hpp"
#include "core/manifest/folders.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// Which way a run goes.
enum class RunKind {
    Lock,
    Unlock,
};

// The tag of a run's log lines, "LOCK" or "UNLOCK".
constexpr std::string_view run_tag(RunKind kind) {
    return kind == RunKind::Lock ? "LOCK" : "UNLOCK";
}

// The operation of the records of a run's directory pass.
constexpr FailureOperation dir_pass_operation(RunKind kind) {
    return kind == RunKind::Lock ? FailureOperation::LockDirs : FailureOperation::UnlockDirs;
}

// Which names a lock run leaves alone.  A short plain name decodes with a PIN surprisingly often, so the
// already-encoded tests may only be trusted where a previous lock of this folder did encode names.
enum class LockMode {
    Fresh,   // from "unlocked": every name is encoded and every file flipped
    Resume,  // relock of a "partial_failure" folder: already-encoded names and "E~" files are kept
};

// Files other programs hold open for writing, by device and inode, with the name of a process holding
// each.
using HeldFiles = std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>;

// The files of `writers`, as HeldFiles.
HeldFiles held_files(const std::vector<platform::FileWriter>& writers);

// What every step of one pass works with.  An engine makes it once per run (and once per round of files
// that appear while it runs, with the round's own failure list); what it refers to outlives the pass.
struct PassContext {
    platform::Platform& platform;
    std::string_view pin;
    RunKind kind;
    LockMode mode;  // a lock's; an unlock's is Fresh
    FlipLength flip_length;
    FlipJournal* journal;                  // makes the names and evidence durable; null: nothing is recorded
    const FlipEvidenceIndex* earlier;      // what the runs before this one recorded; null: nothing
    std::vector<FailureRecord>& failures;  // the steps append their records here, on the engine's thread
    // A lock's: the files other programs hold open for writing, which it leaves as they are; null: none.
    const HeldFiles* held = nullptr;

    // The same context, its records going to `list`.
    PassContext recording_into(std::vector<FailureRecord>& list) const {
        return PassContext{platform, pin, kind, mode, flip_length, journal, earlier, list, held};
    }

    // The name of a process holding the file `info` describes open for writing, or null.
    const std::string* holder_of(const platform::FileInfo& info) const {
        if (held == nullptr)
            return nullptr;
        auto it = held->find({info.device, info.inode});
        return it == held->end() ? nullptr : &it->second;
    }
};

// A failure list appended to from the pool's workers; the mutex is held for one push only.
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

// Hands `value` to the run's reporter, when it has one.
inline void report(const ProgressReporter* reporter, OperationProgress::Value value) {
    if (reporter != nullptr && *reporter)
        (*reporter)(OperationProgress{std::move(value)});
}

// What the per-file jobs of one flip or restore pass share on the pool: the pass's context, the folder
// whose file system the pass flushes, the context's failure list (appended to by the workers) and the
// progress count.
struct PassJobs {
    PassJobs(const PassContext& ctx, std::filesystem::path root, std::uint64_t total,
             const ProgressReporter* reporter, std::int64_t folder_id)
        : ctx(ctx),
          root(std::move(root)),
          total(total),
          reporter(reporter),
          folder_id(folder_id),
          failures(ctx.failures) {}

    const PassContext& ctx;
    std::filesystem::path root;
    std::uint64_t total;
    const ProgressReporter* reporter;  // may be null
    std::int64_t folder_id;
    SharedFailures failures;

    // Counts one more file done and reports Processing for it.  The count and its report are made under
    // a mutex, so the reporter sees the indices in order although the workers finish in any order.
    void count_processed() {
        if (reporter == nullptr || !*reporter) {
            m_processed.fetch_add(1);
            return;
        }
        std::lock_guard lock(m_progress_mutex);
        const std::uint64_t index = m_processed.fetch_add(1) + 1;
        (*reporter)(OperationProgress{OperationProgress::Processing{folder_id, index, total}});
    }

    // Flushes the file system of `root` for the window pass; a failure is logged as "[{tag}] Failed to
    // flush the flip window: {error}".
    platform::IoStatus flush_window() const;

  private:
    std::atomic<std::uint64_t> m_processed{0};
    std::mutex m_progress_mutex;  // orders the Processing reports
};

// The retry of a run's failed files before the run ends: each record in `failures` whose phase is one
// of `phases` and whose path still exists is retried once, in order, with `retry(path)` (true: the file
// no longer fails).  A record whose retry succeeds is dropped and `on_success()` is called right after
// its retry; one whose retry fails, or throws, stays as it was.  Answers how many were dropped.
template <typename Retry, typename OnSuccess>
std::size_t reconcile_failures(platform::Platform& platform, std::vector<FailureRecord>& failures,
                               std::initializer_list<Phase> phases, Retry&& retry, OnSuccess&& on_success) {
    std::size_t dropped = 0;
    std::erase_if(failures, [&](const FailureRecord& record) {
        if (std::ranges::none_of(phases, [&](Phase phase) { return record.phase == phase; }))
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
                               std::initializer_list<Phase> phases, Retry&& retry) {
    return reconcile_failures(platform, failures, phases, retry, [] {});
}

}  // namespace zul::core::encode
