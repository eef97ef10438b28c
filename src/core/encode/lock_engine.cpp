#include "core/encode/lock_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/dir_tree.hpp"
#include "core/encode/engine_phases.hpp"
#include "core/encode/engine_pool.hpp"
#include "core/encode/engine_run.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_names.hpp"
#include "core/encode/folder_times.hpp"
#include "core/encode/lock_speed.hpp"
#include "core/encode/lock_steps.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/pass_context.hpp"
#include "core/fileops/confined_platform.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/rename_retry.hpp"
#include "core/fileops/reserved_names.hpp"
#include "core/fileops/walk.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoError;
using platform::IoKind;
using platform::path_text;

constexpr const char* T = log::TARGET_ENCODE;

// Further rounds a lock gives the files that appear while it runs, before it records the rest as left plain.
constexpr std::size_t LATE_FILE_ROUNDS = 2;

using Result = std::expected<FolderOpResult, EngineError>;

std::unexpected<EngineError> io_failure(IoKind kind, std::string message) {
    return std::unexpected(EngineError(IoError::custom(kind, std::move(message))));
}

// Refuses a folder at the stored path that is not the one the record locked (another identity, or none
// recorded) while the record's hidden root is beside it: the user made a new folder there after the locked
// one was hidden, and concealing it would hide files the program never locked, for good, as the locked
// tree already holds the hidden name.  `parent` is the handle of the folder that holds both.
std::expected<void, EngineError> refuse_folder_beside_hidden_root(platform::Platform& platform,
                                                                  const platform::DirHandle& parent,
                                                                  const manifest::FolderRecord& record,
                                                                  const std::filesystem::path& stored,
                                                                  std::string_view pin) {
    auto name = utf8_file_name(stored);
    if (!name || !stored.has_relative_path() || codec::is_noindex_name(*name))
        return {};
    const std::string hidden_name = codec::hidden_root_name(*name, pin);
    auto hidden_info = platform.symlink_status_at(parent.get(), hidden_name);
    if (!hidden_info || hidden_info->type != platform::EntryType::Directory)
        return {};
    if (record.inode) {
        // An identity that cannot be read is refused further on, where the journal needs it.
        auto index = platform.file_index_at(parent.get(), stored.filename().native());
        if (!index || *index == static_cast<std::uint64_t>(*record.inode))
            return {};
    }
    const auto hidden = stored.parent_path() / hidden_name;
    log::warn(T, "[LOCK] {} is not the locked folder, which is still hidden beside it at {}: refused",
              record.original_path, path_text(hidden));
    return io_failure(IoKind::AlreadyExists, fmt::format(fmt::runtime(FOLDER_BESIDE_HIDDEN_ROOT_REFUSAL),
                                                         record.original_path, path_text(hidden)));
}

// The folder's path on disk for this run, following a rename in the same parent through the recorded file
// identity.  Its parent is opened once and every look is made through that handle, none through a link:
// a link at the stored path is not the folder (another program may have put it there), so the folder is
// then looked for by its identity as after a rename.
std::expected<std::filesystem::path, EngineError> find_root(manifest::Manifest& manifest,
                                                            platform::Platform& platform,
                                                            const manifest::FolderRecord& record,
                                                            std::string_view pin) {
    const std::filesystem::path stored(record.original_path);
    if (!stored.has_relative_path() || !stored.has_filename())
        return std::unexpected(EngineError{EngineError::NoParent{}});
    const auto parent = stored.parent_path();
    auto parent_dir = platform::open_directory(platform, parent);
    if (parent_dir) {
        auto stored_info = platform.symlink_status_at(parent_dir->get(), stored.filename().native());
        if (stored_info && stored_info->type == platform::EntryType::Directory) {
            ZUL_TRY(refuse_folder_beside_hidden_root(platform, *parent_dir, record, stored, pin));
            return stored;
        }
    }

    if (!record.inode) {
        return io_failure(IoKind::NotFound,
                          fmt::format("This folder seems to have been moved or deleted ({}). Try Settings → "
                                      "Troubleshooting → \"Missing a folder after a crash?\" to recover it.",
                                      record.original_path));
    }
    if (!parent_dir) {
        return io_failure(IoKind::NotFound, fmt::format("Parent directory not found: {}", path_text(parent)));
    }
    log::info(T, "[INODE] Path missing: {}. Scanning parent for inode {}...", record.original_path,
              *record.inode);
    const auto entries = ZUL_TRY(platform.list_dir_at(parent_dir->get()));
    const auto wanted = static_cast<std::uint64_t>(*record.inode);
    for (const auto& entry : entries) {
        if (entry.type != platform::EntryType::Directory)
            continue;
        auto index = platform.file_index_at(parent_dir->get(), entry.name);
        if (!index || *index != wanted)
            continue;
        const auto candidate = parent / entry.name;
        log::info(T, "[INODE] Found renamed folder: {} -> {}", record.original_path, path_text(candidate));
        if (record.has_status(manifest::FolderStatus::Unlocked)) {
            if (auto updated = manifest::update_folder_path(manifest, record.id, path_text(candidate));
                !updated) {
                log::warn(T, "[INODE] Failed to update manifest path for folder {}: {}", record.id,
                          updated.error().to_string());
            }
        } else {
            log::info(
                T,
                "[INODE] Skipping manifest path update: folder status is '{}' (expected 'unlocked'); found "
                "path '{}' is the locked-form disk name, not a user rename.",
                record.status.text(), path_text(candidate));
        }
        return candidate;
    }
    return io_failure(
        IoKind::NotFound,
        fmt::format("This folder seems to have been moved or deleted (expected at {}). Try Settings "
                    "→ Troubleshooting → \"Missing a folder after a crash?\" to recover it.",
                    record.original_path));
}

// Records in the journal that the files keep their plain names on purpose, so that no unlock or repair
// takes them for the program's own; a failure costs only that protection and is logged.
void record_left_plain(platform::Platform& platform, FlipJournal& journal,
                       const std::vector<std::filesystem::path>& files) {
    std::vector<NamePair> pairs;
    for (const auto& file : files) {
        if (auto index = platform.file_index(file))
            pairs.push_back(NamePair{*index, file.filename().native(), {}});
    }
    if (pairs.empty())
        return;
    if (auto appended = journal.append_names(pairs); !appended)
        log::warn(T, "[LOCK] Could not record {} file(s) as left plain: {}", pairs.size(),
                  appended.error().to_string());
}

// The files a run has seen and made, by the text of their paths as they were before the directory renames,
// so that a file another program makes in the folder while the run goes on is told from the run's own:
// exactly as it was for a file the run left with its name, or, for one it renamed, under any name the flip
// gives it (its name, that name in the window and out of it).  Only hashes are kept, one word per file;
// two paths that share one would make a new file pass for a seen one, left plain and unrecorded (never
// touched).  A path tells a file apart only while its folders keep their names: another program may move
// a sub-folder aside and back meanwhile, so the files the run recorded in its journal are also kept by
// the identity recorded there, one more word each, and a file met under a path the run never gave it is
// asked for its identity before it is taken for a new one.
class SeenFiles {
  public:
    void add_as_is(std::string_view path) { m_as_is.push_back(hash(path)); }
    void add_renamed(std::string_view path) { m_renamed.push_back(hash(path)); }
    // A renamed file the run flipped, out of the window at `path` ("E~"), and the size its flip read.
    void add_flipped(std::string_view path, std::uint64_t size) { m_flipped.emplace_back(hash(path), size); }
    // Where a rename pass appends the identities of the files whose name records the journal took.
    std::vector<std::uint64_t>* identities() { return &m_own; }
    // Call after adding and before asking.
    void seal() {
        for (auto* hashes : {&m_as_is, &m_renamed, &m_own}) {
            std::ranges::sort(*hashes);
            hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
        }
        std::ranges::sort(m_flipped);
    }

    // The size the run read of the file it flipped to `path`, when it flipped one there.
    std::optional<std::uint64_t> flipped_size(std::string_view path) const {
        const std::size_t h = hash(path);
        auto it = std::ranges::lower_bound(m_flipped, h, {}, &std::pair<std::size_t, std::uint64_t>::first);
        if (it == m_flipped.end() || it->first != h)
            return std::nullopt;
        return it->second;
    }

    bool seen(std::string_view path) const {
        if (holds(m_as_is, path) || holds(m_renamed, path))
            return true;
        if (!path.ends_with(CLEAN_SUFFIX))
            return false;
        // E out of the window (E~) or in it (E~~), or a relock's window file X~~ out of it (X~).
        return holds(m_renamed, path.substr(0, path.size() - CLEAN_SUFFIX.size())) ||
               (path.ends_with(DIRTY_SUFFIX) &&
                holds(m_renamed, path.substr(0, path.size() - DIRTY_SUFFIX.size()))) ||
               holds(m_renamed, std::string(path) + std::string(CLEAN_SUFFIX));
    }

    // True when the file at `path` has the identity of a file the run recorded, wherever it stands now:
    // it is the run's own, concealed already or left plain on purpose, and never a new one.  Reads the
    // identity, so it is asked only of a file whose path is not seen().
    bool is_own(platform::Platform& platform, const std::filesystem::path& path) const {
        if (m_own.empty())
            return false;
        auto index = platform.file_index(path);
        return index && std::ranges::binary_search(m_own, *index);
    }

  private:
    static std::size_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
    static bool holds(const std::vector<std::size_t>& hashes, std::string_view path) {
        return std::ranges::binary_search(hashes, hash(path));
    }

    std::vector<std::size_t> m_as_is;
    std::vector<std::size_t> m_renamed;
    std::vector<std::uint64_t> m_own;
    std::vector<std::pair<std::size_t, std::uint64_t>> m_flipped;
};

std::string now_rfc3339(platform::Platform& platform) {
    return manifest::format_recorded_at(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(platform.now()));
}

// One lock run past its checks and preparation: the phases and what they hand on to each other.
struct LockRun {
    platform::Platform& platform;
    manifest::Manifest& manifest;
    const manifest::FolderRecord& record;
    std::string_view pin;
    std::int64_t folder_id;
    const ProgressReporter* reporter;
    LockMode mode;
    FlipLength flip_length;
    std::filesystem::path root;
    const std::vector<platform::FileWriter>& writers;
    FlipJournal& journal;
    const FlipEvidenceIndex* earlier;
    std::vector<FailureRecord>& failures;
    // The walk of the root's files (collect_folder_files), started before the phases.
    std::future<fileops::CollectedFiles>& walked;
    EnginePhases phases;
    LockAsked asked = LockAsked::ByProgram;

    // The files of `writers`, as the passes look them up.
    HeldFiles held = held_files(writers);

    std::uint64_t files_total = 0;
    // The files whose rename did not fail, as they are named once the pass is over: only these are
    // flipped, so a file whose rename failed never ends with a plain name over an inverted header.
    fileops::FileList encoded_files;
    // What the rename pass read of each of those files' headers, by the same index, for the flip pass.
    KeptHeaders kept_headers;
    // The files whose rename failed or was refused, under their names (until `seen` takes them).
    std::vector<std::string> not_renamed;
    // A link a walk met, and what it was when looked at right after that walk (nothing: not a link by
    // then, or unreadable).
    struct LinkSight {
        std::string path;
        std::optional<platform::FileInfo> info;
    };
    // The links the walks before the directory renames met, under those walks' names: the last look asks
    // each again whether it is still the same link.
    std::vector<LinkSight> links_met;
    SeenFiles seen;
    // The directory pass's walk, with the renames made.
    DirTree dirs;
    std::uint64_t flipped = 0;
    manifest::FolderStatus status = manifest::FolderStatus::Locking;  // the run's end answers it
    // The locked tree's entries as the last look finds them (the root and the recovery file included),
    // stored as the folder's statistics, so that no second walk of the tree is needed for them.
    struct TreeCounts {
        std::int64_t files = 0, dirs = 0;
        std::atomic<std::int64_t> bytes{0};
        // Paths of the files met and not yet sized: their sizes are read on the pool, a batch at a time.
        std::vector<std::filesystem::path> unsized;
    } counted;
    // When the run began: a clean lock stores what it cost (record_lock_speed).
    Stopwatch started;

    // The context of the run's passes, their records going to `list`.
    PassContext pass(std::vector<FailureRecord>& list) const {
        return PassContext{platform, pin, RunKind::Lock, mode, flip_length, &journal, earlier, list, &held};
    }

    PhaseResult rename_files() {
        std::vector<FailureRecord> left_plain;
        {
            auto collected = walked.get();
            // Only a lock the user asked for may settle a recorded folder that is gone.
            const bool whole = asked == LockAsked::ByUser && collected.failures.empty();
            record_folder_times(platform, journal, collected.directories, earlier, whole, collected.links);
            failures = std::move(collected.failures);
            files_total = collected.files.size();
            // Recorded once the pass's retries are over: the retries must not touch these files.
            left_plain = leave_reserved(collected.reserved_below_root);
            note_links(collected.links);
            log::info(T, "[LOCK] Phase 1: rename_files — {} files", files_total);
            encoded_files = run_lock_rename_pass(pass(failures), std::move(collected.files), &not_renamed,
                                                 &kept_headers, seen.identities());
        }
        log::info(T, "[LOCK] Phase 1 complete — {} failures", failures.size());
        if (!failures.empty()) {
            std::size_t before = failures.size();
            std::size_t removed = reconcile_lock_renames(pass(failures), &encoded_files);
            if (removed > 0) {
                log::info(T, "[LOCK] Phase 1 reconciliation: recovered {}/{} transient failures", removed,
                          before);
            }
        }
        failures.insert(failures.end(), left_plain.begin(), left_plain.end());
        return fmt::format(" files={} failures={}", files_total, failures.size());
    }

    // Records the files under a reserved name (`reserved`) as left plain, in the journal and in `seen` as
    // they are, and answers their records.  (Files another program holds open for writing are left by the
    // rename pass, which reads each file's identity anyway.)
    std::vector<FailureRecord> leave_reserved(const std::vector<std::filesystem::path>& reserved) {
        std::vector<FailureRecord> left;
        for (const auto& file : reserved) {
            left.push_back(FailureRecord{path_text(file), std::string(LEFT_PLAIN_RESERVED_NAME),
                                         FailureOperation::Lock, Phase::RenameFiles, FailureKind::LeftPlain});
            seen.add_as_is(file.native());
        }
        record_left_plain(platform, journal, reserved);
        return left;
    }

    // Adds to `seen` the files of a rename pass as the flips leave them: `renamed` under any of their flip
    // names (with the sizes the flip pass read of those it flipped, `sizes`, by the same index),
    // `unrenamed` as they are while a record of `records` still names them (a rename that the
    // reconciliation made after all left nothing at the old name).
    void add_seen(const fileops::FileList& renamed, const std::vector<std::uint64_t>& sizes,
                  const std::vector<std::string>& unrenamed, const std::vector<FailureRecord>& records) {
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            std::string path = renamed.path(i);
            seen.add_renamed(path);
            if (i < sizes.size() && sizes[i] != UNKNOWN_SIZE)
                seen.add_flipped(path + std::string(CLEAN_SUFFIX), sizes[i]);
        }
        std::unordered_set<std::string_view> named;
        for (const auto& record : records) {
            if (record.phase == Phase::RenameFiles)
                named.insert(record.path);
        }
        for (const auto& file : unrenamed) {
            // A name that is not UTF-8 is refused every time, and its record cannot name it exactly.
            if (named.contains(file) || !codec::check_utf8(file))
                seen.add_as_is(file);
        }
        seen.seal();
    }

    PhaseResult flip_headers() {
        const std::uint64_t flip_total = encoded_files.size();
        log::info(T, "[LOCK] Phase 2: flip_headers — {} files, {} bytes each", flip_total,
                  flip_length.conceal_bytes());
        report(reporter, OperationProgress::Started{folder_id, flip_total});

        const PassContext ctx = pass(failures);
        FlipJobState state(ctx, root, flip_total, reporter, folder_id);
        run_lock_flip_pass(state, encoded_files, &kept_headers);
        kept_headers = KeptHeaders();
        flipped = state.flipped.load();
        log::info(T, "[LOCK] Phase 2 complete — {}/{} flipped, {} failures", flipped, flip_total,
                  failures.size());
        if (!failures.empty()) {
            std::size_t before = failures.size();
            std::size_t removed = reconcile_lock_flips(ctx);
            if (removed > 0) {
                log::info(T, "[LOCK] Phase 2 reconciliation: recovered {}/{} transient failures", removed,
                          before);
            }
        }
        add_seen(encoded_files, state.flipped_sizes, not_renamed, failures);
        encoded_files = fileops::FileList();
        std::vector<std::string>().swap(not_renamed);
        conceal_late_files();
        return fmt::format(" files={} flipped={} failures={}", flip_total, flipped, failures.size());
    }

    // Files another program made in the folder while the passes ran are concealed in further rounds, each
    // through the same passes (names and evidence durable before any rename or flip); what still appears
    // once the last round is done is recorded by record_late_entries.
    void conceal_late_files() {
        for (std::size_t round = 1; round <= LATE_FILE_ROUNDS; ++round) {
            // A file of the run's under another path (its folder moved aside meanwhile) is not new: taken
            // for one, it would be concealed once more, or recorded as entering a window it never enters.
            auto collected = fileops::collect_folder_files(
                platform, root, FailureOperation::Lock,
                [&](const std::string& file) { return !seen.seen(file) && !seen.is_own(platform, file); });
            add_new_walk_failures(collected.failures);
            note_links(collected.links);
            if (collected.files.empty() && collected.reserved_below_root.empty())
                return;
            log::info(T, "[LOCK] Round {} of late files: {} file(s) appeared while locking", round,
                      collected.files.size() + collected.reserved_below_root.size());
            std::vector<FailureRecord> round_failures;
            PassContext round_pass = pass(round_failures);
            // Which of them are being written is asked again: they were not there when it was asked first.
            auto holders = platform.files_open_for_writing();
            const HeldFiles round_held = holders ? held_files(*holders) : HeldFiles();
            round_pass.held = &round_held;
            std::vector<FailureRecord> left_plain = leave_reserved(collected.reserved_below_root);
            if (!holders) {
                log::warn(T, "[LOCK] Cannot check which late files are open for writing: {}",
                          holders.error().to_string());
                std::vector<std::filesystem::path> all;
                for (std::size_t i = 0; i < collected.files.size(); ++i)
                    all.emplace_back(collected.files.path(i));
                collected.files = fileops::FileList();
                for (const auto& file : all) {
                    left_plain.push_back(FailureRecord{path_text(file), std::string(LEFT_PLAIN_APPEARED_FILE),
                                                       FailureOperation::Lock, Phase::RenameFiles,
                                                       FailureKind::LeftPlain});
                    seen.add_as_is(file.native());
                }
                record_left_plain(platform, journal, all);
            }
            std::vector<std::string> unrenamed;
            auto renamed = run_lock_rename_pass(round_pass, std::move(collected.files), &unrenamed, nullptr,
                                                seen.identities());
            if (!round_failures.empty())
                reconcile_lock_renames(round_pass, &renamed);
            FlipJobState state(round_pass, root, renamed.size(), nullptr, folder_id);
            run_lock_flip_pass(state, renamed);
            if (!round_failures.empty())
                reconcile_lock_flips(round_pass);
            add_seen(renamed, state.flipped_sizes, unrenamed, round_failures);
            failures.insert(failures.end(), round_failures.begin(), round_failures.end());
            failures.insert(failures.end(), left_plain.begin(), left_plain.end());
        }
    }

    // A walk's records of entries it could not read, less those an earlier walk of the run made already.
    void add_new_walk_failures(std::vector<FailureRecord>& records) {
        for (auto& record : records) {
            if (std::find(failures.begin(), failures.end(), record) == failures.end())
                failures.push_back(std::move(record));
        }
    }

    PhaseResult rename_dirs() {
        report(reporter, OperationProgress::Stage{folder_id, std::string(STAGE_RENAMING_FOLDERS)});
        log::info(T, "[LOCK] Phase 3: rename_dirs");
        std::vector<std::filesystem::path> subdirs;
        if (auto entries = list_dir_twice(platform, root); !entries) {
            failures.push_back(dir_read_failure(root, entries.error(), FailureOperation::Lock));
        } else {
            for (const auto& entry : *entries) {
                if (entry.type == platform::EntryType::Directory)
                    subdirs.push_back(root / entry.name);
            }
        }
        conceal_dirs(pass(failures), subdirs, &dirs);
        log::info(T, "[LOCK] Phase 3 complete");
        return std::string();
    }

    // rename_root, then (once the root is hidden) set_hidden and the recovery file, then the bookkeeping.
    PhaseResult rename_root() {
        auto root_name = utf8_file_name(root);
        if (!root_name)
            return std::unexpected(EngineError{EngineError::NoParent{}});
        std::filesystem::path final_root = root;
        bool root_hidden = true;
        if (codec::is_noindex_name(*root_name)) {
            log::info(T, "[LOCK] Phase 4: root already encoded, skipping rename: {}", *root_name);
        } else {
            if (!root.has_relative_path())
                return std::unexpected(EngineError{EngineError::NoParent{}});
            const auto hidden = root.parent_path() / codec::hidden_root_name(*root_name, pin);
            log::info(T, "[LOCK] Phase 4: rename_root {}", path_text(root));
            if (auto renamed = fileops::rename_with_retry(platform, root, hidden); !renamed) {
                log::error(T, "[LOCK] FAILED rename_root: {}: {}", path_text(root),
                           renamed.error().to_string());
                failures.push_back(FailureRecord{
                    path_text(root),
                    fmt::format(
                        "Root rename failed: {}. Folder contents are encoded but folder is still visible at "
                        "original path.",
                        renamed.error().to_string()),
                    FailureOperation::Lock, Phase::RenameRoot});
                root_hidden = false;
            } else {
                final_root = hidden;
            }
        }
        if (root_hidden) {
            ZUL_TRY(phases.enter(manifest::FolderPhase::SetHidden));
            set_hidden(final_root);
        }
        record_late_entries(final_root);
        if (root_hidden)
            store_counts_and_speed();

        status = ZUL_TRY(finish_run(manifest, pass(failures), folder_id, final_root));
        log::info(T, "[LOCK] Complete folder_id={} status={} failures={} files={}/{}", folder_id,
                  to_text(status), failures.size(), flipped, files_total);
        return std::string();
    }

    // The last look before the run answers: every entry of the tree (now at `final_root`) is one the run
    // concealed or recorded, or it appeared after the last round, and is recorded now as left plain (a
    // folder only at its top: what is below it came with it).  The records name the entries as they were
    // before the directory renames, as the run's other records do.
    void record_late_entries(const std::filesystem::path& final_root) {
        struct Walked {
            std::filesystem::path before;  // its path before the directory renames
            bool listed;                   // the directory pass saw its contents
        };
        // By path under the root's name before the root rename, with the directories' names after theirs.
        std::unordered_map<std::string, Walked> known_dirs;
        known_dirs.reserve(dirs.nodes().size() + 1);
        known_dirs.emplace(root.native(), Walked{root, true});
        for (std::size_t i = 0; i < dirs.nodes().size(); ++i)
            known_dirs.emplace(dirs.path_of(i).native(),
                               Walked{dirs.walked_path_of(i), dirs.nodes()[i].listed});
        const std::string& from = final_root.native();
        auto under_root = [&](std::string_view p) {
            return root.native() + std::string(p.substr(from.size()));
        };
        std::vector<std::filesystem::path> left_plain;
        std::string cached_dir;
        const Walked* cached = nullptr;
        std::string before;
        std::size_t late_files = 0, late_dirs = 0;
        std::vector<std::filesystem::path> final_links;  // the links this walk met, under their names now
        fileops::walk_tree(platform, final_root, [&](const fileops::WalkEntry& entry) {
            // A file is counted below, once it is known whether the run read its size already.
            if (entry.type != platform::EntryType::File)
                count_entry(entry);
            if (entry.depth == 0)
                return fileops::WalkControl::Continue;
            const std::string at = under_root(entry.path.native());
            if (entry.type == platform::EntryType::Directory) {
                auto it = known_dirs.find(at);
                if (it != known_dirs.end())
                    return it->second.listed ? fileops::WalkControl::Continue
                                             : fileops::WalkControl::SkipChildren;
                const auto parent = known_dirs.find(std::filesystem::path(at).parent_path().native());
                const std::filesystem::path before = parent == known_dirs.end()
                                                         ? std::filesystem::path(at)
                                                         : parent->second.before / entry.path.filename();
                log::warn(T, "[LOCK] {} appeared while the folder was being locked: left as it is",
                          path_text(before));
                failures.push_back(FailureRecord{path_text(before), std::string(LEFT_PLAIN_APPEARED_DIR),
                                                 FailureOperation::LockDirs, Phase::RenameDirs,
                                                 FailureKind::LeftPlain});
                ++late_dirs;
                return fileops::WalkControl::SkipChildren;
            }
            if (entry.type == platform::EntryType::Symlink) {
                final_links.push_back(entry.path);
                return fileops::WalkControl::Continue;
            }
            if (entry.type != platform::EntryType::File)
                return fileops::WalkControl::Continue;
            // The files of one directory come one after another: its entry is looked up once for them.
            const std::string& path = entry.path.native();
            const std::size_t slash = path.rfind('/');
            const std::string_view dir(path.data(), slash);
            if (dir != cached_dir) {
                cached_dir.assign(dir);
                auto it = known_dirs.find(under_root(cached_dir));
                cached = it == known_dirs.end() ? nullptr : &it->second;
            }
            if (cached == nullptr) {
                count_entry(entry);
                return fileops::WalkControl::Continue;  // below a directory already recorded
            }
            const std::string_view name(path.data() + slash + 1, path.size() - slash - 1);
            if (entry.depth == 1 && fileops::is_reserved_file_name(name)) {
                count_entry(entry);
                return fileops::WalkControl::Continue;
            }
            before.assign(cached->before.native());
            before += '/';
            before += name;
            if (seen.seen(before)) {
                count_entry(entry, seen.flipped_size(before));
                return fileops::WalkControl::Continue;
            }
            count_entry(entry);
            if (seen.is_own(platform, entry.path))
                return fileops::WalkControl::Continue;  // the run's own, moved by another program
            log::warn(T, "[LOCK] {} appeared while the folder was being locked: left as it is",
                      path_text(before));
            failures.push_back(FailureRecord{path_text(before), std::string(LEFT_PLAIN_APPEARED_FILE),
                                             FailureOperation::Lock, Phase::RenameFiles,
                                             FailureKind::LeftPlain});
            left_plain.push_back(entry.path);
            ++late_files;
            return fileops::WalkControl::Continue;
        });
        if (late_files + late_dirs > 0)
            log::info(T, "[LOCK] {} file(s) and {} folder(s) appeared after the last round", late_files,
                      late_dirs);
        record_left_plain(platform, journal, left_plain);
        record_links_no_longer_there(final_root, known_dirs, final_links);
    }

    // Looks at each link a walk met once, so the last look can tell whether it is still the same one.
    void note_links(const std::vector<std::string>& links) {
        for (const auto& link : links) {
            if (std::ranges::any_of(links_met, [&](const LinkSight& l) { return l.path == link; }))
                continue;
            auto info = platform.symlink_status(link);
            if (info && info->type == platform::EntryType::Symlink)
                links_met.push_back(LinkSight{link, *info});
            else
                links_met.push_back(LinkSight{link, std::nullopt});
        }
    }

    // The second look at the links the run met.  Another program that puts a link in place of a sub-folder
    // while a walk lists its parent, and the sub-folder back afterwards, made the walk leave the folder
    // plain as the user's link; nothing told the two apart then.  Every link met (by the walks before the
    // directory renames, under where they are now, and by the last look) is looked at once more: one that
    // is no longer the link it was (a folder or a file now, gone, or another link: one made afresh, as a
    // program that keeps swapping makes it) is recorded as left plain, so the folder never reads as locked
    // over it and the next lock takes what is there.  The user's own links stay the same links.
    template <typename KnownDirs>
    void record_links_no_longer_there(const std::filesystem::path& final_root, const KnownDirs& known_dirs,
                                      const std::vector<std::filesystem::path>& met_last) {
        // Each link under its name now, with what the first look at it saw when there was one.
        std::map<std::filesystem::path, std::optional<std::optional<platform::FileInfo>>> final_links;
        for (const auto& link : met_last)
            final_links.emplace(link, std::nullopt);
        if (!links_met.empty()) {
            // The walks named the links below their folders' names before the directory renames.
            std::unordered_map<std::string, std::string> now_of;
            now_of.reserve(known_dirs.size());
            for (const auto& [now, walked] : known_dirs)
                now_of.emplace(walked.before.native(), now);
            const std::string& from = root.native();
            for (const auto& link : links_met) {
                const std::filesystem::path walked(link.path);
                auto parent = now_of.find(walked.parent_path().native());
                if (parent == now_of.end())
                    continue;  // below a folder the directory pass never saw: the last look covers it
                final_links.insert_or_assign(final_root.native() + parent->second.substr(from.size()) + '/' +
                                                 walked.filename().native(),
                                             link.info);
            }
        }
        const std::string& at = final_root.native();
        for (const auto& [link, first] : final_links) {
            auto info = platform.symlink_status(link);
            if (!info && info.error().kind != IoKind::NotFound)
                continue;  // cannot tell
            const bool same_link =
                info && info->type == platform::EntryType::Symlink &&
                (!first || (*first && (*first)->device == info->device && (*first)->inode == info->inode &&
                            (*first)->modified == info->modified));
            if (same_link)
                continue;
            const bool dir = info && info->type == platform::EntryType::Directory;
            // Named as the run's other records name entries: under the folder names before the renames.
            std::filesystem::path before = link;
            const std::string parent_now = root.native() + link.parent_path().native().substr(at.size());
            if (auto parent = known_dirs.find(parent_now); parent != known_dirs.end())
                before = parent->second.before / link.filename();
            log::warn(T, "[LOCK] {} was a link when the folder was listed and is not one now: left as it is",
                      path_text(before));
            failures.push_back(FailureRecord{path_text(before), std::string(LEFT_PLAIN_NO_LONGER_A_LINK),
                                             dir ? FailureOperation::LockDirs : FailureOperation::Lock,
                                             dir ? Phase::RenameDirs : Phase::RenameFiles,
                                             FailureKind::LeftPlain});
        }
    }

    // Counts an entry of the last look: a link or other non-directory as a file of its own size (never
    // followed; `size` when the run read it already), a directory whether or not it is entered.  The
    // counts are the user's entries: the root itself and the recovery file written into it are the
    // program's.
    void count_entry(const fileops::WalkEntry& entry, std::optional<std::uint64_t> size = std::nullopt) {
        if (entry.depth == 0)
            return;
        if (entry.depth == 1 && entry.type == platform::EntryType::File &&
            entry.path.filename() == fileops::SIDECAR_FILE_NAME)
            return;
        if (entry.type == platform::EntryType::Directory) {
            ++counted.dirs;
            return;
        }
        ++counted.files;
        if (size) {
            counted.bytes += static_cast<std::int64_t>(*size);
            return;
        }
        counted.unsized.push_back(entry.path);
        if (counted.unsized.size() >= EVIDENCE_BATCH)
            size_counted_files();
    }

    void size_counted_files() {
        parallel_each(counted.unsized, [&](const std::filesystem::path& file) {
            if (auto info = platform.symlink_status(file))
                counted.bytes += static_cast<std::int64_t>(info->size);
        });
        counted.unsized.clear();
    }

    // The folder's statistics and, for a lock that has met no problem so far, the lock speed it showed
    // (its time up to here: only the closing flush and the status are left), in one manifest write.  A
    // failure costs only the card's counts and the estimate's accuracy, so it is logged and the run goes on.
    void store_counts_and_speed() {
        size_counted_files();
        auto stored = [&]() -> manifest::ManifestResult<void> {
            auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
            ZUL_TRY(manifest::set_locked_counts(manifest, folder_id, counted.files, counted.dirs,
                                                counted.bytes.load()));
            if (failures.empty()) {
                const std::uint64_t level = std::max<std::int64_t>(flip_length.conceal_bytes(), 0);
                record_lock_speed(manifest, files_total, files_total * level, started.elapsed_seconds());
            }
            return tx.commit();
        }();
        if (!stored)
            log::warn(T, "[LOCK] Could not store the folder's statistics: {}", stored.error().to_string());
    }

    // The root is hidden: its hidden attribute, then its recovery file, written whenever the root is
    // hidden, failures or not (a hidden root without it cannot be recognised again once the manifest is
    // lost).
    void set_hidden(const std::filesystem::path& final_root) {
        log::info(T, "[LOCK] Phase 5: set_hidden");
        if (auto hid = fileops::set_hidden(platform, final_root); !hid) {
            log::warn(T, "[LOCK] set_hidden failed: {}", hid.error().to_string());
        }
        sidecar::RecoveryMetadata metadata;
        metadata.original_path = record.original_path;
        metadata.display_name = record.display_name;
        metadata.inode = record.inode;
        metadata.locked_conceal_bytes = flip_length.conceal_bytes();
        metadata.locked_at = now_rfc3339(platform);
        metadata.locked_file_count = record.locked_file_count;
        metadata.locked_dir_count = record.locked_dir_count;
        metadata.locked_total_bytes = record.locked_total_bytes;
        if (auto written = sidecar::write_sidecar(platform, final_root, metadata, pin); !written) {
            log::warn(T, "[LOCK] Failed to write recovery file: {}", written.error().to_string());
            failures.push_back(
                FailureRecord{path_text(sidecar::sidecar_path(final_root)),
                              fmt::format("Recovery sidecar write failed: {}", written.error().to_string()),
                              FailureOperation::Lock, Phase::RecoveryFile});
        }
    }
};

// The lock's phases in their order.
constexpr RunPhase<LockRun> LOCK_PHASES[] = {
    {manifest::FolderPhase::RenameFiles, Phase::RenameFiles, &LockRun::rename_files},
    {manifest::FolderPhase::FlipHeaders, Phase::FlipHeaders, &LockRun::flip_headers},
    {manifest::FolderPhase::RenameDirs, Phase::RenameDirs, &LockRun::rename_dirs},
    {manifest::FolderPhase::RenameRoot, Phase::RootAndHidden, &LockRun::rename_root},
};

}  // namespace

Result lock_tree(manifest::Manifest& manifest, platform::Platform& system, std::int64_t folder_id,
                 std::string_view pin, const ProgressReporter* reporter, LockAsked asked) {
    const Stopwatch started;
    // ---- checks: a refusal here changes nothing ---------------------------------------------------------
    const manifest::FolderRecord record = ZUL_TRY(open_run(manifest, system, RunKind::Lock, pin, folder_id));
    const std::filesystem::path root = ZUL_TRY(find_root(manifest, system, record, pin));
    // Every entry of the folder (under its plain or its hidden name) is reached through its parent's
    // handle, whatever links another program puts in the way meanwhile.
    const std::filesystem::path original(record.original_path);
    std::vector<std::filesystem::path> roots{root, original};
    if (auto original_name = utf8_file_name(original))
        roots.push_back(original.parent_path() / codec::hidden_root_name(*original_name, pin));
    fileops::ConfinedPlatform confined(system, roots);
    platform::Platform& platform = confined;
    volume::remember_folder_volume(manifest, platform, record, root);
    // The lock writes its recovery file over these names: a user's entry there would be lost.
    auto foreign = sidecar::foreign_recovery_entry(platform, root, pin, record.original_path, record.inode);
    if (!foreign) {
        return io_failure(foreign.error().kind, fmt::format("Cannot read the recovery file in {}: {}",
                                                            path_text(root), foreign.error().to_string()));
    }
    if (*foreign) {
        return io_failure(IoKind::AlreadyExists,
                          fmt::format("Cannot lock: {} is not ZUL's recovery file for this folder. Move or "
                                      "rename it, then lock again.",
                                      path_text(**foreign)));
    }
    // Every file is checked, not a sample: a file being written while locked would be damaged.
    auto writers = platform.files_open_for_writing();
    if (!writers) {
        return io_failure(IoKind::Other, fmt::format("Cannot check which files are open for writing: {}",
                                                     writers.error().to_string()));
    }
    // The evidence of what this lock conceals is kept under the root's identity for as long as the folder
    // stays locked; without it the program could not tell its names from the user's afterwards.
    auto journal_file = flip_journal_path_for(platform, manifest.path(), root);
    if (!journal_file) {
        return io_failure(journal_file.error().kind,
                          fmt::format("Could not read the identity of {}: {}", path_text(root),
                                      journal_file.error().to_string()));
    }

    // ---- preparation -----------------------------------------------------------------------------------
    // A relock of a partial folder keeps the length its files were flipped with: files already marked
    // "~" carry that length, and unlock inverts every file with the one recorded length.
    const bool resume = record.has_status(manifest::FolderStatus::PartialFailure);
    const LockMode mode = resume ? LockMode::Resume : LockMode::Fresh;
    const FlipLength flip_length = resume && record.locked_conceal_bytes
                                       ? *record.locked_conceal_bytes
                                       : manifest::read_conceal_bytes(manifest);
    log::info(T, "[LOCK] Starting lock for folder_id={} path={} conceal_bytes={}", folder_id, path_text(root),
              flip_length.conceal_bytes());
    if (auto excluded = fileops::exclude_from_indexing(platform, root); !excluded) {
        log::warn(T, "[LOCK] exclude_from_indexing failed (continuing): {}", excluded.error().to_string());
    }
    const RunClock clock(platform, RunKind::Lock, folder_id, root, flip_length.conceal_bytes());

    // The walk changes nothing on disk, so it runs while the journal is read and the manifest copied (the
    // copy pauses between its steps); the first phase takes its result.  A run that stops before then waits
    // for it.
    std::future<fileops::CollectedFiles> walked = std::async(std::launch::async, [&platform, &root] {
        return fileops::collect_folder_files(platform, root, FailureOperation::Lock);
    });

    FlipJournal journal(platform, *journal_file);
    // What earlier runs recorded, read before this run makes its journal: the state of files they left in
    // the window, the names they gave and the names they left plain (however well those decode).  A root
    // under its hidden name is not visible.
    FlipEvidenceIndex earlier;
    if (resume) {
        auto root_name = utf8_file_name(root);
        const bool hidden = root_name && codec::is_noindex_name(*root_name);
        earlier = read_earlier_evidence(platform, journal, RunKind::Lock, !hidden);
    }
    const FlipEvidenceIndex* earlier_ptr = resume ? &earlier : nullptr;
    // The journal exists before the first change, also for a folder with nothing to conceal: from then on
    // an entry it does not record is the user's, wherever it is found.
    if (auto created = journal.create(); !created) {
        return io_failure(created.error().kind,
                          fmt::format("Could not create the flip journal {}: {}", path_text(journal.path()),
                                      created.error().to_string()));
    }

    if (const auto backup = ZUL_TRY(manifest::backup_manifest(manifest)); backup.set_aside) {
        log::warn(T,
                  "[LOCK] The manifest backup {} could not be opened ({}): set aside as {} and made afresh",
                  path_text(backup.set_aside->parent_path() / manifest::BACKUP_FILE_NAME), backup.damage,
                  path_text(*backup.set_aside));
    }
    // The status and the length the files are about to be flipped with are recorded together.
    {
        auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
        ZUL_TRY(manifest::set_status(manifest, folder_id, manifest::FolderStatus::Locking));
        ZUL_TRY(manifest::set_locked_conceal_bytes(manifest, folder_id, flip_length.conceal_bytes()));
        ZUL_TRY(tx.commit());
    }

    std::vector<FailureRecord> failures;
    LockRun run{platform, manifest,    record,      pin,    folder_id,
                reporter, mode,        flip_length, root,   *writers,
                journal,  earlier_ptr, failures,    walked, EnginePhases(manifest, folder_id, "LOCK")};
    run.asked = asked;
    // The phases, in their order; the root's ends with the run's bookkeeping.
    run.started = started;
    ZUL_TRY(run.phases.run_all(run, LOCK_PHASES));
    return clock.finish(FolderOpResult{run.status, std::move(failures), run.flipped, run.files_total},
                        reporter);
}

}  // namespace zul::core::encode
