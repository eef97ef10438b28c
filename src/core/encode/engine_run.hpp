#pragma once
// The opening and the end of a lock or unlock run, the same for both: the checks made before anything
// changes, the evidence of the runs before, the run's timing lines and its last entry in the manifest.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/encode/engine_types.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/pass_context.hpp"
#include "core/encode/stopwatch.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The checks a run makes before it changes anything, in this order: the PIN against the stored check
// value (WrongPin), the folder's record (the manifest's error, FolderNotFound), a status the run starts
// from (a lock: "unlocked" or "partial_failure", else an InvalidInput error; an unlock: "locked" or
// "partial_failure", else NotLocked, and a recorded flip length, else an InvalidData error), and its
// volume (VolumeOffline).  Answers a copy of the record; changes no file.
std::expected<manifest::FolderRecord, EngineError> open_run(manifest::Manifest& manifest,
                                                            platform::Platform& platform, RunKind kind,
                                                            std::string_view pin, std::int64_t folder_id);

// What the runs before recorded in the folder's journal, read before this run appends to it; a journal
// that cannot be read is logged and reads as empty.  Only recorded entries count as the program's own
// (records_only) when the journal was read and the folder is visible (there a missing journal, read as an
// empty one, means that nothing was concealed yet) or the journal was found: a hidden root without one has
// lost its records (the data folder went, or the folder came back by its recovery file), and only there is
// the shape of a name all that is left to go by.
FlipEvidenceIndex read_earlier_evidence(platform::Platform& platform, const FlipJournal& journal,
                                        RunKind kind, bool visible);

// The time a run takes from its start to its answer, told by two performance lines.
class RunClock {
  public:
    // Starts the clock and logs "[PERF][{tag}] folder_id={id} external={..} conceal_bytes={..} start",
    // external telling whether `root` is on an external volume.
    RunClock(platform::Platform& platform, RunKind kind, std::int64_t folder_id,
             const std::filesystem::path& root, std::int64_t conceal_bytes);

    // Logs "[PERF][{tag}] folder_id={id} external={..} files={files_total} status={status}
    // total_elapsed_ms={ms}", reports Finished with the result's failures and answers the result.
    FolderOpResult finish(FolderOpResult result, const ProgressReporter* reporter) const;

  private:
    Stopwatch m_watch;
    RunKind m_kind;
    std::int64_t m_folder_id;
    bool m_external;
};

// The end of a run over the folder at `root`, with the context's failures and journal (which it must
// have).  The folder's file system is flushed first (its headers are overwrites in place and must be on
// the device before the manifest and the dropped evidence can outrun them); a failed flush becomes the
// record {root, "Failed to flush to disk: {error}", "lock"|"unlock", "flush"}.  Then the folder is marked
// locked or unlocked with its failure count; a clean run clears its failure rows (and, unlocking, the
// journal), any other ends "partial_failure" with its records.  Answers the final status, or the
// manifest's error.
std::expected<manifest::FolderStatus, EngineError> finish_run(manifest::Manifest& manifest,
                                                              const PassContext& ctx, std::int64_t folder_id,
                                                              const std::filesystem::path& root);

}  // namespace zul::core::encode
