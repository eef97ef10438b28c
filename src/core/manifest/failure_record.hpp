#pragma once
// One per-file problem of a lock, unlock or repair, as the manifest keeps it in `folder_failures`.

#include <string>
#include <string_view>

#include "core/manifest/phase.hpp"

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

// The ending of the reason of every record of an entry the lock leaves plain on purpose, and the
// beginning of the one for a name whose encoded form would be too long (also left plain).
inline constexpr std::string_view LEFT_PLAIN_REASON_SUFFIX = ": left as it is";
inline constexpr std::string_view LEFT_PLAIN_TOO_LONG_PREFIX = "Encoded name would be ";

struct FailureRecord {
    std::string path;       // the file or folder the step was about
    std::string reason;     // the error text
    std::string operation;  // the text of a FailureOperation as stored
    std::string phase;      // the text of a Phase as stored; a repair's names the finding kind
    FailureKind kind = FailureKind::Failed;  // never stored: set where built, derived where read back

    FailureRecord() = default;
    // The record of a step of a run, with the texts of `operation` and `phase`.
    FailureRecord(std::string path, std::string reason, FailureOperation operation, Phase phase,
                  FailureKind kind = FailureKind::Failed);
    // A record as the manifest stores it (read back, or written out in full by a test): the texts as
    // given, its kind derived from them since no kind is stored (LeftPlain for a "lock" or "LOCK"
    // record whose reason ends in LEFT_PLAIN_REASON_SUFFIX or begins with LEFT_PLAIN_TOO_LONG_PREFIX).
    FailureRecord(std::string path, std::string reason, std::string operation, std::string phase);

    // The record of a failed repair: operation "retry", phase the name of the repaired finding's kind.
    static FailureRecord of_repair(std::string path, std::string reason, std::string finding_kind);

    bool operator==(const FailureRecord&) const = default;
};

}  // namespace zul::core::manifest
