#include "core/encode/engine_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/manifest/pin.hpp"

namespace zul::core::encode {

tbb::task_arena& engine_arena() {
    static tbb::task_arena arena(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return arena;
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !codec::check_utf8(name))
        return std::nullopt;
    return name;
}

bool is_already_encoded(std::string_view name, std::string_view pin) {
    auto decoded = codec::decode_name(name, pin);
    return decoded && !decoded->empty() && *decoded != name && codec::is_plausible_name(*decoded);
}

const FlipEvidence* evidence_naming(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                    const std::filesystem::path& file, std::string_view stem,
                                    std::optional<std::uint64_t> known_index) {
    if (evidence.size() == 0)
        return nullptr;
    const std::string name = file.filename().native();
    const std::string dirty = ends_in_two_tildes(name) ? name : std::string(stem) + std::string(DIRTY_SUFFIX);
    if (!evidence.may_hold_dirty_name(dirty))
        return nullptr;
    auto index = known_or_read_index(platform, file, known_index);
    const FlipEvidence* record = index ? evidence.find(*index) : nullptr;
    if (record == nullptr)
        return nullptr;
    return record->dirty_name == dirty ? record : nullptr;
}

bool is_flip_leftover(platform::Platform& platform, const std::filesystem::path& file, std::string_view stem,
                      std::string_view pin, const FlipEvidenceIndex& evidence,
                      std::optional<std::uint64_t> known_index) {
    if (evidence_naming(platform, evidence, file, stem, known_index) != nullptr)
        return true;
    // A "~~" file a relock took through the window again ("E~~" -> "E~~~~" -> "E~~~") is given its stem
    // "E~" by the unlock: the record of that window still says the file is the program's, though the
    // state of its header before the relock is known to no record.
    if (ends_in_one_tilde(file.filename().native()) && evidence.size() > 0 &&
        evidence.may_hold_dirty_name(rewindowed_name(stem))) {
        auto index = known_or_read_index(platform, file, known_index);
        const FlipEvidence* record = index ? evidence.find(*index) : nullptr;
        if (record != nullptr && record->dirty_name == rewindowed_name(stem))
            return true;
    }
    // Where the journal covers the folder, only its records make a file the program's own: the flip
    // evidence above, or the name record of its stem (a flip of length 0 takes no evidence).
    if (evidence.records_only())
        return evidence.records_as_encoded(platform, file, stem, known_index);
    // A stem that merely decodes is not enough when the journal knows the name as the user's own.
    return is_already_encoded(stem, pin) && !evidence.records_as_plain(platform, file, known_index);
}

std::filesystem::path with_name(const std::filesystem::path& path, std::string_view name) {
    return path.parent_path() / std::filesystem::path(std::string(name));
}

bool roll_back_window(platform::Platform& platform, const std::filesystem::path& dirty,
                      const std::filesystem::path& before, std::int64_t n, const FlipEvidence* evidence,
                      HeaderEvidence before_state, bool header_changed) {
    bool flipped_back = false;
    // An empty span reads the same either way round, so there is nothing to bring back.
    if (evidence != nullptr && evidence->span > 0) {
        HeaderEvidence now = classify_header(platform, dirty, *evidence);
        if (now != before_state) {
            const HeaderEvidence other =
                before_state == HeaderEvidence::Plain ? HeaderEvidence::Flipped : HeaderEvidence::Plain;
            if (now != other)
                return false;
            if (!fileops::flip_header(platform, dirty, n))
                return false;
            if (classify_header(platform, dirty, *evidence) != before_state)
                return false;
            flipped_back = true;
        }
    } else if (header_changed) {
        if (!fileops::flip_header(platform, dirty, n))
            return false;
        flipped_back = true;
    }
    // The header put back must be on the disk before a name outside the window says what it is.
    if (flipped_back && !fileops::flush_file(platform, dirty))
        return false;
    return static_cast<bool>(platform.rename_noreplace(dirty, before));
}

std::expected<manifest::FolderStatus, manifest::ManifestError> finish_run(
    manifest::Manifest& manifest, platform::Platform& platform, std::int64_t folder_id,
    const std::filesystem::path& root, bool locking, std::vector<FailureRecord>& failures,
    FlipJournal& journal) {
    const char* tag = locking ? "LOCK" : "UNLOCK";
    if (auto flushed = fileops::flush_file_system(platform, root); !flushed) {
        log::warn(log::TARGET_ENCODE, "[{}] Failed to flush the folder to disk: {}", tag,
                  flushed.error().to_string());
        failures.push_back(
            FailureRecord{platform::path_text(root),
                          fmt::format("Failed to flush to disk: {}", flushed.error().to_string()),
                          locking ? FailureOperation::Lock : FailureOperation::Unlock, FailurePhase::Flush});
    }
    const bool clean = failures.empty();
    const manifest::FolderStatus status =
        clean ? (locking ? manifest::FolderStatus::Locked : manifest::FolderStatus::Unlocked)
              : manifest::FolderStatus::PartialFailure;
    // Status, count and rows are one step: a crash or a failed write inside it leaves the folder as the
    // run found it ("locking" / "unlocking"), never a status that contradicts its rows.
    auto tx = manifest::begin_transaction(manifest);
    if (!tx)
        return std::unexpected(std::move(tx.error()));
    auto marked =
        locking ? manifest::mark_locked(manifest, folder_id) : manifest::mark_unlocked(manifest, folder_id);
    if (!marked)
        return std::unexpected(std::move(marked.error()));
    if (auto r = manifest::set_failure_count(manifest, folder_id, static_cast<std::int64_t>(failures.size()));
        !r)
        return std::unexpected(std::move(r.error()));
    if (!clean) {
        if (auto r = manifest::set_status(manifest, folder_id, manifest::FolderStatus::PartialFailure); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = manifest::replace_failures(manifest, folder_id, failures, platform.now()); !r)
            return std::unexpected(std::move(r.error()));
        if (auto c = tx->commit(); !c)
            return manifest::sqlite_failure(std::move(c.error()));
        return status;
    }
    if (auto r = manifest::clear_failures(manifest, folder_id); !r)
        return std::unexpected(std::move(r.error()));
    if (auto c = tx->commit(); !c)
        return manifest::sqlite_failure(std::move(c.error()));
    // A locked folder keeps its evidence for as long as it stays locked: the unlock and every repair tell
    // the program's names from the user's by it.  Once the folder is cleanly unlocked no name of the
    // program's is left, and the evidence has served its purpose.
    if (locking)
        return status;
    if (auto cleared = journal.clear(); !cleared)
        log::warn(log::TARGET_ENCODE, "[{}] Failed to clear flip journal: {}", tag,
                  cleared.error().to_string());
    return status;
}

std::expected<manifest::FolderRecord, EngineError> checked_folder_record(manifest::Manifest& manifest,
                                                                         std::string_view pin,
                                                                         std::int64_t folder_id) {
    if (manifest::check_pin_canary(manifest, pin) == manifest::PinCheckResult::Mismatch)
        return std::unexpected(EngineError{EngineError::WrongPin{}});
    auto record = manifest::get_folder(manifest, folder_id);
    if (!record)
        return std::unexpected(engine_manifest_error(std::move(record.error())));
    if (*record)
        return std::move(**record);
    return std::unexpected(EngineError{EngineError::FolderNotFound{folder_id}});
}

}  // namespace zul::core::encode
