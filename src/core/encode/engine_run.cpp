#include "core/encode/engine_run.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/fileops/fs_helpers.hpp"
#include "core/manifest/pin.hpp"
#include "core/volume/folder_volume.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoError;
using platform::IoKind;

constexpr const char* T = log::TARGET_ENCODE;

// A lock starts from "unlocked", or relocks a "partial_failure" folder.
std::expected<void, EngineError> check_lockable(const manifest::FolderRecord& record,
                                                std::int64_t folder_id) {
    if (record.has_status(manifest::FolderStatus::Unlocked) ||
        record.has_status(manifest::FolderStatus::PartialFailure))
        return {};
    return std::unexpected(IoError::custom(
        IoKind::InvalidInput, fmt::format("Cannot lock folder {} — status is '{}', expected 'unlocked'",
                                          folder_id, record.status.text())));
}

// An unlock starts from "locked" or "partial_failure", and only with the flip length the lock recorded.
std::expected<void, EngineError> check_unlockable(const manifest::FolderRecord& record,
                                                  std::int64_t folder_id) {
    if (!record.has_status(manifest::FolderStatus::Locked) &&
        !record.has_status(manifest::FolderStatus::PartialFailure)) {
        return std::unexpected(EngineError{EngineError::NotLocked{folder_id}});
    }
    if (!record.locked_conceal_bytes) {
        return std::unexpected(IoError::custom(
            IoKind::InvalidData,
            fmt::format("Folder {} has no locked_conceal_bytes recorded. Cannot safely unlock — "
                        "byte count mismatch would corrupt files.",
                        folder_id)));
    }
    return {};
}

}  // namespace

std::expected<manifest::FolderRecord, EngineError> open_run(manifest::Manifest& manifest,
                                                            platform::Platform& platform, RunKind kind,
                                                            std::string_view pin, std::int64_t folder_id) {
    if (manifest::check_pin_canary(manifest, pin) == manifest::PinCheckResult::Mismatch)
        return std::unexpected(EngineError{EngineError::WrongPin{}});
    auto found = ZUL_TRY(manifest::get_folder(manifest, folder_id));
    if (!found)
        return std::unexpected(EngineError{EngineError::FolderNotFound{folder_id}});
    manifest::FolderRecord record = std::move(*found);
    ZUL_TRY(kind == RunKind::Lock ? check_lockable(record, folder_id) : check_unlockable(record, folder_id));
    // The volume is asked before the folder is looked for: an unplugged drive must read as offline, not as
    // a moved folder, and a dead share must not be probed by a search for the folder.
    if (auto offline = volume::offline_folder_volume(manifest, platform, record))
        return std::unexpected(EngineError{EngineError::VolumeOffline{std::move(*offline)}});
    return record;
}

FlipEvidenceIndex read_earlier_evidence(platform::Platform& platform, const FlipJournal& journal,
                                        RunKind kind, bool visible) {
    FlipEvidenceIndex earlier;
    bool journal_read = false;
    if (auto loaded = FlipEvidenceIndex::load(platform, journal.path()); loaded) {
        earlier = std::move(*loaded);
        journal_read = true;
    } else {
        log::warn(T, "[{}] Could not read flip journal {}: {}", run_tag(kind),
                  platform::path_text(journal.path()), loaded.error().to_string());
    }
    earlier.set_records_only(journal_read && (visible || earlier.found()));
    return earlier;
}

RunClock::RunClock(platform::Platform& platform, RunKind kind, std::int64_t folder_id,
                   const std::filesystem::path& root, std::int64_t conceal_bytes)
    : m_kind(kind), m_folder_id(folder_id), m_external(fileops::is_external_volume(platform, root)) {
    log::info(T, "[PERF][{}] folder_id={} external={} conceal_bytes={} start", run_tag(kind), folder_id,
              m_external, conceal_bytes);
}

FolderOpResult RunClock::finish(FolderOpResult result, const ProgressReporter* reporter) const {
    log::info(T, "[PERF][{}] folder_id={} external={} files={} status={} total_elapsed_ms={}",
              run_tag(m_kind), m_folder_id, m_external, result.files_total, to_text(result.status),
              m_watch.elapsed_ms());
    report(reporter, OperationProgress::Finished{m_folder_id, result.failures});
    return result;
}

std::expected<manifest::FolderStatus, EngineError> finish_run(manifest::Manifest& manifest,
                                                              const PassContext& ctx, std::int64_t folder_id,
                                                              const std::filesystem::path& root) {
    platform::Platform& platform = ctx.platform;
    std::vector<FailureRecord>& failures = ctx.failures;
    const bool locking = ctx.kind == RunKind::Lock;
    const std::string_view tag = run_tag(ctx.kind);
    if (auto flushed = fileops::flush_file_system(platform, root); !flushed) {
        log::warn(log::TARGET_ENCODE, "[{}] Failed to flush the folder to disk: {}", tag,
                  flushed.error().to_string());
        failures.push_back(
            FailureRecord{platform::path_text(root),
                          fmt::format("Failed to flush to disk: {}", flushed.error().to_string()),
                          locking ? FailureOperation::Lock : FailureOperation::Unlock, Phase::Flush});
    }
    const bool clean = failures.empty();
    const manifest::FolderStatus status =
        clean ? (locking ? manifest::FolderStatus::Locked : manifest::FolderStatus::Unlocked)
              : manifest::FolderStatus::PartialFailure;
    // Status, count and rows are one step: a crash or a failed write inside it leaves the folder as the
    // run found it ("locking" / "unlocking"), never a status that contradicts its rows.
    auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
    ZUL_TRY(locking ? manifest::mark_locked(manifest, folder_id)
                    : manifest::mark_unlocked(manifest, folder_id));
    ZUL_TRY(manifest::set_failure_count(manifest, folder_id, static_cast<std::int64_t>(failures.size())));
    if (!clean) {
        ZUL_TRY(manifest::set_status(manifest, folder_id, manifest::FolderStatus::PartialFailure));
        ZUL_TRY(manifest::replace_failures(manifest, folder_id, failures, platform.now()));
        ZUL_TRY(tx.commit());
        return status;
    }
    ZUL_TRY(manifest::clear_failures(manifest, folder_id));
    ZUL_TRY(tx.commit());
    // A locked folder keeps its evidence for as long as it stays locked: the unlock and every repair tell
    // the program's names from the user's by it.  Once the folder is cleanly unlocked no name of the
    // program's is left, and the evidence has served its purpose.
    if (locking)
        return status;
    if (auto cleared = ctx.journal->clear(); !cleared)
        log::warn(log::TARGET_ENCODE, "[{}] Failed to clear flip journal: {}", tag,
                  cleared.error().to_string());
    return status;
}

}  // namespace zul::core::encode
