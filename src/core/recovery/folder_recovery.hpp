#pragma once
// Folder recovery: completing, as far as it safely can, the interrupted work that the findings scan
// reveals in one managed folder, under the operation lock "recover", and recording the outcome in the
// manifest as the folder's status and failure count.
//
// The repair steps never overwrite anything and report a HealOutcome instead of failing.  Nothing here
// logs; everything runs on the caller's thread.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/encode/flip_journal.hpp"
#include "core/encode/header_evidence.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/recovery/finding_kinds.hpp"
#include "core/recovery/location.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

// The operation name recover_folder takes the operation lock with.
inline constexpr std::string_view RECOVER_OPERATION = "recover";
// Most scan-and-repair rounds of one call; each round resolves at least one more layer of leftovers.
inline constexpr int MAX_RECOVERY_ROUNDS = 16;

// Who asked for the run.  The automatic sweep leaves a folder whose status is exactly "unlocked" alone
// where the only sign of leftovers is that a name happens to decode (or looks encoded): a user's own
// "Makefile" or "src~" may do so by chance.  The user's own tools repair such findings.
enum class RecoveryMode { Automatic, UserInitiated };

// NotFound: the folder reads as not found (folder_not_found): nothing was scanned or repaired.
enum class HealSummary { Clean, SilentlyHealed, NeedsAttention, HardFailure, NotFound };

// "Clean", "SilentlyHealed", "NeedsAttention", "HardFailure" or "NotFound".
std::string_view heal_summary_name(HealSummary summary);

// The report of one recover_folder call.
struct RetryOutcome {
    std::int64_t folder_id = 0;
    TargetState target_state = TargetState::Ambiguous;
    std::vector<HealedItem> healed;            // every repair that succeeded, then the last round's failures
    std::vector<Finding> needs_user_decision;  // what the last round left to the user, in scan order
    std::vector<HealError> heal_errors;        // the last round's failed repairs, in finding order
    // The lock's records of entries it left plain on purpose that are still there, plain, in the locked
    // folder: no repair conceals them, so they stay the folder's failures.
    std::vector<manifest::FailureRecord> standing_failures;
    HealSummary summary = HealSummary::Clean;
};

// The report as JSON with the members in their fixed order (the standing failures as failure records,
// before the summary); fails with INVALID_PATH_JSON_TEXT when a path
// is not valid UTF-8 (the whole value is then not written).
std::expected<nlohmann::ordered_json, std::string> retry_outcome_to_json(const RetryOutcome& outcome);

// The error of recover_folder.
struct RecoverError {
    struct FolderNotFound {
        std::int64_t folder_id = 0;
    };
    struct ManifestFailure {
        manifest::ManifestError error;
    };
    struct Io {
        platform::IoError error;
    };
    // The PIN does not match the stored check value; nothing was scanned or changed.
    struct WrongPin {};
    // The caller asked the run to stop (the program is exiting); it stopped between two repairs, with the
    // folder's status left as it was, so the next run goes on from there.
    struct Stopped {};
    using Value = std::variant<FolderNotFound, ManifestFailure, Io, WrongPin, Stopped>;
    Value value;

    // NOLINTNEXTLINE(google-explicit-constructor): each kind is the error as it stands
    RecoverError(Value v) : value(std::move(v)) {}
    // A manifest or I/O error that stops the run is its error as it stands, so ZUL_TRY passes either one up.
    // The store's error is copied: g++ 12 takes a moved-from one's text for uninitialized.
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward
    RecoverError(const manifest::ManifestError& error) : value(std::in_place_type<ManifestFailure>, error) {}
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward
    RecoverError(platform::IoError error) : value(std::in_place_type<Io>, std::move(error)) {}

    // The text of the error: its kind, with the folder id or the inner error's text where it has one.
    std::string to_string() const;
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
};

// Scans and repairs the folder `folder_id` with `pin` under the operation lock "recover", repeating scan
// and repair (at most MAX_RECOVERY_ROUNDS) until a round changes nothing, and writes the folder's status
// and failure count after each round.  Refuses at once, changing nothing, when the lock is held (Io) or the
// PIN does not match the stored check value (WrongPin); a manifest read or bookkeeping write that fails is
// ManifestFailure with the repairs done so far kept.  Running it again on its own result changes nothing.
// Once `stop` (when given) reads true, the run ends before its next repair with Stopped and writes no
// status: every repair is complete on its own, so what is left is what an interrupted run leaves.
// A folder that reads as not found is neither scanned nor repaired: it is marked "partial_failure" with the
// one record folder_not_found_failure, which the report also holds as its standing failure, and the summary
// is NotFound.
std::expected<RetryOutcome, RecoverError> recover_folder(platform::Platform& platform,
                                                         manifest::Manifest& manifest, std::int64_t folder_id,
                                                         std::string_view pin, RecoveryMode mode,
                                                         const std::atomic<bool>* stop = nullptr);

// The HealedItem of one repair, and for a Failed outcome also its HealError.
std::pair<HealedItem, std::optional<HealError>> record_heal_result(
    std::string_view kind_name, std::optional<std::filesystem::path> subject, HealOutcome outcome);

// ---- repair steps ----------------------------------------------------------------------------------------

// What the flip evidence says of a "~~" file's header and which header length is known to be safe.
struct DirtyHeader {
    encode::HeaderEvidence state = encode::HeaderEvidence::Unknown;
    std::int64_t conceal_length = 0;  // -1 for the whole file
    // The file's modification time before the header write, when the evidence records it: a run ended
    // inside the write leaves the time of its end.
    std::optional<platform::FileTime> modified;
    // The look that judged the state, through one descriptor (encode::WindowHeader): the record compared,
    // the device and inode of the file read and, for a span longer than the flip's first read, the digest
    // of that read's plain bytes.  A flip writes only to that file while its header is still those bytes.
    std::optional<encode::FlipEvidence> evidence;
    std::pair<std::uint64_t, std::uint64_t> file{};
    std::optional<encode::Sha256Digest> first_read;
};

// The name a restored file ends under: what `stem` decodes to when that is a different plausible name
// (as the unlock engine renames), else the stem itself.
std::string restored_name(std::string_view stem, std::string_view pin);

// Completes a "~~" file toward `target` from the known state of its header: flips it only when the header
// is not yet in the target's form, gives it back its recorded modification time (when known), then renames
// it to base + "~" (Locked) or restored_name(base) (Unlocked).  A header that is neither plain nor flipped by
// the evidence is Failed, nothing touched.  The flip is checked against `header`'s look: another file at
// the name, or a header changed since, or a look without its evidence, is Failed (with the refusal's text)
// with nothing written and the file left where and as it is.
HealOutcome heal_dirty_file(platform::Platform& platform, const std::filesystem::path& path,
                            std::string_view base_name, TargetState target, const DirtyHeader& header,
                            std::string_view pin);

// Renames a file or directory to `new_name` in the same folder; refuses when the destination exists.
HealOutcome rename_back(platform::Platform& platform, const std::filesystem::path& path,
                        std::string_view new_name);

// Renames the hidden root to `plain_name` beside it and clears its hidden bit (errors of the latter
// ignored); refuses when the destination exists.
HealOutcome restore_hidden_folder(platform::Platform& platform, const std::filesystem::path& hidden_root,
                                  std::string_view plain_name);

// Clears the hidden bit of the folder root (already clear: Healed without a write).
HealOutcome clear_hidden_flag(platform::Platform& platform, const std::filesystem::path& root);

// Turns a "~" file back: records its header in `journal`, renames it to base + "~~", inverts its header
// with `conceal_length`, and renames it to restored_name(base); refuses when that name exists.  `judged` is
// the record the caller judged the header by: the file opened to record its header must be the one that
// record is of, its header still the inverted form of those bytes, else Failed with nothing touched.  The
// inversion writes only to the file recorded, while its header is still the bytes recorded; else it writes
// nothing and the file goes back to its "~" name, Failed with the refusal's text.
HealOutcome restore_flipped_file(platform::Platform& platform, const std::filesystem::path& path,
                                 std::string_view base_name, std::int64_t conceal_length,
                                 std::string_view pin, encode::FlipJournal& journal,
                                 const encode::FlipEvidence& judged);

// Deletes this folder's own recovery file and temporary one inside `root` (sidecar::own_recovery_entries
// with the record's original path and inode); a foreign entry at those names stays (nothing of the
// folder's there: Healed).  Failed, nothing touched, when an entry there cannot be examined.
HealOutcome remove_recovery_sidecar(platform::Platform& platform, const std::filesystem::path& root,
                                    std::string_view pin, const manifest::FolderRecord& record);

// Writes a recovery file inside `root` from the folder record (locked_at = now); Failed when the record has
// no locked_conceal_bytes.
HealOutcome synthesize_sidecar(platform::Platform& platform, const std::filesystem::path& root,
                               std::string_view pin, const manifest::FolderRecord& record);

}  // namespace zul::core::recovery
