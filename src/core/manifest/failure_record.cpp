/*
 * Turns failure records into the manifest's texts and back. Operations map to fixed texts through
 * one table, while a record read back has its kind worked out again from its operation and reason.
 */
#include "core/manifest/failure_record.hpp"

#include <array>
#include <cstddef>
#include <ostream>
#include <utility>

namespace zul::core::manifest {
namespace {

// Indexed by the enumerator's numeric value, so the order must follow FailureOperation; the assert
// below catches a wrong count but not a swapped pair.
constexpr auto OPERATION_TEXTS =
    std::to_array<std::string_view>({"lock", "unlock", "retry", "LOCK", "UNLOCK"});
static_assert(std::to_underlying(FailureOperation::UnlockDirs) + 1 == OPERATION_TEXTS.size(),
              "one text per operation");

// No kind is stored: only the lock leaves entries plain, and it says so in the reason.
FailureKind stored_kind(const StoredOperation& operation, std::string_view reason) {
    // Both conditions are needed: a Lock record ending in ": left as it is" becomes LeftPlain,
    // while the same reason under Retry stays Failed.
    const bool by_lock = operation == FailureOperation::Lock || operation == FailureOperation::LockDirs;
    const bool left_plain =
        reason.ends_with(LEFT_PLAIN_REASON_SUFFIX) || reason.starts_with(LEFT_PLAIN_TOO_LONG_PREFIX);
    return by_lock && left_plain ? FailureKind::LeftPlain : FailureKind::Failed;
}

}  // namespace

std::string_view to_text(FailureOperation operation) {
    return OPERATION_TEXTS[static_cast<std::size_t>(operation)];
}

std::optional<FailureOperation> parse_failure_operation(std::string_view text) {
    return value_of_text<FailureOperation>(OPERATION_TEXTS, text);
}

FailureRecord::FailureRecord(std::string path, std::string reason, FailureOperation operation, Phase phase,
                             FailureKind kind)
    : path(std::move(path)), reason(std::move(reason)), operation(operation), phase(phase), kind(kind) {}

FailureRecord FailureRecord::as_stored(std::string path, std::string reason, StoredOperation operation,
                                       StoredPhase phase) {
    FailureRecord record;
    record.path = std::move(path);
    record.reason = std::move(reason);
    record.operation = std::move(operation);
    record.phase = std::move(phase);
    // Reads the record's members, not the parameters, which have been moved from by now; this has
    // to come after both assignments.
    record.kind = stored_kind(record.operation, record.reason);
    return record;
}

FailureRecord FailureRecord::of_repair(std::string path, std::string reason, std::string_view finding_kind) {
    return as_stored(std::move(path), std::move(reason), FailureOperation::Retry,
                     StoredPhase::parse(finding_kind));
}

std::ostream& operator<<(std::ostream& out, const FailureRecord& record) {
    // Operation and phase print through their own stream operators, and a Failed kind adds nothing
    // to the line.
    return out << "{" << record.path << " | " << record.reason << " | " << record.operation << " | "
               << record.phase << (record.kind == FailureKind::LeftPlain ? " | left plain}" : "}");
}

}  // namespace zul::core::manifest
