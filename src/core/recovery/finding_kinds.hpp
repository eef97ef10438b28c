#pragma once
// The vocabulary of a folder's integrity report: the sixteen finding kinds, the heal outcome of one
// repair, their JSON forms, and how findings and failed repairs become the failure records the user reads.
//
// Everything here is a plain value or a pure function: nothing touches the disk, logs or keeps state.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/manifest/failure_record.hpp"
#include "core/sidecar/sidecar.hpp"

namespace zul::core::recovery {

using manifest::FailureRecord;
using sidecar::RecoveryMetadata;

// The kinds in their fixed order; the value is also the index of the kind's alternative in Finding.
enum class FindingKind {
    EncodedFileNoSuffix,
    DirtyFile,
    CleanFlippedFile,
    EncodedDir,
    EncodedRoot,
    UndecodableFile,
    MissingRecoveryFile,
    StaleRecoveryFile,
    OrphanRecoveryFile,
    HiddenFlagSet,
    CorruptRecoveryFile,
    UndecodableDir,
    StatusMismatch,
    TargetAmbiguous,
    UnencodedFile,
    TraversalError,
};

inline constexpr std::size_t FINDING_KIND_COUNT = 16;

// The kind's name ("EncodedFileNoSuffix", "DirtyFile", ...), as JSON, heal reports and failure phases
// write it.
std::string_view finding_kind_name(FindingKind kind);

// The kind of the given name, or nothing for any other text (compared exactly).
std::optional<FindingKind> finding_kind_from_name(std::string_view name);

namespace findings {

// A file with an encoded name and no suffix; `deciphered_name` is what the name decodes to.
struct EncodedFileNoSuffix {
    std::filesystem::path path;
    std::string deciphered_name;
    bool operator==(const EncodedFileNoSuffix&) const = default;
};
// A file named with the dirty suffix "~~"; `base_name` is the name without it.
struct DirtyFile {
    std::filesystem::path path;
    std::string base_name;
    bool operator==(const DirtyFile&) const = default;
};
// A file with the clean suffix "~" in an unlocked tree; `base_name` is the name without it.
struct CleanFlippedFile {
    std::filesystem::path path;
    std::string base_name;
    bool operator==(const CleanFlippedFile&) const = default;
};
// A directory whose name is still encoded in an unlocked tree.
struct EncodedDir {
    std::filesystem::path path;
    std::string deciphered_name;
    bool operator==(const EncodedDir&) const = default;
};
// The hidden root of a folder that points to unlocked; `deciphered_name` is the folder's plain name.
struct EncodedRoot {
    std::filesystem::path path;
    std::string deciphered_name;
    bool operator==(const EncodedRoot&) const = default;
};
// A file name that looks encoded but does not decode with the PIN; `reason` is the decoder's text.
struct UndecodableFile {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const UndecodableFile&) const = default;
};
// A hidden root without its recovery file.
struct MissingRecoveryFile {
    std::filesystem::path root;
    bool operator==(const MissingRecoveryFile&) const = default;
};
// A recovery file left inside an unlocked folder.
struct StaleRecoveryFile {
    std::filesystem::path root;
    bool operator==(const StaleRecoveryFile&) const = default;
};
// A recovery file that belongs to no managed folder (no scan produces it).
struct OrphanRecoveryFile {
    std::filesystem::path root;
    RecoveryMetadata metadata;
    bool operator==(const OrphanRecoveryFile&) const = default;
};
// The hidden attribute still set on an unlocked folder.
struct HiddenFlagSet {
    std::filesystem::path root;
    bool operator==(const HiddenFlagSet&) const = default;
};
// A recovery file that exists but is refused; `reason` is the refusal text without its lead-in.
struct CorruptRecoveryFile {
    std::filesystem::path root;
    std::string reason;
    // Written by a newer program (SidecarError::is_newer_format): not damaged, kept for that program.
    bool newer_format = false;
    bool operator==(const CorruptRecoveryFile&) const = default;
};
// A directory name that looks encoded but does not decode with the PIN.
struct UndecodableDir {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const UndecodableDir&) const = default;
};
// The manifest's "locked"/"unlocked" contradicted by the disk; `disk_evidence` names both paths.
struct StatusMismatch {
    std::string manifest_status;
    std::string disk_evidence;
    bool operator==(const StatusMismatch&) const = default;
};
// Neither status nor disk tell in which direction to complete the folder.
struct TargetAmbiguous {
    std::string evidence;
    bool operator==(const TargetAmbiguous&) const = default;
};
// A plain-named file inside a locked tree; `filename` is its name.
struct UnencodedFile {
    std::filesystem::path path;
    std::string filename;
    bool operator==(const UnencodedFile&) const = default;
};
// The walk below `root` could not inspect `path`; `reason` is the walk's error text.
struct TraversalError {
    std::filesystem::path root;
    std::filesystem::path path;
    std::string reason;
    bool operator==(const TraversalError&) const = default;
};

}  // namespace findings

// One integrity finding of a folder: a tagged union whose alternatives follow FindingKind's order.
struct Finding {
    using Value =
        std::variant<findings::EncodedFileNoSuffix, findings::DirtyFile, findings::CleanFlippedFile,
                     findings::EncodedDir, findings::EncodedRoot, findings::UndecodableFile,
                     findings::MissingRecoveryFile, findings::StaleRecoveryFile, findings::OrphanRecoveryFile,
                     findings::HiddenFlagSet, findings::CorruptRecoveryFile, findings::UndecodableDir,
                     findings::StatusMismatch, findings::TargetAmbiguous, findings::UnencodedFile,
                     findings::TraversalError>;
    Value value;

    // The finding's kind.
    FindingKind kind() const { return static_cast<FindingKind>(value.index()); }
    // The alternative T, or null when the finding is of another kind.
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Finding&) const = default;
};

// The path that failure records and heal reports name: `path` where the kind has one (also for
// TraversalError), else `root`; nothing for StatusMismatch and TargetAmbiguous.
std::optional<std::filesystem::path> subject_path(const Finding& finding);

// The text JSON writers refuse a path with ("path contains invalid UTF-8 characters").
inline constexpr std::string_view INVALID_PATH_JSON_TEXT = "path contains invalid UTF-8 characters";

// The finding as one JSON object: "kind" first, then the kind's fields in order; fails with
// INVALID_PATH_JSON_TEXT when a path (or text) is not valid UTF-8.
std::expected<nlohmann::ordered_json, std::string> finding_to_json(const Finding& finding);

// The failure record the user reads for a finding (path = the subject path as text with invalid bytes
// replaced); nothing for StatusMismatch and TargetAmbiguous.  Never fails.
std::optional<FailureRecord> finding_to_failure(const Finding& finding);

// ---- heal reports -----------------------------------------------------------------------------------------

// The result of one repair step.
struct HealOutcome {
    enum class Kind { Healed, Skipped, Failed };
    Kind kind = Kind::Healed;
    std::string reason;  // Skipped and Failed only

    static HealOutcome healed() { return {}; }
    static HealOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
    bool is_healed() const { return kind == Kind::Healed; }
    bool is_failed() const { return kind == Kind::Failed; }
    bool operator==(const HealOutcome&) const = default;
};

// One attempted repair.
struct HealedItem {
    std::string finding_kind;
    std::optional<std::filesystem::path> path;
    HealOutcome outcome;
    bool operator==(const HealedItem&) const = default;
};

// One failed repair.
struct HealError {
    std::string finding_kind;
    std::optional<std::filesystem::path> path;
    std::string reason;
    bool operator==(const HealError&) const = default;
};

// {"outcome":"Healed"} or {"outcome":"Skipped"|"Failed","reason":…}; never fails.
nlohmann::ordered_json heal_outcome_to_json(const HealOutcome& outcome);
// {"finding_kind","path" (string or null),"outcome"}; fails with INVALID_PATH_JSON_TEXT for a bad path.
std::expected<nlohmann::ordered_json, std::string> healed_item_to_json(const HealedItem& item);
// {"finding_kind","path" (string or null),"reason"}; fails with INVALID_PATH_JSON_TEXT for a bad path.
std::expected<nlohmann::ordered_json, std::string> heal_error_to_json(const HealError& error);

// The failure record of a failed repair: operation "retry", phase = the kind's name, path = the heal
// error's path as text (empty when it has none).  Never fails.
FailureRecord heal_error_to_failure(const HealError& error);

}  // namespace zul::core::recovery
