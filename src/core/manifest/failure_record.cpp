#include "core/manifest/failure_record.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace zul::core::manifest {
namespace {

constexpr auto OPERATION_TEXTS =
    std::to_array<std::string_view>({"lock", "unlock", "retry", "LOCK", "UNLOCK"});
static_assert(std::to_underlying(FailureOperation::UnlockDirs) + 1 == OPERATION_TEXTS.size(),
              "one text per operation");

// The stored texts carry no kind: only the lock leaves entries plain, and it says so in the reason.
FailureKind stored_kind(std::string_view operation, std::string_view reason) {
    const bool by_lock =
        operation == to_text(FailureOperation::Lock) || operation == to_text(FailureOperation::LockDirs);
    const bool left_plain =
        reason.ends_with(LEFT_PLAIN_REASON_SUFFIX) || reason.starts_with(LEFT_PLAIN_TOO_LONG_PREFIX);
    return by_lock && left_plain ? FailureKind::LeftPlain : FailureKind::Failed;
}

}  // namespace

std::string_view to_text(FailureOperation operation) {
    return OPERATION_TEXTS[static_cast<std::size_t>(operation)];
}

FailureRecord::FailureRecord(std::string path, std::string reason, FailureOperation operation, Phase phase,
                             FailureKind kind)
    : path(std::move(path)),
      reason(std::move(reason)),
      operation(to_text(operation)),
      phase(to_text(phase)),
      kind(kind) {}

FailureRecord::FailureRecord(std::string path, std::string reason, std::string operation, std::string phase)
    : path(std::move(path)),
      reason(std::move(reason)),
      operation(std::move(operation)),
      phase(std::move(phase)),
      kind(stored_kind(this->operation, this->reason)) {}

FailureRecord FailureRecord::of_repair(std::string path, std::string reason, std::string finding_kind) {
    FailureRecord record;
    record.path = std::move(path);
    record.reason = std::move(reason);
    record.operation = to_text(FailureOperation::Retry);
    record.phase = std::move(finding_kind);
    return record;
}

}  // namespace zul::core::manifest
