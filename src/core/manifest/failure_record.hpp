#pragma once
// One per-file problem of a lock, unlock or repair, as the manifest keeps it in `folder_failures`.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/phase.hpp"
#include "core/manifest/stored_value.hpp"

namespace zul::core::manifest {

// The run a record belongs to; the stored text beside each.
enum class FailureOperation {
    Lock,        // "lock"
    Unlock,      // "unlock"
    Retry,       // "retry": a repair
    LockDirs,    // "LOCK": the lock's directory pass
    UnlockDirs,  // "UNLOCK": the unlock's directory pass
};

// What a record says of its entry.
enum class FailureKind {
    Failed,     // a step failed on it
    LeftPlain,  // the lock left it plain on purpose: no repair conceals it
};

// The operation's stored text.
std::string_view to_text(FailureOperation operation);
// The operation of an exact stored text, or nothing.
std::optional<FailureOperation> parse_failure_operation(std::string_view text);

// An operation as a record read back from the manifest names it: possibly one this version does not know.
using StoredOperation = StoredValue<FailureOperation, parse_failure_operation>;

// The ending of the reason of every record of an entry the lock leaves plain on purpose, and the
// beginning of the one for a name whose encoded form would be too long (also left plain).
inline constexpr std::string_view LEFT_PLAIN_REASON_SUFFIX = ": left as it is";
inline constexpr std::string_view LEFT_PLAIN_TOO_LONG_PREFIX = "Encoded name would be ";

struct FailureRecord {
    std::string path;           // the file or folder the step was about
    std::string reason;         // the error text
    StoredOperation operation;  // the run it belongs to
    StoredPhase phase;          // the step; a repair's record holds the finding kind's name as its text
    FailureKind kind = FailureKind::Failed;  // never stored: set where built, derived where read back

    FailureRecord() = default;
    // The record of a step of a run.
    FailureRecord(std::string path, std::string reason, FailureOperation operation, Phase phase,
                  FailureKind kind = FailureKind::Failed);

    // A record as the manifest stores it (read back, or written out in full by a test), texts this version
    // does not know kept as they are; its kind derived since no kind is stored: LeftPlain for a Lock or
    // LockDirs record whose reason ends in LEFT_PLAIN_REASON_SUFFIX or begins with
    // LEFT_PLAIN_TOO_LONG_PREFIX.
    static FailureRecord as_stored(std::string path, std::string reason, StoredOperation operation,
                                   StoredPhase phase);

    // The record of a failed repair: operation Retry, phase the name of the repaired finding's kind.
    static FailureRecord of_repair(std::string path, std::string reason, std::string_view finding_kind);

    bool operator==(const FailureRecord&) const = default;
};

// Writes the record's fields as stored, and its kind (so that a failed test shows it).
std::ostream& operator<<(std::ostream& out, const FailureRecord& record);

}  // namespace zul::core::manifest
