#include "core/recovery/findings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/unlock_steps.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/reserved_names.hpp"
#include "core/fileops/walk.hpp"
#include "core/recovery/location.hpp"
#include "core/sidecar/sidecar.hpp"

namespace zul::core::recovery {

namespace {

namespace f = findings;
namespace fs = std::filesystem;
using fileops::WalkControl;
using fileops::WalkEntry;
using fileops::WalkError;
using platform::EntryType;

// One entry of the scan's walk: its path, its name (valid UTF-8) and whether it is a directory.
struct ScanEntry {
    const fs::path& path;
    std::string name;
    bool is_dir;
};

// The stop flag of this thread's scans (ScanStopScope).
thread_local const std::atomic<bool>* t_scan_stop = nullptr;

// Walks the tree below `root` for the scan's entry tests: the root itself is never an entry, links and
// special files are neither entered nor reported as entries, and a name that is not valid UTF-8 is passed
// over (its contents are still inspected).  Every entry below the root, of any kind and name, also goes
// to `on_met` when given.  Walk errors go to `on_error`.
void scan_walk(platform::Platform& platform, const fs::path& root,
               const std::function<void(const ScanEntry&)>& on_entry,
               const std::function<void(const WalkError&)>& on_error,
               const std::function<void(const WalkEntry&)>& on_met = {}) {
    fileops::walk_tree(
        platform, root,
        [&](const WalkEntry& entry) {
            if (t_scan_stop != nullptr && t_scan_stop->load())
                return WalkControl::Stop;
            if (entry.depth == 0)
                return WalkControl::Continue;
            if (on_met)
                on_met(entry);
            if (entry.type != EntryType::File && entry.type != EntryType::Directory)
                return WalkControl::Continue;
            std::string name = entry.path.filename().native();
            if (!codec::check_utf8(name))
                return WalkControl::Continue;
            on_entry(ScanEntry{entry.path, std::move(name), entry.type == EntryType::Directory});
            return WalkControl::Continue;
        },
        [&](const WalkError& error) {
            on_error(error);
            return WalkControl::Continue;
        });
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The decoded name of a token-shaped name that decodes to a different plausible name, or nothing.
std::optional<std::string> decoded_token(std::string_view name, std::string_view pin) {
    if (!codec::looks_like_token(name))
        return std::nullopt;
    auto decoded = codec::decode_name(name, pin);
    if (!decoded || !codec::is_plausible_name(*decoded) || *decoded == name)
        return std::nullopt;
    return *decoded;
}

// The plain name the journal records for the entry under its current name: the engines record every name
// they give before giving it, so this holds even for an encoded name too short to look like one.
std::optional<std::string> journal_named(platform::Platform& platform, const ScanEntry& e,
                                         const encode::FlipEvidenceIndex* names) {
    if (names == nullptr)
        return std::nullopt;
    auto plain = names->recorded_plain_name(platform, e.path);
    if (!plain || *plain == e.name || !codec::check_utf8(*plain))
        return std::nullopt;
    return plain;
}

// The entry tests of the scan: each looks at one entry of the walk and adds its findings to `out`, so
// that one walk serves every test of a branch.

void encoded_name(platform::Platform& platform, const ScanEntry& e, std::string_view pin, bool dirs,
                  const encode::FlipEvidenceIndex* names, std::vector<Finding>& out) {
    if (e.is_dir != dirs)
        return;
    auto decoded = journal_named(platform, e, names);
    // Where the journal counts records only, a name it does not record is the user's.
    if (!decoded &&
        (names == nullptr || (!names->records_only() && !names->records_as_plain(platform, e.path))))
        decoded = decoded_token(e.name, pin);
    if (!decoded)
        return;
    if (dirs) {
        out.push_back(Finding{f::EncodedDir{e.path, std::move(*decoded)}});
    } else {
        out.push_back(Finding{f::EncodedFileNoSuffix{e.path, std::move(*decoded)}});
    }
}

void undecodable_name(platform::Platform& platform, const ScanEntry& e, std::string_view pin, bool dirs,
                      const encode::FlipEvidenceIndex* names, std::vector<Finding>& out) {
    if (e.is_dir != dirs || !codec::looks_encoded(e.name) || journal_named(platform, e, names))
        return;
    // A name that merely looks encoded is the user's where the journal counts records only.
    if (names != nullptr && (names->records_only() || names->records_as_plain(platform, e.path)))
        return;
    auto decoded = codec::decode_name(e.name, pin);
    if (decoded)
        return;
    if (dirs) {
        out.push_back(Finding{f::UndecodableDir{e.path, decoded.error().to_string()}});
    } else {
        out.push_back(Finding{f::UndecodableFile{e.path, decoded.error().to_string()}});
    }
}

void traversal_error(const fs::path& root, const WalkError& error, std::vector<Finding>& out) {
    fs::path named = error.path.empty() ? root : error.path;
    std::string reason = error.path.empty() ? error.error.to_string() : error.to_string();
    out.push_back(Finding{f::TraversalError{root, std::move(named), std::move(reason)}});
}

void dirty_file(platform::Platform& platform, const ScanEntry& e, std::string_view pin,
                const encode::FlipEvidenceIndex& evidence, std::vector<Finding>& out) {
    const encode::FlipName parsed = encode::parse_flip_name(e.name);
    if (e.is_dir || parsed.form != encode::FlipNameForm::Dirty)
        return;
    std::string base(parsed.stem);
    if (!is_flip_leftover(platform, e.path, base, pin, evidence))
        return;
    out.push_back(Finding{f::DirtyFile{e.path, std::move(base)}});
}

void clean_flipped_file(platform::Platform& platform, const ScanEntry& e, std::string_view pin,
                        const encode::FlipEvidenceIndex& evidence, std::vector<Finding>& out) {
    const encode::FlipName parsed = encode::parse_flip_name(e.name);
    if (e.is_dir || parsed.form != encode::FlipNameForm::Clean)
        return;
    std::string base(parsed.stem);
    if (!is_flip_leftover(platform, e.path, base, pin, evidence))
        return;
    out.push_back(Finding{f::CleanFlippedFile{e.path, std::move(base)}});
}

void unencoded_file(platform::Platform& platform, const ScanEntry& e, const encode::FlipEvidenceIndex* names,
                    std::vector<Finding>& out) {
    if (e.is_dir)
        return;
    if (std::find(std::begin(LOCKED_TREE_IGNORED_NAMES), std::end(LOCKED_TREE_IGNORED_NAMES), e.name) !=
        std::end(LOCKED_TREE_IGNORED_NAMES)) {
        return;
    }
    if (fileops::is_reserved_file_name(e.name) || ends_with(e.name, ZONE_IDENTIFIER_SUFFIX) ||
        ends_with(e.name, "~") || codec::looks_like_token(e.name) || journal_named(platform, e, names)) {
        return;
    }
    out.push_back(Finding{f::UnencodedFile{e.path, e.name}});
}

// What of the program's a walk of a visible tree could not look into, each a TraversalError, so that
// nothing calls the tree whole while files in it may still be concealed.  `links` and `dirs` are the links
// and directories the walk met below the root.
// A link under a name the journal records for a folder stands in that folder's place unless the walk met
// the folder elsewhere (another program moved it aside, and its entries were inspected where it is); one
// under an encoded name the journal gave to anything else stands in its place as the unlock judges it.
// Every other folder the journal records (the lock records each folder it found) and the walk did not
// meet anywhere is out of sight too: the journal cannot tell a folder moved aside while the walk listed
// its parent from one the user removed, and only the files' own records can tell them apart.
void out_of_sight(platform::Platform& platform, const fs::path& root, const std::vector<fs::path>& links,
                  const std::vector<fs::path>& dirs, const encode::FlipEvidenceIndex& evidence,
                  std::vector<Finding>& out) {
    if (links.empty() && evidence.time_count() == 0)
        return;
    std::optional<std::unordered_set<std::uint64_t>> seen;  // the walked folders' identities, when needed
    auto met = [&](std::uint64_t folder) {
        if (!seen) {
            seen.emplace();
            if (auto index = platform.file_index(root))
                seen->insert(*index);
            for (const auto& dir : dirs) {
                if (auto index = platform.file_index(dir))
                    seen->insert(*index);
            }
        }
        return seen->contains(folder);
    };
    std::unordered_set<std::uint64_t> named;  // the folders a link's finding stands for
    for (const auto& link : links) {
        const std::string name = link.filename().native();
        const bool given = evidence.may_have_given(encode::parse_flip_name(name).stem);
        bool in_place = false;
        const auto folders = evidence.folders_named(name);
        for (const std::uint64_t folder : folders) {
            if (!met(folder)) {
                in_place = true;
                named.insert(folder);
            }
        }
        if (folders.empty())
            in_place = given;
        if (!in_place)
            continue;
        const std::string_view reason =
            given ? encode::UNLOCK_LINK_IN_PLACE : encode::LINK_IN_PLACE_OF_FOLDER;
        out.push_back(Finding{f::TraversalError{root, link, std::string(reason)}});
    }
    const auto unmet = evidence.recorded_folders_unmet(
        [&](std::uint64_t folder) { return named.contains(folder) || met(folder); });
    for (const encode::FolderTime& time : unmet) {
        out.push_back(Finding{
            f::TraversalError{root, root, encode::folder_out_of_sight_reason(evidence, time.file_index)}});
    }
}

void append(std::vector<Finding>& to, std::vector<Finding> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

fs::path recovery_file_of(const fs::path& root) {
    return root / sidecar::SIDECAR_FILE_NAME;
}

}  // namespace

std::optional<fs::path> folder_journal_path(platform::Platform& platform, const fs::path& manifest_path,
                                            const manifest::FolderRecord& record, std::string_view pin) {
    std::optional<fs::path> root;
    if (auto hidden = hidden_root_of(record, pin); hidden && path_is_dir(platform, *hidden))
        root = *hidden;
    else if (path_is_dir(platform, fs::path(record.original_path)))
        root = fs::path(record.original_path);
    if (!root)
        return std::nullopt;
    auto path = encode::flip_journal_path_for(platform, manifest_path, *root);
    if (!path)
        return std::nullopt;
    return *path;
}

encode::FlipEvidenceIndex load_folder_evidence(platform::Platform& platform, const fs::path& manifest_path,
                                               const manifest::FolderRecord& record, std::string_view pin) {
    encode::FlipEvidenceIndex index;
    bool read = false;
    if (auto path = folder_journal_path(platform, manifest_path, record, pin)) {
        if (auto loaded = encode::FlipEvidenceIndex::load(platform, *path)) {
            index = std::move(*loaded);
            read = true;
        }
    }
    // In the visible folder an entry is the program's own only on the evidence of its journal.  The lock
    // makes its records durable before its first rename or flip, so a journal that is missing (read as an
    // empty one) says just as plainly that nothing here was concealed; a cleanly unlocked folder holds no
    // name of the program's at all.
    // Inside the hidden root the same holds wherever the journal is there: every lock makes it before its
    // first change.  Only a locked folder whose journal is gone is judged by the shape of its names.
    const TargetState target = locate_folder(platform, record, pin);
    if (target == TargetState::Unlocked)
        index.set_records_only(record.has_status(manifest::FolderStatus::Unlocked) || read);
    else if (target == TargetState::Locked)
        index.set_records_only(index.found());
    return index;
}

std::vector<Finding> detect_status_mismatch(platform::Platform& platform,
                                            const manifest::FolderRecord& record, std::string_view pin) {
    auto hidden = hidden_root_of(record, pin);
    if (!hidden)
        return {};
    const fs::path original(record.original_path);
    if (record.has_status(manifest::FolderStatus::Unlocked) && !path_is_dir(platform, original) &&
        path_is_dir(platform, *hidden)) {
        return {Finding{f::StatusMismatch{
            "unlocked", fmt::format("ciphered root exists at {}, no plain folder at {}",
                                    platform::path_text(*hidden), platform::path_text(original))}}};
    }
    if (record.has_status(manifest::FolderStatus::Locked) && path_is_dir(platform, original) &&
        !path_is_dir(platform, *hidden)) {
        return {Finding{f::StatusMismatch{
            "locked", fmt::format("plain folder exists at {}, no ciphered root at {}",
                                  platform::path_text(original), platform::path_text(*hidden))}}};
    }
    return {};
}

std::vector<Finding> detect_encoded_root(platform::Platform& platform, const fs::path& original_path,
                                         std::string_view pin) {
    auto hidden = hidden_root_path(original_path, pin);
    if (!hidden || !path_is_dir(platform, *hidden))
        return {};
    return {Finding{f::EncodedRoot{*hidden, original_path.filename().native()}}};
}

std::vector<Finding> detect_stale_recovery_file(platform::Platform& platform, const fs::path& root,
                                                std::string_view pin, const manifest::FolderRecord& record) {
    if (!path_exists(platform, root))
        return {};
    // An entry that cannot be examined is reported all the same: the repair leaves it to the user.
    auto own = sidecar::own_recovery_entries(platform, root, pin, record.original_path, record.inode);
    if (own && own->empty())
        return {};
    return {Finding{f::StaleRecoveryFile{root}}};
}

std::vector<Finding> detect_hidden_flag(platform::Platform& platform, const fs::path& root) {
    auto attributes = platform.get_attributes(fileops::to_wide_path(root));
    if (!attributes || (*attributes & platform::FILE_ATTRIBUTE_HIDDEN) == 0)
        return {};
    return {Finding{f::HiddenFlagSet{root}}};
}

std::vector<Finding> detect_missing_recovery_file(platform::Platform& platform, const fs::path& root) {
    if (!path_exists(platform, root) || path_exists(platform, recovery_file_of(root)))
        return {};
    return {Finding{f::MissingRecoveryFile{root}}};
}

std::vector<Finding> detect_corrupt_recovery_file(platform::Platform& platform, const fs::path& root,
                                                  std::string_view pin) {
    if (!path_exists(platform, root) || !path_exists(platform, recovery_file_of(root)))
        return {};
    auto read = sidecar::read_sidecar(platform, root, pin);
    if (read || !read.error().is_invalid())
        return {};
    return {Finding{f::CorruptRecoveryFile{root, read.error().reason, read.error().is_newer_format()}}};
}

ScanStopScope::ScanStopScope(const std::atomic<bool>* stop) : m_previous(t_scan_stop) {
    t_scan_stop = stop;
}

ScanStopScope::~ScanStopScope() {
    t_scan_stop = m_previous;
}

std::vector<Finding> scan_folder_findings(platform::Platform& platform, const manifest::FolderRecord& record,
                                          std::string_view pin, const encode::FlipEvidenceIndex& evidence) {
    const TargetState target = locate_folder(platform, record, pin);
    if (target == TargetState::Ambiguous) {
        return {Finding{f::TargetAmbiguous{
            fmt::format("record status '{}' and disk evidence do not determine a direction for {}",
                        record.status.text(), record.original_path)}}};
    }
    std::vector<Finding> out = detect_status_mismatch(platform, record, pin);
    const fs::path original(record.original_path);
    // The entry tests of a branch share one walk: each entry is put to every one of them in turn, and
    // their findings are kept apart so that they come out test by test.
    if (target == TargetState::Unlocked) {
        if (path_is_dir(platform, original)) {
            std::vector<Finding> errors, dirty, flipped, files, dirs, undecodable_files, undecodable_dirs;
            std::vector<fs::path> links, walked_dirs;
            scan_walk(
                platform, original,
                [&](const ScanEntry& e) {
                    dirty_file(platform, e, pin, evidence, dirty);
                    clean_flipped_file(platform, e, pin, evidence, flipped);
                    encoded_name(platform, e, pin, false, &evidence, files);
                    encoded_name(platform, e, pin, true, &evidence, dirs);
                    undecodable_name(platform, e, pin, false, &evidence, undecodable_files);
                    undecodable_name(platform, e, pin, true, &evidence, undecodable_dirs);
                },
                [&](const WalkError& error) { traversal_error(original, error, errors); },
                [&](const WalkEntry& entry) {
                    if (entry.type == EntryType::Symlink)
                        links.push_back(entry.path);
                    else if (entry.type == EntryType::Directory)
                        walked_dirs.push_back(entry.path);
                });
            out_of_sight(platform, original, links, walked_dirs, evidence, errors);
            for (auto* found :
                 {&errors, &dirty, &flipped, &files, &dirs, &undecodable_files, &undecodable_dirs})
                append(out, std::move(*found));
            append(out, detect_stale_recovery_file(platform, original, pin, record));
            append(out, detect_hidden_flag(platform, original));
        }
        append(out, detect_encoded_root(platform, original, pin));
        return out;
    }
    auto hidden = hidden_root_of(record, pin);
    if (hidden && path_is_dir(platform, *hidden)) {
        std::vector<Finding> errors, dirty, files, unencoded;
        scan_walk(
            platform, *hidden,
            [&](const ScanEntry& e) {
                dirty_file(platform, e, pin, evidence, dirty);
                encoded_name(platform, e, pin, false, &evidence, files);
                unencoded_file(platform, e, &evidence, unencoded);
            },
            [&](const WalkError& error) { traversal_error(*hidden, error, errors); });
        append(out, std::move(errors));
        append(out, detect_missing_recovery_file(platform, *hidden));
        append(out, detect_corrupt_recovery_file(platform, *hidden, pin));
        append(out, std::move(dirty));
        append(out, std::move(files));
        append(out, std::move(unencoded));
    }
    return out;
}

}  // namespace zul::core::recovery
