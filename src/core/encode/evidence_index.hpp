#pragma once
// The reader of a folder's journal: the latest record of each kind per identity, and the questions the
// engines and the repairs ask of them (is this header plain, was this name given by the program).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/encode/header_evidence.hpp"
#include "core/encode/journal_format.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The records of one journal, the latest of each kind per identity.
class FlipEvidenceIndex {
  public:
    FlipEvidenceIndex() = default;

    // Reads the whole journal; a missing journal gives an empty index, damaged bytes (a torn append) are
    // skipped.  Errors: the open or read error of an existing journal.
    static platform::IoResult<FlipEvidenceIndex> load(platform::Platform& platform,
                                                      const std::filesystem::path& journal_file);

    // The latest record for a file identity, or nothing.
    std::optional<FlipEvidence> find(std::uint64_t file_index) const;
    // The record of the identity's window under `dirty_name`: its latest record when that has the name,
    // else the last earlier one that does; nothing when none does.
    std::optional<FlipEvidence> find_named(std::uint64_t file_index, std::string_view dirty_name) const;
    std::size_t size() const { return m_records.size(); }

    // The evidence for the file at `path`: looks up its identity (the record of the window under the
    // file's name, else its latest), then compares its header.
    HeaderEvidence classify(platform::Platform& platform, const std::filesystem::path& path) const;

    // The latest name record for an identity, or nothing.
    std::optional<NamePair> find_name(std::uint64_t file_index) const;
    std::size_t name_count() const { return m_names.size(); }

    // The plain name recorded for the entry at `path` when its current name is the encoded name recorded
    // for its identity; nothing otherwise (no record, another name, or the entry cannot be examined).
    std::optional<std::string> recorded_plain_name(platform::Platform& platform,
                                                   const std::filesystem::path& path) const;

    // True when the latest name record of the entry at `path` gives its current name as the plain one:
    // the entry's rename to an encoded name was planned but not made, or the lock left it plain on
    // purpose, so its name is plain however well it happens to decode.
    // `known_index`, when given, is the entry's identity, already read.
    bool records_as_plain(platform::Platform& platform, const std::filesystem::path& path,
                          std::optional<std::uint64_t> known_index = std::nullopt) const;

    // True when the latest name record of the entry at `path` gives `name` (its current name, or that
    // name without its "~" / "~~" suffix) as the encoded one: positive evidence that the program gave it.
    // `known_index`, when given, is the entry's identity, already read.
    bool records_as_encoded(platform::Platform& platform, const std::filesystem::path& path,
                            std::string_view name,
                            std::optional<std::uint64_t> known_index = std::nullopt) const;

    // True when the identity is a folder's the lock found in the tree, and no relock found it gone since:
    // it has a time record, the latest not marked gone, and no flip evidence (a file's time is recorded
    // only beside its evidence).
    bool is_recorded_folder(std::uint64_t file_index) const {
        const FolderTime* time = find_time(file_index);
        return time != nullptr && !time->gone && find_sorted_entry(m_records, file_index) == nullptr;
    }

    // The recorded folders (is_recorded_folder) whose latest name record gives `name` as their plain or
    // their encoded name: what a link found under that name may stand in place of.
    std::vector<std::uint64_t> folders_named(std::string_view name) const;

    // The time records of the recorded folders (is_recorded_folder) that `met` answers false for, in the
    // journal's order: the folders a walk of the tree did not find anywhere.
    std::vector<FolderTime> recorded_folders_unmet(const std::function<bool(std::uint64_t)>& met) const;

    // The latest folder time recorded for an identity, or null.
    const FolderTime* find_time(std::uint64_t file_index) const;
    std::size_t time_count() const { return m_times.size(); }
    // Every time record, the latest per identity: the folders' and the files' taken with their evidence.
    const std::vector<FolderTime>& folder_times() const { return m_times; }

    // True when the journal was there to read (empty or not).  Every lock makes its journal before it
    // changes anything, so a locked folder without one lost its records (the data folder went, or the
    // folder came back through its recovery file) and only the shape of its names is left to go by.
    bool found() const { return m_found; }

    // Whether only recorded entries count as the program's own: a name that merely decodes (or merely
    // looks encoded) is then the user's.  So it is wherever the journal covers the folder, visible or
    // hidden; only a locked folder whose journal is gone (found() is false) goes by the shape of its names,
    // every name its own except those recorded as left plain.  Off by default.
    bool records_only() const { return m_records_only; }
    void set_records_only(bool on) { m_records_only = on; }

    // False when no record has `dirty_name` as its "~~" name, so no identity need be read to know that
    // none names the file; true when one may.
    bool may_hold_dirty_name(std::string_view dirty_name) const {
        return may_hold(m_dirty_names, dirty_name);
    }

    // True when a name record gives `encoded_name` as an entry's encoded name (by the name's hash: a
    // false answer is certain, a true one all but).
    bool may_have_given(std::string_view encoded_name) const {
        return may_hold(m_encoded_names, encoded_name);
    }

  private:
    // The names the records hold, by hash: a walk asks about every entry, and most names are in no
    // record, which these answer without reading the entry's identity from the disk.  Sorted, so that a
    // journal of a large folder costs one word per name.
    using NameHashes = std::vector<std::size_t>;
    static bool may_hold(const NameHashes& hashes, std::string_view name) {
        return std::binary_search(hashes.begin(), hashes.end(), std::hash<std::string_view>{}(name));
    }
    class Loader;

    // The records are held as entries of a fixed size, their names in one text beside them: a journal of
    // a large folder costs little more than its names' bytes and one entry per record, with no string or
    // hash table node of its own for each.
    struct NameRef {
        std::uint64_t offset : 48;  // in m_text
        std::uint64_t length : 16;  // no more than journal::MAX_NAME
    };
    struct EvidenceEntry {
        std::uint64_t file_index;
        std::uint64_t span;
        Sha256Digest plain_digest;
        std::uint64_t dirty_offset : 47;
        std::uint64_t whole_file : 1;
        std::uint64_t dirty_length : 16;
    };
    struct NameEntry {
        std::uint64_t file_index;
        NameRef plain;
        NameRef encoded;
    };
    std::string_view text(std::uint64_t offset, std::uint64_t length) const {
        return std::string_view(m_text).substr(offset, length);
    }
    std::string_view dirty_name(const EvidenceEntry& e) const { return text(e.dirty_offset, e.dirty_length); }
    std::string_view text(NameRef ref) const { return text(ref.offset, ref.length); }
    const NameEntry* name_entry(std::uint64_t file_index) const;
    // Copies the names of the records kept into a text of their own, a dirty name that is its file's
    // encoded name and "~~" stored once with it.
    void pack_names();
    // Keeps the latest record of each identity in m_records, and in m_superseded each earlier one of a
    // window name no later record of its identity has.
    void keep_latest_evidence();
    void index_names();

    NameHashes m_dirty_names;    // of every evidence record
    NameHashes m_encoded_names;  // of every name record
    NameHashes m_plain_names;    // of every name record and every name left plain

    // The record of identity `file_index` in entries sorted by identity, or null.
    template <typename Entry>
    static const Entry* find_sorted_entry(const std::vector<Entry>& entries, std::uint64_t file_index) {
        auto it = std::ranges::lower_bound(entries, file_index, {}, &Entry::file_index);
        return it == entries.end() || it->file_index != file_index ? nullptr : &*it;
    }
    FlipEvidence evidence_of(const EvidenceEntry& e) const;

    // The latest record of each identity, sorted by identity.
    std::vector<EvidenceEntry> m_records;
    // Earlier records of an identity under window names its latest record does not have, sorted by
    // identity: usually none.
    std::vector<EvidenceEntry> m_superseded;
    std::vector<NameEntry> m_names;
    std::vector<FolderTime> m_times;
    std::string m_text;
    // Every name recorded as left plain on purpose, per identity: a file with several names (hard links)
    // has one record per name.
    std::unordered_map<std::uint64_t, std::vector<std::string>> m_left_plain;
    bool m_records_only = false;
    bool m_found = false;
};

// Answers, for a "~~" file, whether its header is plain, flipped or neither by the folder's journal;
// Unknown when there is no journal, no record or nothing readable.  Never changes anything.
HeaderEvidence read_flip_evidence(platform::Platform& platform, const std::filesystem::path& journal_file,
                                  const std::filesystem::path& dirty_path);

}  // namespace zul::core::encode
