#pragma once
// The per-item work of a lock run: encoding one file name, flipping one file's header under the
// "~~" / "~" suffix protocol, encoding the directory names of a sub-tree bottom-up, the per-file jobs of
// the two parallel passes and the reconciliations that retry a pass's failures once.  Every problem
// becomes a FailureRecord; nothing here aborts a run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
#include "core/encode/flip_journal.hpp"
#include "core/encode/header_evidence.hpp"
#include "core/encode/pass_context.hpp"
#include "core/fileops/file_list.hpp"
#include "core/manifest/failure_record.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// Longest encoded file name: the "~~" suffix then still fits in 255 bytes.
inline constexpr std::size_t MAX_ENCODED_FILE_NAME = 253;
// Longest encoded directory name.
inline constexpr std::size_t MAX_ENCODED_DIR_NAME = 255;
// The reason of an entry left plain because its encoded name would be `size` bytes, over `max`: it begins
// with the prefix by which a record read back from the manifest is known to be one left plain.
std::string too_long_name_reason(std::size_t size, std::size_t max);
// Reasons of the records of entries a lock leaves plain, so a folder holding one never reads as locked.
inline constexpr std::string_view LEFT_PLAIN_NOT_UTF8 = "File name is not valid UTF-8: left as it is";
inline constexpr std::string_view LEFT_PLAIN_CONTROL_CHARACTER =
    "File name holds a control character: left as it is";
inline constexpr std::string_view LEFT_PLAIN_DIR_CONTROL_CHARACTER =
    "Folder name holds a control character: left as it is";
inline constexpr std::string_view LEFT_PLAIN_RESERVED_NAME =
    "File name is reserved for the recovery file: left as it is";
// {} is the name of the process that holds the file open for writing.
inline constexpr std::string_view LEFT_PLAIN_OPEN_FOR_WRITING =
    "File is open for writing in {}: left as it is";
// Entries another program made in the folder while the lock ran, found after its last round.
inline constexpr std::string_view LEFT_PLAIN_APPEARED_FILE =
    "File appeared while the folder was being locked: left as it is";
inline constexpr std::string_view LEFT_PLAIN_APPEARED_DIR =
    "Folder appeared while the folder was being locked: left as it is";
// An entry a walk of the lock listed as a link that is no longer that link when the lock looks again.
inline constexpr std::string_view LEFT_PLAIN_NO_LONGER_A_LINK =
    "Entry was a link when the folder was listed and is not one now: left as it is";

// Their records are built FailureKind::LeftPlain; a stored one is told by its wording alone, so each
// reason must keep the ending the manifest reads that kind back from.
static_assert(LEFT_PLAIN_NOT_UTF8.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_CONTROL_CHARACTER.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_DIR_CONTROL_CHARACTER.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_RESERVED_NAME.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_OPEN_FOR_WRITING.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_APPEARED_FILE.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_APPEARED_DIR.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX) &&
              LEFT_PLAIN_NO_LONGER_A_LINK.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX));

// Why a flip whose evidence the rename pass took wrote nothing (after "header flip: "): the file in the
// window was another one (FILE_REPLACED_BEFORE_FLIP), or its header was no longer the bytes recorded.  The
// file goes back to its name.
inline constexpr std::string_view HEADER_CHANGED_BEFORE_FLIP = HEADER_CHANGED_AFTER_EVIDENCE;

// The flip pass logs its progress every this many flipped files.
inline constexpr std::uint64_t FLIP_PROGRESS_LOG_EVERY = 100;

// What the rename pass read of a file's header, through the descriptor its identity came from: the
// evidence its flip will record, kept so that the flip pass need not open the file once more to take it.
// The flip checks through its own descriptor that the file it inverts is this one (`device`, `inode`)
// and that its header is still these bytes, and writes nothing otherwise.  One is held for every file
// between the two passes, so it keeps only what the flip length cannot tell again (the span is the
// length's span of `size`).
struct KeptHeader {
    std::uint64_t file_index = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    Sha256Digest plain_digest{};
    platform::FileTime modified;

    // The evidence of the file entering the window as `dirty_name`, taken with `length`.
    FlipEvidence evidence(FlipLength length, std::string dirty_name) const;
};

// What the rename pass read of its files' headers, by each file's index in the pass's answer, held from
// the rename pass to the flip pass for every file of a tree at once: so each is one entry of a fixed size
// with no optional around it, its device a slot in a table of the few devices met.
class KeptHeaders {
  public:
    KeptHeaders() = default;
    // `count` entries, each holding nothing.
    explicit KeptHeaders(std::size_t count) : m_entries(count) {}
    // Never while set() runs.
    KeptHeaders(KeptHeaders&& other) noexcept
        : m_entries(std::move(other.m_entries)), m_devices(std::move(other.m_devices)) {}
    KeptHeaders& operator=(KeptHeaders&& other) noexcept {
        m_entries = std::move(other.m_entries);
        m_devices = std::move(other.m_devices);
        return *this;
    }

    std::size_t size() const { return m_entries.size(); }
    // Entry `i` holds `header`.  Calls for different entries may run at once, never beside the others.
    void set(std::size_t i, const KeptHeader& header);
    // What entry `i` holds; nothing past the end or for an entry never set.
    std::optional<KeptHeader> get(std::size_t i) const;
    // Entry `to` takes what entry `from` holds (to <= from, as a list closes up the files it drops).
    void move_entry(std::size_t from, std::size_t to) { m_entries[to] = m_entries[from]; }
    // Keeps the first `count` entries and gives back the room of the others.
    void truncate(std::size_t count);

  private:
    struct Entry {
        std::uint64_t file_index = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        Sha256Digest plain_digest{};
        std::int64_t modified_seconds = 0;
        std::uint32_t modified_nanoseconds = 0;
        std::uint32_t device_slot = 0;  // 1 + the device's place in m_devices; 0: nothing held
    };
    std::vector<Entry> m_entries;
    std::vector<std::uint64_t> m_devices;
    std::mutex m_devices_lock;  // for set(), which may add a device
};

// What renaming one file involves, decided without changing anything.
struct NamePlan {
    enum class Action {
        Skip,    // no valid name: neither renamed nor flipped
        Keep,    // Resume: the name (or its stem before "~" / "~~") is already encoded
        Rename,  // to pair.encoded_name
    };
    Action action = Action::Skip;
    NamePair pair;                         // Rename: identity (when asked for) and both names
    std::optional<FailureRecord> refusal;  // the file must not be renamed; run_file_name answers it
    // The refused file is left plain on purpose and its identity is known: the journal records it so
    // (pair with an empty encoded name), and no unlock or repair ever decodes its name.
    bool record_plain = false;
    // Rename, when the context has a journal and a flip length that inverts something, and the header
    // fits in one read of the flip: what was read of it.
    std::optional<KeptHeader> header;

    // The record that says the file keeps its plain name.
    NamePair plain_record() const { return NamePair{pair.file_index, pair.plain_name, {}}; }
};

// The path of a file after its rename step, unless the rename failed (the flip pass takes exactly these
// files), and the record of a failure (operation "lock", phase "rename_files").
struct NameOutcome {
    std::optional<std::filesystem::path> path_after;
    std::optional<FailureRecord> failure;
};

// True when a relock keeps the name `name` of `entry` (its name, or its stem before "~" / "~~") as already
// encoded: when the context's earlier evidence counts records only, it must record that name as the entry's
// encoded one; otherwise the name must decode and the earlier evidence (if any) must not record it as plain.
bool is_kept_encoded(const PassContext& ctx, const std::filesystem::path& entry, std::string_view name);

// Decides how the name of `file` is encoded with the PIN: refused and left plain on purpose for a name that
// is not valid UTF-8 or holds a control character (the unlock could not tell it from a damaged one), Keep
// (Resume only) for an already-encoded one that the earlier evidence does not record as plain (or, when it
// counts records only, that it records as encoded), else the encoded name, refused when (with a journal to
// record it in) its identity cannot be read, when it is too long or when the file has more than one name
// (hard links); the last two are left plain on purpose (record_plain).
NamePlan plan_file_name(const PassContext& ctx, const std::filesystem::path& file);

// Carries out a plan whose name record is already durable.
NameOutcome run_file_name(const PassContext& ctx, const std::filesystem::path& file, const NamePlan& plan);

// plan_file_name, a durable record of the names in the context's journal (if any), then run_file_name.
NameOutcome conceal_file_name(const PassContext& ctx, const std::filesystem::path& file);

// The result of flipping one file.
struct FlipOutcome {
    enum class Kind { Flipped, AlreadyFlipped, Skipped, Failed };
    Kind kind = Kind::Skipped;
    FailureRecord failure;  // Failed only
};

// What is known about one file before it enters the dirty window.
struct FlipPlan {
    enum class Action {
        Skip,            // no valid name: nothing to do
        AlreadyFlipped,  // Resume: "E~" with an encoded stem
        Flip,            // X -> X~~, flip, X~~ -> X~
        Complete,        // Resume: "X~~" whose evidence tells its state; finish it in place
    };
    Action action = Action::Flip;
    HeaderEvidence dirty_state = HeaderEvidence::Unknown;  // Complete: Plain or Flipped
    std::optional<FlipEvidence> evidence;                  // Flip: to be made durable before the window
    Boxed<FailureRecord> refusal;       // the file must not be touched; run_flip answers it
    std::optional<std::uint64_t> size;  // Flip: the file's size, when its evidence read it
    // With the evidence (Flip) or the record (Complete): the file the flip opens must be this one (device
    // and inode, read with the evidence) with the header the evidence describes, or nothing is written.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> verify;
    // With `verify`, for a span longer than the flip's first read: the digest of that read's plain bytes
    // (ExpectedHeader).  Held apart: such spans are rare.
    Boxed<Sha256Digest> first_read;
    // Complete: the record of the earlier evidence that told its state.
    Boxed<FlipEvidence> recorded;
};

// Decides, without changing anything, what flipping `file` involves: the name tests, the evidence of its
// header (when the context has a journal to record it in and a flip length that inverts something) and,
// in Resume mode, the state of a file already in the window according to the earlier evidence.
// With `kept` (what the rename pass read of the file), the evidence is that, and the file is not opened.
FlipPlan plan_flip(const PassContext& ctx, const std::filesystem::path& file,
                   const KeptHeader* kept = nullptr);

// A file between the steps of its flip, in the window.  It holds no path: a pass holds tens of thousands
// of files in the window at once, and every step is given the file's path as the pass found it, from
// which its names in and out of the window follow.
struct WindowFile {
    bool entered = false;  // renamed into the window by this run (else found there by a relock)
    bool flip = true;      // its header is to be inverted
    bool flipped = false;  // this run inverted it

    // Its name in the window, of the file the pass found at `file`: "X~~" for one this run renamed into
    // it, else `file` itself (a relock found it there).
    std::string dirty(const std::string& file) const;
    // Its name once out of the window ("X~"): dirty() without its last byte.
    std::string clean(const std::string& file) const;
};

// The steps of a plan whose evidence is already durable, each to be made durable before the next: the
// rename into the window (X -> X~~; a relock's "X~~" is already there), the header, the rename out
// (X~~ -> X~).  Each answers the outcome when the file is done with (nothing to do, or a step failed:
// a failure after the rename takes a file this run put in the window back out, flipping it back when
// needed), and nothing while it waits in the window.  `file` is the file's path as the pass found it,
// the same in every step.
std::optional<FlipOutcome> enter_window(const PassContext& ctx, const std::string& file, const FlipPlan& plan,
                                        WindowFile& wait);
std::optional<FlipOutcome> flip_in_window(const PassContext& ctx, const std::string& file,
                                          const FlipPlan& plan, WindowFile& wait);
FlipOutcome leave_window(const PassContext& ctx, const std::string& file, const FlipPlan& plan,
                         const WindowFile& wait);
// The outcome of a file left in the window because a flush failed: its evidence tells its header.
FlipOutcome left_in_window(const std::string& file, const WindowFile& wait, const platform::IoError& error);

// Carries out a plan whose evidence is already durable, one file alone: the three steps, the folder
// flushed after the first and the file after the second.
FlipOutcome run_flip(const PassContext& ctx, const std::filesystem::path& file, const FlipPlan& plan);

// plan_flip, a durable append of the evidence to the context's journal (none without one), then run_flip.
FlipOutcome flip_file(const PassContext& ctx, const std::filesystem::path& file);

// Encodes the directory names of the sub-trees `tops` (each included), bottom-up, with the PIN; the
// run's tag is the log tag and the records' operation.  The names are recorded in the context's journal
// (if any) before the first rename.  Appends to the context's failures one record per unreadable
// directory, over-long name, unrecorded name or failed rename; never fails.
// `walked`, when given, receives the walk with the renames made (which directories it met, under which
// names before and after).
void conceal_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops,
                  DirTree* walked = nullptr);
void conceal_dirs(const PassContext& ctx, const std::filesystem::path& dir);

// The size of a file whose flip told none (see FlipJobState::flipped_sizes).
inline constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// Shared by the flip jobs of one pass.
struct FlipJobState : PassJobs {
    using PassJobs::PassJobs;
    std::atomic<std::uint64_t> flipped{0};
    // After run_lock_flip_pass, by the index of each file in its list: the size its plan read of a file
    // this pass flipped, UNKNOWN_SIZE for the others, so a count of the tree's bytes needs no second look
    // at those files.
    std::vector<std::uint64_t> flipped_sizes;
};

// The whole rename pass over `files` on the pool (run_evidence_pass): the plans, one durable journal
// write of the names per batch, then the renames; each failure is logged and appended to the context's
// failures.  A failed journal write refuses the batch's files (untouched).  Answers the paths after the
// pass of the files whose rename did not fail, in the order of `files`: the flip pass takes those and no
// others.  `files` is rewritten into the answer, so a caller that moves its list in holds one list, not
// two.  `not_renamed`, when given, receives the paths of the other files (still
// their names), in the order of `files`.
// `kept`, when given, receives by the same index as the answer what each plan read of the file's header
// (nothing for the files whose plans read none), for run_lock_flip_pass.
// `identities`, when given, has appended the identity of every file whose name record the journal took
// (its encoded name, or its plain name left on purpose), in no particular order.
fileops::FileList run_lock_rename_pass(const PassContext& ctx, fileops::FileList files,
                                       std::vector<std::string>* not_renamed = nullptr,
                                       KeptHeaders* kept = nullptr,
                                       std::vector<std::uint64_t>* identities = nullptr);

// Counts one finished flip, appends its record and reports Processing for it.
void count_flip(FlipJobState& state, FlipOutcome outcome);

// The whole flip pass over `files` on the pool (run_window_pass): the plans, one durable journal write
// per batch of evidence, then the batch's steps, the folder's file system flushed after its renames into
// the window and after its headers.  A failed journal write refuses the batch's files (untouched); a
// failed flush leaves the files in the window, recorded.  Fills the state's flipped_sizes.  `kept` holds by
// the index of `files` what the rename pass read of their headers (files past its end, or with nothing
// there, have their evidence read by their plans).
void run_lock_flip_pass(FlipJobState& state, const fileops::FileList& files,
                        const KeptHeaders* kept = nullptr);

// Retries once, in order, each "rename_files" record of the context's failures whose path still exists;
// drops the ones that now succeed, appends their new paths to `encoded` (may be null) and returns how many
// it dropped.
std::size_t reconcile_lock_renames(const PassContext& ctx, fileops::FileList* encoded = nullptr);

// As reconcile_lock_renames for "flip_headers" records, with flip_file.
std::size_t reconcile_lock_flips(const PassContext& ctx);

}  // namespace zul::core::encode
