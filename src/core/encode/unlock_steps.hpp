#pragma once
// The per-item work of an unlock run: decoding the directory names of a sub-tree top-down, restoring one
// file (inverting its header back under the "~" / "~~" suffix protocol and decoding its name), the
// per-file job of the parallel pass and the reconciliation that retries the pass's failures once.  Every
// problem becomes a FailureRecord; nothing here aborts a run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/boxed.hpp"
#include "core/encode/dir_tree.hpp"
#include "core/encode/engine_types.hpp"
#include "core/encode/evidence_index.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/header_evidence.hpp"
#include "core/encode/pass_context.hpp"
#include "core/fileops/file_list.hpp"
#include "core/manifest/failure_record.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The reason of a file whose name carries the suffix protocol but whose stem does not decode.
inline constexpr std::string_view UNDECODABLE_FILE_REASON =
    "File name is ZUL-encoded but can't be decoded with current PIN (possibly a crashed-lock orphan)";

// The reason of a link the unlock met under an encoded name: it stands where a concealed entry was.
inline constexpr std::string_view UNLOCK_LINK_IN_PLACE =
    "A link stands under an encoded name, in place of a concealed entry: left as it is";

// The reason of a link found under a name the journal records for a concealed folder that is not found
// anywhere else in the tree: the folder was moved aside and the link put in its place.
inline constexpr std::string_view LINK_IN_PLACE_OF_FOLDER =
    "A link stands in place of a concealed folder, which is not found in the folder: left as it is";

// The reasons of a folder the journal records (FlipEvidenceIndex::is_recorded_folder) that a walk of the
// visible tree met nowhere: by its names (plain, then encoded) when the journal has them.
inline constexpr std::string_view FOLDER_OUT_OF_SIGHT =
    "A folder that was concealed is not found in the folder; its files may still be concealed";
inline constexpr std::string_view FOLDER_OUT_OF_SIGHT_NAMED =
    "A folder that was concealed, \"{}\" (concealed as \"{}\"), is not found in the folder; its files may "
    "still be concealed";

// The reason for the recorded folder `folder` met nowhere: FOLDER_OUT_OF_SIGHT_NAMED with its names when
// `evidence` records both as valid UTF-8, else FOLDER_OUT_OF_SIGHT.
std::string folder_out_of_sight_reason(const FlipEvidenceIndex& evidence, std::uint64_t folder);

// The reason of a folder the unlock gave its name that its walk of the files then did not find there: it
// was moved or replaced meanwhile, and the files in it may still be concealed.
inline constexpr std::string_view UNLOCK_FOLDER_GONE =
    "Folder was moved or replaced while the unlock ran; its files may still be concealed: left as it is";

// The reason of a "~" file the unlock leaves because the record of the window it passed through, an
// earlier one than its latest, does not say its header is inverted.
inline constexpr std::string_view HEADER_NOT_AS_RECORDED =
    "header restore: the header is not inverted as the record of its window says: left as it is";

// The reason of a file the unlock gave back a name that is by the journal still one the program gave it:
// another run concealed it again (it took the concealed file for a new one), and only one layer came off.
// The folder is not unlocked and keeps its journal, by which a retry takes off the rest.
inline constexpr std::string_view STILL_CONCEALED =
    "File was concealed more than once and is still under a concealed name: left for a retry";

// The result of restoring one file.
struct RestoreOutcome {
    enum class Kind {
        Restored,   // a "~" or "~~" file whose header was inverted back (or found plain) and renamed
        Untouched,  // no header was inverted back: left alone or only renamed to its decoded name
        Failed,
    };
    Kind kind = Kind::Untouched;
    FailureRecord failure;  // Failed only
};

// A file whose header is restored inside the window and that waits there for its final name: the name
// outside the window may only be given once the restored header is on the device.  It holds no path: a
// pass holds tens of thousands of files in the window at once, and every step is given the file's path
// as the run found it (the path of its failure record), from which where it waits follows.
struct PendingRestore {
    bool entered = false;      // renamed into the window by this run ("E~" -> "E~~"), else found there
    std::string final_name;    // its decoded name, or the bare stem when that does not decode plausibly
    std::string_view label;    // reason prefix of a failed final rename (a constant text)
    bool undecodable = false;  // the stem does not decode: renamed once, and recorded as undecodable
    // Of its header on entering the window, when it has one: the plan's, which outlives the pending restore.
    const FlipEvidence* evidence = nullptr;
    bool header_restored = false;  // this run inverted its header back
    // The header was not inverted back because the file in the window is not the one of the evidence (or
    // not as it was): nothing of it was this run's doing but its name.
    bool header_refused = false;
    // After a failed final rename: back as it entered the window.  The steps take the file's path and the
    // pending restore itself.
    std::function<void(const std::string& file, const PendingRestore&)> undo;
    // Inverts the header back, once the rename into the window is durable; empty when there is nothing
    // left to do (restore_pending_header).
    std::function<platform::IoStatus(const std::string& file, PendingRestore&)> restore_header;

    // Where the file the run found at `file` waits: "E~~" for one this run renamed into the window, else
    // `file` itself.
    std::string dirty(const std::string& file) const;
};

// The header step of a pending restore of the file the run found at `file`: nothing when it is done (or
// there was none), else the outcome of the file, taken back out of the window as it entered.
std::optional<RestoreOutcome> restore_pending_header(const std::string& file, PendingRestore& pending);

// The first stage of a restore: finished (`done`), or waiting for its final rename (`pending`).
struct RestoreStep {
    std::optional<RestoreOutcome> done;
    std::optional<PendingRestore> pending;
};

// What is known about one file before it enters the dirty window.
struct RestorePlan {
    std::optional<FlipEvidence> evidence;  // "E~" files: to be made durable before the window
    Boxed<FailureRecord> refusal;          // the file must not be touched; run_restore answers it
    // Whether the file is one of the engines' own (is_flip_leftover), when the plan had to find out:
    // begin_restore goes by it instead of reading the file's identity again.
    std::optional<bool> own;
    // With the evidence: the device and inode of the file it was taken of.  The header is inverted back
    // only in that file, and only while it is still the bytes the evidence describes; else nothing is
    // written (FILE_REPLACED_BEFORE_RESTORE, HEADER_CHANGED_AFTER_EVIDENCE), the file goes back to its
    // concealed name, and a retry takes it afresh.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> verify;
    // With the evidence, for a span longer than the restore's first read: the digest of that read's plain
    // bytes (ExpectedHeader).  Held apart: such spans are rare.
    Boxed<Sha256Digest> first_read;
};

// Decides, without changing anything, whether restoring `file` inverts its header on entering the window
// (a "~" file that is the engines' own: is_flip_leftover with the earlier evidence) and takes the evidence
// of its header, inverted, when the context has a journal to record it in and a flip length that inverts
// something.  A "~~" file is never planned here: its record says which way its header is, and without one
// it is left as it is.
RestorePlan plan_restore(const PassContext& ctx, const std::filesystem::path& file);

// The first stage of run_restore: everything up to the rename out of the window, which waits in
// `pending` when there is one (with the header, when the rename into the window was made here); `plan`
// must outlive what waits there, which points at its evidence.
RestoreStep begin_restore(const PassContext& ctx, const std::filesystem::path& file, const RestorePlan& plan);

// The second stage, for the file the run found at `file`: the rename out of the window, undone on
// failure.  Call it only once the restored header is on the device (fileops::flush_file_system).
RestoreOutcome finish_restore(const PassContext& ctx, const std::string& file, const PendingRestore& pending);

// Restores one file by the decision table of its name's form, with a plan whose evidence is durable:
// begin_restore, a flush of its folder, its header, a flush of the file's file system, finish_restore.
// The earlier evidence (the records of earlier runs) says whether a file found in the window ("~~") still
// needs its header inverted.  A failure after the rename into the window takes the file back out of it,
// re-inverting its header first when needed.
RestoreOutcome run_restore(const PassContext& ctx, const std::filesystem::path& file,
                           const RestorePlan& plan);

// plan_restore, a durable append of the evidence to the context's journal (none without one), then
// run_restore.
RestoreOutcome restore_file(const PassContext& ctx, const std::filesystem::path& file);

// The walk and the journal record of restore_dirs, without any rename: the decoded name of every
// directory of the sub-trees `tops` whose name decodes to a different plausible one, except those that the
// earlier evidence records under their current name as plain.  A name that cannot be recorded is renamed
// all the same (leaving it would strand it).
DirTree plan_restore_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops);

// The renames of a plan, top-down; a directory whose rename fails keeps its name and nothing below it is
// renamed.  Appends to the context's failures one record per failed rename.
void run_restore_dirs(const PassContext& ctx, DirTree& tree);

// Decodes the directory names of the sub-trees `tops` (each included), each directory before its
// children, with the PIN; the run's tag is the log tag and the records' operation.  The names are recorded
// in the context's journal (if any) before the first rename, and the earlier evidence (if any) is heeded as
// by plan_restore_dirs.  Never fails.
void restore_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops);
void restore_dirs(const PassContext& ctx, const std::filesystem::path& dir);

// Shared by the restore jobs of one pass.
struct UnlockJobState : PassJobs {
    using PassJobs::PassJobs;
    std::atomic<std::uint64_t> restored{0};
};

// Counts one finished restore, appends its record and reports Processing for it.
void count_restore(UnlockJobState& state, RestoreOutcome outcome);

// The whole restore pass over `files` on the pool (run_window_pass): the plans, one durable journal write
// per batch of evidence, the restores up to the window, then a flush of the folder's file system before
// its files leave the window (a failed flush leaves them there, recorded).  A failed journal write refuses
// the batch's "E~" files.
void run_unlock_restore_pass(UnlockJobState& state, const fileops::FileList& files);

// Retries once, in order, each "flip_headers" or "rename_files" record of the context's failures whose path
// still exists; drops the ones that no longer fail and returns how many it dropped.
std::size_t reconcile_unlock_files(const PassContext& ctx);

}  // namespace zul::core::encode
