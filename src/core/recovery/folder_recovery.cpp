#include "core/recovery/folder_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/encode/engine_types.hpp"
#include "core/encode/folder_times.hpp"
#include "core/encode/lock_steps.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/window_rollback.hpp"
#include "core/fileops/confined_platform.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/rename_retry.hpp"
#include "core/fileops/walk.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/findings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/sidecar/sidecar.hpp"
#include "platform/try.hpp"

namespace zul::core::recovery {

namespace {

namespace f = findings;
namespace fs = std::filesystem;
using encode::HeaderEvidence;
using platform::path_text;

fs::path sibling(const fs::path& path, std::string_view name) {
    return encode::with_name(path, name);
}

// A destination is taken when anything, a link included, sits at its name.
bool destination_taken(platform::Platform& platform, const fs::path& path) {
    return static_cast<bool>(platform.symlink_status(path));
}

HealOutcome refuse_taken(const fs::path& destination) {
    return HealOutcome::failed(fmt::format(
        "Not renamed: {} already exists, and ZUL never overwrites anything.", path_text(destination)));
}

HealOutcome rename_failed(std::string_view lead, const fs::path& from, const fs::path& to,
                          const platform::IoError& error) {
    return HealOutcome::failed(
        fmt::format("{} {} -> {}: {}", lead, path_text(from), path_text(to), error.to_string()));
}

// The level of an existing file's flip span under `level` (-1: the whole file).
std::optional<std::uint64_t> flip_span(platform::Platform& platform, const fs::path& file,
                                       std::int64_t level) {
    auto info = platform.symlink_status(file);
    if (!info || info->type != platform::EntryType::File)
        return std::nullopt;
    if (level < 0)
        return info->size;
    return std::min<std::uint64_t>(info->size, static_cast<std::uint64_t>(level));
}

// The look at a file the evidence has a record of, through one descriptor, when the file read is the one
// recorded, its header state is decidable and the folder's level inverts exactly the span the record
// covers; nothing otherwise (the file is then the user's decision).
std::optional<encode::WindowHeader> decidable_state(platform::Platform& platform, const fs::path& file,
                                                    const encode::FlipEvidence& record, std::int64_t level) {
    encode::WindowHeader look =
        encode::classify_window_header(platform, file, [&record](std::uint64_t index) {
            return index == record.file_index ? std::optional<encode::FlipEvidence>(record) : std::nullopt;
        });
    if (look.state != HeaderEvidence::Plain && look.state != HeaderEvidence::Flipped)
        return std::nullopt;
    auto span = flip_span(platform, file, level);
    if (!span || *span != record.span)
        return std::nullopt;
    return look;
}

// The header length the flip-based repairs use: the record's level, else the level in the folder's
// recovery file; every negative level means the whole file.  Nothing when neither is known: guessing a
// length would corrupt the files it is wrong for.
std::optional<std::int64_t> repair_level(platform::Platform& platform, const manifest::FolderRecord& record,
                                         std::string_view pin) {
    std::optional<std::int64_t> level = record.locked_conceal_bytes;
    if (!level) {
        std::vector<fs::path> roots;
        if (auto hidden = hidden_root_of(record, pin))
            roots.push_back(*hidden);
        roots.emplace_back(record.original_path);
        for (const auto& root : roots) {
            if (auto read = sidecar::read_sidecar_conceal_bytes(platform, root, pin)) {
                level = *read;
                break;
            }
        }
    }
    if (level && *level < 0)
        level = fileops::FULL_FILE_CONCEAL;
    return level;
}

// One scan and its repairs.
struct Round {
    TargetState target = TargetState::Ambiguous;
    std::vector<HealedItem> items;
    std::vector<Finding> decisions;
    std::vector<HealError> errors;
    bool any_healed = false;
    std::vector<manifest::FailureRecord> standing;  // see RetryOutcome::standing_failures
};

class RoundRunner {
  public:
    RoundRunner(platform::Platform& platform, const manifest::FolderRecord& record, std::string_view pin,
                RecoveryMode mode, const encode::FlipEvidenceIndex& evidence, encode::FlipJournal* journal,
                const std::atomic<bool>* stop)
        : m_stop(stop),
          m_platform(platform),
          m_record(record),
          m_pin(pin),
          m_evidence(evidence),
          m_journal(journal),
          m_guarded(mode == RecoveryMode::Automatic && record.has_status(manifest::FolderStatus::Unlocked)) {}

    Round run() {
        m_round.target = locate_folder(m_platform, m_record, m_pin);
        // A scan cut short by the stop is incomplete; the round then repairs nothing of it.
        const ScanStopScope scan_stop(m_stop);
        auto found = scan_folder_findings(m_platform, m_record, m_pin, m_evidence);
        if (stop_requested())
            return std::move(m_round);
        deepest_dirs_first(found);
        m_level = repair_level(m_platform, m_record, m_pin);
        for (auto& finding : found) {
            if (stop_requested())
                break;
            handle(finding);
        }
        return std::move(m_round);
    }

    // True once the caller asked the run to stop; the round then ends before its next repair.
    bool stop_requested() {
        if (m_stop != nullptr && m_stop->load())
            m_stopped = true;
        return m_stopped;
    }
    bool stopped() const { return m_stopped; }

  private:
    // The scan lists directories each before the ones below it.  Renamed in that order, every inner
    // directory's path would be stale once its parent had its plain name back, so the directory
    // renames run deepest first: each path is still the one the scan saw when its rename is made.
    static void deepest_dirs_first(std::vector<Finding>& found) {
        auto is_dir = [](const Finding& x) { return x.get<f::EncodedDir>() != nullptr; };
        auto first = std::find_if(found.begin(), found.end(), is_dir);
        auto last = std::find_if_not(first, found.end(), is_dir);
        auto depth = [](const Finding& x) {
            const fs::path& p = x.get<f::EncodedDir>()->path;
            return std::distance(p.begin(), p.end());
        };
        // Folders of one depth keep the scan's order: the position breaks the tie (std::stable_sort is not
        // used, as libstdc++ 12's calls a deprecated function that clang warns about).
        std::vector<std::pair<std::ptrdiff_t, std::size_t>> order;  // depth, position
        for (auto it = first; it != last; ++it)
            order.emplace_back(depth(*it), static_cast<std::size_t>(it - first));
        std::ranges::sort(order, [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        std::vector<Finding> sorted;
        sorted.reserve(order.size());
        for (const auto& [_, position] : order)
            sorted.push_back(std::move(first[static_cast<std::ptrdiff_t>(position)]));
        std::ranges::move(sorted, first);
    }

    // True when the journal ties the entry's current name to its identity as an encoded name: in a
    // visible folder nothing less makes a name the program's own to rename.
    bool recorded_encoded(const fs::path& path) const {
        return m_evidence.records_as_encoded(m_platform, path, path.filename().native());
    }

    void handle(const Finding& finding) {
        const bool locked = m_round.target == TargetState::Locked;
        const bool unlocked = m_round.target == TargetState::Unlocked;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, f::EncodedFileNoSuffix> || std::is_same_v<T, f::EncodedDir>) {
                    if (!unlocked)
                        return decide(finding);
                    if (!recorded_encoded(v.path)) {
                        if (m_guarded)
                            return;              // a name that merely decodes; left to the user's tools
                        return decide(finding);  // without evidence the name is the user's to judge
                    }
                    repair(finding, rename_back(m_platform, v.path, v.deciphered_name));
                } else if constexpr (std::is_same_v<T, f::UndecodableFile> ||
                                     std::is_same_v<T, f::UndecodableDir>) {
                    if (m_guarded)
                        return;  // a name that merely looks encoded
                    decide(finding);
                } else if constexpr (std::is_same_v<T, f::DirtyFile>) {
                    handle_dirty(finding, v);
                } else if constexpr (std::is_same_v<T, f::CleanFlippedFile>) {
                    if (!unlocked)
                        return decide(finding);
                    handle_clean_flipped(finding, v);
                } else if constexpr (std::is_same_v<T, f::EncodedRoot>) {
                    if (!unlocked)
                        return decide(finding);
                    repair(finding, restore_hidden_folder(m_platform, v.path, v.deciphered_name));
                } else if constexpr (std::is_same_v<T, f::MissingRecoveryFile>) {
                    if (!locked)
                        return decide(finding);
                    repair(finding, synthesize_sidecar(m_platform, v.root, m_pin, m_record));
                } else if constexpr (std::is_same_v<T, f::StaleRecoveryFile>) {
                    // Only the folder's own recovery file is a leftover; an entry that cannot be examined
                    // is the user's to judge, and a foreign one (the user's) is no concern of the repair.
                    auto own = sidecar::own_recovery_entries(m_platform, v.root, m_pin,
                                                             m_record.original_path, m_record.inode);
                    if (!own)
                        return decide(finding);
                    if (own->empty())
                        return;
                    repair(finding, remove_recovery_sidecar(m_platform, v.root, m_pin, m_record));
                } else if constexpr (std::is_same_v<T, f::HiddenFlagSet>) {
                    if (!unlocked)
                        return decide(finding);
                    repair(finding, clear_hidden_flag(m_platform, v.root));
                } else if constexpr (std::is_same_v<T, f::CorruptRecoveryFile>) {
                    // A newer program's recovery file is not damaged: it must survive for that program.
                    if (!locked || v.newer_format)
                        return decide(finding);
                    repair(finding, synthesize_sidecar(m_platform, v.root, m_pin, m_record));
                } else {
                    decide(finding);
                }
            },
            finding.value);
    }

    void handle_dirty(const Finding& finding, const f::DirtyFile& v) {
        const std::optional<encode::FlipEvidence> record =
            evidence_naming(m_platform, m_evidence, v.path, v.base_name);
        // Without a record the header may be either way round, and a flip would corrupt it half the time:
        // the file is not ours to touch (encode::WindowFileRule::Unrecorded).
        if (!record) {
            if (m_guarded)
                return;  // only its stem says it is ours
            return decide(finding);
        }
        if (!m_level)
            return decide(finding);
        auto look = decidable_state(m_platform, v.path, *record, *m_level);
        if (!look) {
            auto mended = mend_cut(v.path, *record);
            if (!mended)
                return repair(finding, std::move(mended.error()));
            if (*mended)
                look = decidable_state(m_platform, v.path, *record, *m_level);
        }
        if (!look)
            return decide(finding);
        DirtyHeader header{.state = look->state,
                           .conceal_length = *m_level,
                           .evidence = std::move(look->evidence),
                           .file = look->file,
                           .first_read = look->first_read};
        if (const encode::FolderTime* time = m_evidence.find_time(record->file_index))
            header.modified = time->modified;
        repair(finding, heal_dirty_file(m_platform, v.path, v.base_name, m_round.target, header, m_pin));
    }

    // A flip cut short inside the window (the process ended inside the write) is put back to the plain
    // bytes the evidence records, when it proves them and the folder's level covers the recorded span.
    // The looks by path here only choose the files worth a try: mend_cut_flip reads, compares and writes
    // through one descriptor, and only in the file recorded.  Another file found at the name by that
    // descriptor is a failed repair, nothing written.
    std::expected<bool, HealOutcome> mend_cut(const fs::path& file, const encode::FlipEvidence& record) {
        auto span = flip_span(m_platform, file, *m_level);
        if (!span || *span != record.span ||
            encode::classify_header(m_platform, file, record) != HeaderEvidence::Neither) {
            return false;
        }
        auto mended = encode::mend_cut_flip(m_platform, file, record);
        if (!mended && mended.error().code == 0 &&
            mended.error().message == encode::FILE_REPLACED_BEFORE_RESTORE) {
            return std::unexpected(
                HealOutcome::failed(fmt::format("mend {}: {}", path_text(file), mended.error().to_string())));
        }
        return mended && *mended;
    }

    void handle_clean_flipped(const Finding& finding, const f::CleanFlippedFile& v) {
        const std::optional<encode::FlipEvidence> record =
            evidence_naming(m_platform, m_evidence, v.path, v.base_name);
        if (!record && m_guarded)
            return;
        // Without evidence its stem alone says the file is ours: inverting it would be a guess.
        if (!m_level || !record || m_journal == nullptr)
            return decide(finding);
        if (record) {
            // A "~" name says the header is inverted; the evidence must agree before it is inverted back.
            // Nothing of an empty span is inverted, so it reads as plain and as flipped alike.
            const auto look = decidable_state(m_platform, v.path, *record, *m_level);
            const std::optional<HeaderEvidence> state = look ? std::optional(look->state) : std::nullopt;
            const bool either = state && record->span == 0;
            if (state == HeaderEvidence::Plain && !either) {
                // Named flipped over the plain bytes it had: a power cut kept the rename and lost the
                // header write.  The evidence proves the bytes, so only the name comes back.
                return repair(finding, rename_back(m_platform, v.path, restored_name(v.base_name, m_pin)));
            }
            if (state != HeaderEvidence::Flipped && !either)
                return decide(finding);
        }
        repair(finding,
               restore_flipped_file(m_platform, v.path, v.base_name, *m_level, m_pin, *m_journal, *record));
    }

    void decide(const Finding& finding) { m_round.decisions.push_back(finding); }

    void repair(const Finding& finding, HealOutcome outcome) {
        if (outcome.is_healed())
            m_round.any_healed = true;
        auto [item, error] =
            record_heal_result(finding_kind_name(finding.kind()), subject_path(finding), std::move(outcome));
        m_round.items.push_back(std::move(item));
        if (error)
            m_round.errors.push_back(std::move(*error));
    }

    const std::atomic<bool>* m_stop;
    bool m_stopped = false;
    platform::Platform& m_platform;
    const manifest::FolderRecord& m_record;
    std::string_view m_pin;
    const encode::FlipEvidenceIndex& m_evidence;
    encode::FlipJournal* m_journal;  // null when the folder is nowhere on disk
    const bool m_guarded;
    std::optional<std::int64_t> m_level;
    Round m_round;
};

using ManifestStep = manifest::ManifestResult<void>;

// Marks the folder by its direction; a folder healed toward locked gets its hidden attribute back (a
// failure to set it is survivable, as in the lock engine).
ManifestStep mark_by_target(platform::Platform& platform, manifest::Manifest& manifest,
                            const manifest::FolderRecord& record, TargetState target, std::string_view pin) {
    if (target == TargetState::Locked) {
        if (auto hidden = hidden_root_of(record, pin))
            (void)fileops::set_hidden(platform, *hidden);
        return manifest::mark_locked(manifest, record.id);
    }
    return manifest::mark_unlocked(manifest, record.id);
}

// Where an entry the lock recorded at `recorded` (a path under the folder's plain or hidden root) is now
// in the locked folder, whose directories carry their encoded names unless they were left plain; nullopt
// when the path lies under neither root.
std::optional<fs::path> locked_path_of(platform::Platform& platform, const manifest::FolderRecord& record,
                                       const fs::path& hidden, const fs::path& recorded,
                                       std::string_view pin) {
    fs::path rel = recorded.lexically_relative(fs::path(record.original_path));
    if (rel.empty() || *rel.begin() == "..")
        rel = recorded.lexically_relative(hidden);
    if (rel.empty() || *rel.begin() == ".." || rel == ".")
        return std::nullopt;
    fs::path current = hidden;
    const auto last = std::prev(rel.end());
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (it != last) {
            if (auto name = encode::utf8_file_name(*it)) {
                const fs::path encoded = current / codec::encode_name(*name, pin);
                auto info = platform.symlink_status(encoded);
                if (info && info->type == platform::EntryType::Directory) {
                    current = encoded;
                    continue;
                }
            }
        }
        current /= *it;
    }
    return current;
}

// The lock's records of entries it left plain on purpose whose entries are still there in the locked
// folder and that no finding of the round names already: the scan rightly finds nothing to repair in
// them, yet the folder is not all concealed.
std::vector<manifest::FailureRecord> standing_left_plain(platform::Platform& platform,
                                                         manifest::Manifest& manifest,
                                                         const manifest::FolderRecord& record,
                                                         const Round& round, std::string_view pin) {
    std::vector<manifest::FailureRecord> standing;
    const auto hidden = hidden_root_of(record, pin);
    if (!hidden)
        return standing;
    auto rows = manifest::list_failures(manifest, record.id);
    if (!rows)
        return standing;
    std::vector<std::string> named;
    for (const auto& finding : round.decisions) {
        if (auto failure = finding_to_failure(finding))
            named.push_back(std::move(failure->path));
    }
    for (const auto& error : round.errors)
        named.push_back(heal_error_to_failure(error).path);
    for (auto& row : *rows) {
        if (row.kind != manifest::FailureKind::LeftPlain)
            continue;
        const auto now_at = locked_path_of(platform, record, *hidden, fs::path(row.path), pin);
        if (!now_at || !platform.symlink_status(*now_at))
            continue;
        if (std::find(named.begin(), named.end(), platform::path_text(*now_at)) == named.end())
            standing.push_back(std::move(row));
    }
    return standing;
}

// Writes a round's status and failure count.  A folder that was interrupted ("recovery_required", or a
// run killed in "locking" / "unlocking") is marked by its direction once it is clean, like a
// "partial_failure" one: no command accepts those statuses.
ManifestStep bookkeeping(platform::Platform& platform, manifest::Manifest& manifest,
                         const manifest::FolderRecord& record, Round& round, std::string_view pin) {
    const std::int64_t id = record.id;
    auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
    if (round.target == TargetState::Locked) {
        round.standing = standing_left_plain(platform, manifest, record, round, pin);
        // The hidden tree may be whole, but the folder the user sees at its path is not it (and may hold
        // entries a relock concealed there): never "locked", never clean.
        if (auto beside = folder_beside_hidden_root(platform, record, pin))
            round.standing.push_back(std::move(*beside));
    }
    if (!round.decisions.empty() || !round.errors.empty()) {
        ZUL_TRY(manifest::set_status(manifest, id, manifest::FolderStatus::PartialFailure));
        ZUL_TRY(manifest::set_failure_count(
            manifest, id,
            static_cast<std::int64_t>(round.errors.size() + round.decisions.size() + round.standing.size())));
        ZUL_TRY(tx.commit());
        return {};
    }
    const bool interrupted = is_interrupted_status(record.status);
    if ((!round.items.empty() || interrupted) && round.target != TargetState::Ambiguous)
        ZUL_TRY(mark_by_target(platform, manifest, record, round.target, pin));
    if (!round.standing.empty()) {
        // Marked as the lock itself leaves such a folder: locked, with the entries it could not conceal.
        ZUL_TRY(manifest::set_status(manifest, id, manifest::FolderStatus::PartialFailure));
        ZUL_TRY(manifest::set_failure_count(manifest, id, static_cast<std::int64_t>(round.standing.size())));
        ZUL_TRY(manifest::replace_failures(manifest, id, round.standing, platform.now()));
        ZUL_TRY(tx.commit());
        return {};
    }
    ZUL_TRY(manifest::set_failure_count(manifest, id, 0));
    ZUL_TRY(manifest::clear_failures(manifest, id));
    ZUL_TRY(tx.commit());
    return {};
}

// True when the round's scan saw the folder's tree itself (not just missing paths, as on an unplugged
// drive), so that what it did not find is really not there.
bool tree_was_scanned(platform::Platform& platform, const manifest::FolderRecord& record, TargetState target,
                      std::string_view pin) {
    if (target == TargetState::Unlocked)
        return path_is_dir(platform, fs::path(record.original_path));
    if (target != TargetState::Locked)
        return false;
    auto hidden = hidden_root_of(record, pin);
    return hidden && path_is_dir(platform, *hidden);
}

// Flushes the file system of the folder's tree so that the repairs' header flips are on the device before
// the evidence of them is dropped; false when that cannot be done.
bool flush_tree(platform::Platform& platform, const manifest::FolderRecord& record, TargetState target,
                std::string_view pin) {
    std::optional<fs::path> root;
    if (target == TargetState::Unlocked)
        root = fs::path(record.original_path);
    else if (target == TargetState::Locked)
        root = hidden_root_of(record, pin);
    return root && fileops::flush_file_system(platform, *root);
}

// Gives every folder of the plain tree the time the journal recorded for it before the lock.
void restore_tree_times(platform::Platform& platform, const manifest::FolderRecord& record,
                        const encode::FlipEvidenceIndex& evidence) {
    if (evidence.time_count() == 0)
        return;
    auto tree = fileops::collect_folder_files(platform, fs::path(record.original_path),
                                              manifest::FailureOperation::Retry);
    (void)encode::restore_folder_times(platform, evidence, tree.directories);
}

// Marks a folder that reads as not found "partial_failure" with its standing `failures`, in one
// transaction.
ManifestStep mark_not_found(platform::Platform& platform, manifest::Manifest& manifest, std::int64_t id,
                            const std::vector<manifest::FailureRecord>& failures) {
    auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
    ZUL_TRY(manifest::set_status(manifest, id, manifest::FolderStatus::PartialFailure));
    ZUL_TRY(manifest::set_failure_count(manifest, id, static_cast<std::int64_t>(failures.size())));
    ZUL_TRY(manifest::replace_failures(manifest, id, failures, platform.now()));
    ZUL_TRY(tx.commit());
    return {};
}

// The report and the bookkeeping of a folder that reads as not found: "partial_failure" with the one
// record that says so, so that the failure view tells the user what happened and what to do.
std::expected<RetryOutcome, RecoverError> report_not_found(platform::Platform& platform,
                                                           manifest::Manifest& manifest,
                                                           const manifest::FolderRecord& record,
                                                           std::string_view pin) {
    RetryOutcome outcome;
    outcome.folder_id = record.id;
    outcome.target_state = TargetState::Ambiguous;
    outcome.standing_failures = {folder_not_found_failure(record, pin)};
    outcome.summary = HealSummary::NotFound;
    ZUL_TRY(mark_not_found(platform, manifest, record.id, outcome.standing_failures));
    return outcome;
}

}  // namespace

std::string_view heal_summary_name(HealSummary summary) {
    switch (summary) {
        case HealSummary::Clean:
            return "Clean";
        case HealSummary::SilentlyHealed:
            return "SilentlyHealed";
        case HealSummary::NeedsAttention:
            return "NeedsAttention";
        case HealSummary::HardFailure:
            return "HardFailure";
        case HealSummary::NotFound:
            break;
    }
    return "NotFound";
}

std::string RecoverError::to_string() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, FolderNotFound>) {
                return fmt::format("Folder {} not found in manifest", v.folder_id);
            } else if constexpr (std::is_same_v<T, ManifestFailure>) {
                return "Manifest error: " + v.error.to_string();
            } else if constexpr (std::is_same_v<T, Io>) {
                return "IO error: " + v.error.to_string();
            } else if constexpr (std::is_same_v<T, WrongPin>) {
                return "wrong PIN";
            } else {
                return "stopped: the program is exiting";
            }
        },
        value);
}

std::expected<nlohmann::ordered_json, std::string> retry_outcome_to_json(const RetryOutcome& outcome) {
    using nlohmann::ordered_json;
    ordered_json j = ordered_json::object();
    j["folder_id"] = outcome.folder_id;
    j["target_state"] = std::string(target_state_name(outcome.target_state));
    ordered_json healed = ordered_json::array();
    for (const auto& item : outcome.healed) {
        auto v = ZUL_TRY(healed_item_to_json(item));
        healed.push_back(std::move(v));
    }
    j["healed"] = std::move(healed);
    ordered_json decisions = ordered_json::array();
    for (const auto& finding : outcome.needs_user_decision) {
        auto v = ZUL_TRY(finding_to_json(finding));
        decisions.push_back(std::move(v));
    }
    j["needs_user_decision"] = std::move(decisions);
    ordered_json errors = ordered_json::array();
    for (const auto& error : outcome.heal_errors) {
        auto v = ZUL_TRY(heal_error_to_json(error));
        errors.push_back(std::move(v));
    }
    j["heal_errors"] = std::move(errors);
    ordered_json standing = ordered_json::array();
    for (const auto& row : outcome.standing_failures)
        standing.push_back(encode::serialize_failure_record(row));
    j["standing_failures"] = std::move(standing);
    j["summary"] = std::string(heal_summary_name(outcome.summary));
    return j;
}

std::pair<HealedItem, std::optional<HealError>> record_heal_result(std::string_view kind_name,
                                                                   std::optional<fs::path> subject,
                                                                   HealOutcome outcome) {
    std::optional<HealError> error;
    if (outcome.is_failed())
        error = HealError{std::string(kind_name), subject, outcome.reason};
    return {HealedItem{std::string(kind_name), std::move(subject), std::move(outcome)}, std::move(error)};
}

std::string restored_name(std::string_view stem, std::string_view pin) {
    if (encode::is_already_encoded(stem, pin))
        return *codec::decode_name(stem, pin);
    return std::string(stem);
}

HealOutcome heal_dirty_file(platform::Platform& platform, const fs::path& path, std::string_view base_name,
                            TargetState target, const DirtyHeader& header, std::string_view pin) {
    if (target == TargetState::Ambiguous)
        return HealOutcome::failed("heal_dirty_file called with Ambiguous target");
    if (header.state != HeaderEvidence::Plain && header.state != HeaderEvidence::Flipped) {
        return HealOutcome::failed(fmt::format("header state of {} is {} \u2014 refusing to flip",
                                               path_text(path), encode::header_evidence_name(header.state)));
    }
    const bool to_locked = target == TargetState::Locked;
    const std::string new_name = to_locked ? fmt::format("{}~", base_name) : restored_name(base_name, pin);
    const fs::path destination = sibling(path, new_name);
    if (destination_taken(platform, destination))
        return refuse_taken(destination);

    const bool wanted =
        to_locked ? header.state == HeaderEvidence::Flipped : header.state == HeaderEvidence::Plain;
    if (!wanted) {
        // Only in the file whose header was judged, while it is still the bytes found.
        if (!header.evidence) {
            return HealOutcome::failed(fmt::format(
                "no evidence of {} to check a flip against \u2014 refusing to flip", path_text(path)));
        }
        const bool inverted = header.state == HeaderEvidence::Flipped;
        const encode::ExpectedHeader expected{
            *header.evidence, header.file, inverted,
            inverted ? encode::FILE_REPLACED_BEFORE_RESTORE : encode::FILE_REPLACED_BEFORE_FLIP,
            header.first_read};
        bool refused = false;
        if (auto flipped =
                fileops::flip_header(platform, path, header.conceal_length,
                                     encode::expected_header_check(header.conceal_length, expected, refused));
            !flipped) {
            return HealOutcome::failed(
                fmt::format("flip_header {}: {}", path_text(path), flipped.error().to_string()));
        }
    }
    // An interrupted write left the time of its end; the time costs only a time stamp when it cannot be set.
    if (header.modified)
        (void)platform.set_modified_time(path, *header.modified);
    // The header reaches the device before the name that describes it, also when it was already in the
    // wanted form: an interrupted run may have written it without flushing it.
    if (auto flushed = fileops::flush_file(platform, path); !flushed) {
        return HealOutcome::failed(fmt::format("flush {}: {}", path_text(path), flushed.error().to_string()));
    }
    // The file keeps its dirty name on failure; the evidence still tells which way round its header is.
    if (auto moved = fileops::rename_with_retry(platform, path, destination); !moved) {
        return rename_failed("rename", path, destination, moved.error());
    }
    return HealOutcome::healed();
}

HealOutcome rename_back(platform::Platform& platform, const fs::path& path, std::string_view new_name) {
    const fs::path destination = sibling(path, new_name);
    if (destination_taken(platform, destination))
        return refuse_taken(destination);
    // The source was just seen: a repair never waits on a path that has stopped existing.
    if (auto moved = fileops::rename_with_retry(platform, path, destination, fileops::MissingSource::Fail);
        !moved) {
        return rename_failed("rename", path, destination, moved.error());
    }
    return HealOutcome::healed();
}

HealOutcome restore_hidden_folder(platform::Platform& platform, const fs::path& hidden_root,
                                  std::string_view plain_name) {
    if (!hidden_root.has_parent_path() || !hidden_root.has_filename()) {
        return HealOutcome::failed(fmt::format("no parent for {}", path_text(hidden_root)));
    }
    const fs::path destination = sibling(hidden_root, plain_name);
    if (destination_taken(platform, destination))
        return refuse_taken(destination);
    if (auto moved = fileops::rename_with_retry(platform, hidden_root, destination); !moved) {
        return rename_failed("rename", hidden_root, destination, moved.error());
    }
    (void)fileops::remove_hidden(platform, destination);
    return HealOutcome::healed();
}

HealOutcome clear_hidden_flag(platform::Platform& platform, const fs::path& root) {
    if (auto cleared = fileops::remove_hidden(platform, root); !cleared) {
        return HealOutcome::failed(
            fmt::format("remove_hidden {}: {}", path_text(root), cleared.error().to_string()));
    }
    return HealOutcome::healed();
}

HealOutcome restore_flipped_file(platform::Platform& platform, const fs::path& path,
                                 std::string_view base_name, std::int64_t conceal_length,
                                 std::string_view pin, encode::FlipJournal& journal,
                                 const encode::FlipEvidence& judged) {
    const fs::path dirty = sibling(path, fmt::format("{}~~", base_name));
    const fs::path destination = sibling(path, restored_name(base_name, pin));
    if (destination_taken(platform, destination))
        return refuse_taken(destination);

    // The header is recorded before the file enters the window, so a crash inside it stays decidable.  It
    // is read through one descriptor, which also tells the file's identity: that of the file judged, whose
    // header must still be what the judging record describes.
    std::pair<std::uint64_t, std::uint64_t> recorded;
    std::optional<encode::Sha256Digest> first_read;
    auto evidence = [&]() -> platform::IoResult<encode::FlipEvidence> {
        const int fd = ZUL_TRY(platform.open_file(path, encode::header_read_mode()));
        platform::UniqueFd guard(platform, fd);
        const platform::IdentifiedFile identified = ZUL_TRY(platform.identify_file(fd));
        if (identified.index != judged.file_index) {
            return std::unexpected(platform::IoError::custom(
                platform::IoKind::Other, std::string(encode::FILE_REPLACED_BEFORE_RESTORE)));
        }
        recorded = {identified.info.device, identified.info.inode};
        auto taken = ZUL_TRY(encode::capture_open_flip_evidence(
            platform, {fd, identified}, conceal_length, true, dirty.filename().native(), &first_read));
        if (taken.span != judged.span || taken.plain_digest != judged.plain_digest) {
            return std::unexpected(platform::IoError::custom(
                platform::IoKind::Other, std::string(encode::HEADER_CHANGED_AFTER_EVIDENCE)));
        }
        return taken;
    }();
    if (!evidence) {
        return HealOutcome::failed(
            fmt::format("flip evidence {}: {}", path_text(path), evidence.error().to_string()));
    }
    if (auto kept = journal.append(std::span(&*evidence, 1)); !kept) {
        return HealOutcome::failed(
            fmt::format("flip evidence {}: {}", path_text(path), kept.error().to_string()));
    }
    if (auto moved = fileops::rename_with_retry(platform, path, dirty); !moved) {
        return rename_failed("dirty rename", path, dirty, moved.error());
    }
    // Only in the file recorded, while it is still the bytes recorded.
    bool refused = false;
    const encode::ExpectedHeader expected{*evidence, recorded, true, encode::FILE_REPLACED_BEFORE_RESTORE,
                                          first_read};
    if (auto flipped = fileops::flip_header(platform, dirty, conceal_length,
                                            encode::expected_header_check(conceal_length, expected, refused));
        !flipped) {
        // A flip its check refused wrote nothing: whatever is at the name now is not this repair's doing,
        // so it only goes back to the name it was found under.
        (void)encode::roll_back_window(
            platform, conceal_length,
            {dirty, path, refused ? nullptr : &*evidence, HeaderEvidence::Flipped, false});
        return HealOutcome::failed(
            fmt::format("flip_header {}: {}", path_text(dirty), flipped.error().to_string()));
    }
    // The restored header reaches the device before the plain name; until then the file waits in the
    // window, where the evidence tells its state.
    if (auto flushed = fileops::flush_file(platform, dirty); !flushed) {
        return HealOutcome::failed(
            fmt::format("flush {}: {}", path_text(dirty), flushed.error().to_string()));
    }
    if (auto moved = fileops::rename_with_retry(platform, dirty, destination); !moved) {
        return rename_failed("base rename", dirty, destination, moved.error());
    }
    return HealOutcome::healed();
}

HealOutcome remove_recovery_sidecar(platform::Platform& platform, const fs::path& root, std::string_view pin,
                                    const manifest::FolderRecord& record) {
    auto own = sidecar::own_recovery_entries(platform, root, pin, record.original_path, record.inode);
    if (!own) {
        return HealOutcome::failed(
            fmt::format("examine recovery file in {}: {}", path_text(root), own.error().to_string()));
    }
    for (const fs::path& file : *own) {
        if (auto removed = platform.remove_file(file);
            !removed && removed.error().kind != platform::IoKind::NotFound) {
            return HealOutcome::failed(
                fmt::format("remove {}: {}", path_text(file), removed.error().to_string()));
        }
    }
    return HealOutcome::healed();
}

HealOutcome synthesize_sidecar(platform::Platform& platform, const fs::path& root, std::string_view pin,
                               const manifest::FolderRecord& record) {
    if (!record.locked_conceal_bytes) {
        return HealOutcome::failed("record has no locked_conceal_bytes \u2014 cannot synthesize sidecar");
    }
    sidecar::RecoveryMetadata metadata;
    metadata.version = 1;
    metadata.original_path = record.original_path;
    metadata.display_name = record.display_name;
    metadata.inode = record.inode;
    metadata.locked_conceal_bytes = *record.locked_conceal_bytes;
    metadata.locked_at = manifest::format_recorded_at(platform.now());
    metadata.locked_file_count = record.locked_file_count;
    metadata.locked_dir_count = record.locked_dir_count;
    metadata.locked_total_bytes = record.locked_total_bytes;
    if (auto written = sidecar::write_sidecar(platform, root, metadata, pin); !written) {
        return HealOutcome::failed(
            fmt::format("write sidecar in {}: {}", path_text(root), written.error().to_string()));
    }
    return HealOutcome::healed();
}

std::expected<RetryOutcome, RecoverError> recover_folder(platform::Platform& system,
                                                         manifest::Manifest& manifest, std::int64_t folder_id,
                                                         std::string_view pin, RecoveryMode mode,
                                                         const std::atomic<bool>* stop) {
    const auto stopped = [] { return std::unexpected(RecoverError{RecoverError::Stopped{}}); };
    const auto lock = ZUL_TRY(session::acquire_operation_lock(manifest, RECOVER_OPERATION, folder_id));
    // Decoding names with another PIN would rename every file to garbage.
    if (manifest::check_pin_canary(manifest, pin) == manifest::PinCheckResult::Mismatch) {
        return std::unexpected(RecoverError{RecoverError::WrongPin{}});
    }
    // Every entry of the folder, under its plain or its hidden name, is reached through its parent's
    // handle, whatever links another program puts in the way meanwhile.
    // The folder as it stood before this repair.
    std::optional<manifest::FolderRecord> initial;
    if (auto found = manifest::get_folder(manifest, folder_id); found)
        initial = std::move(*found);
    std::vector<std::filesystem::path> roots;
    if (initial) {
        const std::filesystem::path original(initial->original_path);
        roots = {original,
                 original.parent_path() / codec::hidden_root_name(original.filename().string(), pin)};
    }
    fileops::ConfinedPlatform confined(system, roots);
    platform::Platform& platform = confined;

    // Nothing of the folder is on disk to scan: saying "Clean" would hide that it is gone for good.
    if (initial && folder_not_found(platform, manifest, *initial, pin))
        return report_not_found(platform, manifest, *initial, pin);

    std::optional<encode::FlipJournal> journal;
    std::vector<Round> rounds;
    // Only a folder whose last run did not end cleanly has its folders' times from that run's journal: an
    // unlocked one may have changed since.
    const bool interrupted_at_start = initial && is_interrupted_status(initial->status);
    for (int n = 0; n < MAX_RECOVERY_ROUNDS; ++n) {
        if (stop != nullptr && stop->load())
            return stopped();
        auto found = ZUL_TRY(manifest::get_folder(manifest, folder_id));
        if (!found)
            return std::unexpected(RecoverError{RecoverError::FolderNotFound{folder_id}});
        const manifest::FolderRecord record = std::move(*found);

        // The journal is the one of the folder's root directory, whichever name the root has now.
        if (!journal) {
            if (auto path = folder_journal_path(platform, manifest.path(), record, pin))
                journal.emplace(platform, *path);
        }
        const auto evidence = load_folder_evidence(platform, manifest.path(), record, pin);
        RoundRunner runner(platform, record, pin, mode, evidence, journal ? &*journal : nullptr, stop);
        Round round = runner.run();
        // A round cut short has not seen all its findings: its status would say more than it knows.
        if (runner.stopped())
            return stopped();
        ZUL_TRY(bookkeeping(platform, manifest, record, round, pin));
        // Only a repair on disk can reveal more work; a status change alone leaves the next run to act.
        const bool changed = round.any_healed;
        const bool clean = round.decisions.empty() && round.errors.empty();
        // A lock or unlock that the repairs completed toward plain view renamed entries in every folder of
        // the tree: the folders get back the times the lock recorded, as an unlock gives them, before the
        // flush that makes them durable and drops the evidence.
        const bool healed_before = std::ranges::any_of(rounds, [](const Round& r) { return r.any_healed; });
        if (!changed && clean && healed_before && interrupted_at_start &&
            round.target == TargetState::Unlocked)
            restore_tree_times(platform, record, evidence);
        // With no journal on disk and nothing repaired there is no evidence to drop and nothing of this
        // run's to flush: a healthy folder is not flushed at every pass of the relock loop.
        const bool evidence_to_drop =
            journal && (!rounds.empty() || static_cast<bool>(platform.symlink_status(journal->path())));
        if (!changed && clean && evidence_to_drop && round.target == TargetState::Unlocked &&
            tree_was_scanned(platform, record, round.target, pin) &&
            flush_tree(platform, record, round.target, pin)) {
            // The folder is plain again and every file out of the dirty window in a known form: the
            // evidence has served its purpose.  A locked folder keeps it for its unlock.
            (void)journal->clear();
        }
        rounds.push_back(std::move(round));
        if (!changed)
            break;
    }

    Round& last = rounds.back();
    RetryOutcome outcome;
    outcome.folder_id = folder_id;
    outcome.target_state = last.target;
    bool any_healed = false;
    for (std::size_t i = 0; i + 1 < rounds.size(); ++i) {
        for (auto& item : rounds[i].items) {
            if (item.outcome.is_healed())
                outcome.healed.push_back(std::move(item));
        }
        any_healed = any_healed || rounds[i].any_healed;
    }
    any_healed = any_healed || last.any_healed;
    std::move(last.items.begin(), last.items.end(), std::back_inserter(outcome.healed));
    outcome.needs_user_decision = std::move(last.decisions);
    outcome.heal_errors = std::move(last.errors);
    outcome.standing_failures = std::move(last.standing);
    if (!outcome.needs_user_decision.empty()) {
        outcome.summary = HealSummary::NeedsAttention;
    } else if (!outcome.heal_errors.empty()) {
        outcome.summary = HealSummary::HardFailure;
    } else if (!outcome.standing_failures.empty()) {
        // Entries the lock left plain on purpose are still plain: the folder is not clean, whatever was
        // healed, and stays "partial_failure" until the user deals with them.
        outcome.summary = HealSummary::NeedsAttention;
    } else if (any_healed) {
        outcome.summary = HealSummary::SilentlyHealed;
    } else {
        outcome.summary = HealSummary::Clean;
    }
    return outcome;
}

}  // namespace zul::core::recovery
