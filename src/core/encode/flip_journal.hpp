#pragma once
// Evidence of a file's header taken before the file enters the dirty "~~" window of a header flip.
//
// A file named "X~~" may or may not have its header inverted: the flip and the renames around it are
// separate steps, and a crash can fall between any two.  Before a file is renamed into that window its
// header is digested and appended to an append-only journal of its folder, and the journal is flushed to
// disk before the rename is made.  Later anyone holding a "~~" file (the engines, the repairs) can ask
// whether its current header is the user's plain bytes, the inverted bytes, or neither.
//
// A record is keyed by the file's identity (file_index), not by its path: the directories above the file
// and the root itself are renamed after the flip pass, so a path recorded then would no longer name the
// file.  The digest always covers the user's plain bytes, whichever direction the flip was going.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/codec/sha256.hpp"
#include "core/encode/flip_length.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

using codec::Sha256Digest;

// The folder beside the manifest that holds one journal per folder.
inline constexpr const char* FLIP_JOURNAL_DIR_NAME = "journal";
inline constexpr unsigned FLIP_JOURNAL_DIR_MODE = 0700;
inline constexpr unsigned FLIP_JOURNAL_FILE_MODE = 0600;

// One record: which file, under which dirty name, and the digest of its plain header.
struct FlipEvidence {
    std::uint64_t file_index = 0;  // identity of the file (stable across renames)
    std::string dirty_name;        // the file's name inside the window ("...~~"), raw bytes
    std::uint64_t span = 0;        // bytes the digest covers: the flip length, or the whole file
    bool whole_file = false;       // the flip covers the whole file, so its size must still be `span`
    Sha256Digest plain_digest{};   // SHA-256 of the plain (not inverted) bytes of that span

    bool operator==(const FlipEvidence&) const = default;
};

// A name an engine is about to give a file or directory, recorded before the rename is made.  An encoded
// name of a short plain name is too short to be told from a plain one by its shape, so after a crash the
// record is what says that the entry carries an encoded name, and which plain name it stands for.
struct NamePair {
    std::uint64_t file_index = 0;  // identity of the entry (stable across renames)
    std::string plain_name;        // raw bytes
    std::string encoded_name;      // raw bytes

    bool operator==(const NamePair&) const = default;
};

// The modification time a folder had before a lock first changed its entries, recorded before that change
// (and kept however often the folder is locked again while it stays locked): once the unlock has given the
// folder's entries their plain names back, it gives the folder this time back too.
struct FolderTime {
    std::uint64_t file_index = 0;  // identity of the folder (stable across renames)
    platform::FileTime modified;

    bool operator==(const FolderTime&) const = default;
};

// What a file's current header is, according to the evidence.
enum class HeaderEvidence {
    Plain,    // matches the recorded plain digest
    Flipped,  // matches the digest of the inverted bytes
    Neither,  // a record exists but the header matches neither (changed, or a flip stopped part-way)
    Unknown,  // no record for the file, or the file or journal cannot be read
};

// "plain", "flipped", "neither" or "unknown".
const char* header_evidence_name(HeaderEvidence evidence);

// The journal file of a folder: "<manifest dir>/journal/root-<identity>.log", keyed by the identity of
// the folder's root directory (the same whether the root has its plain or its hidden name), never by the
// manifest's row id: the evidence lasts for as long as the folder is locked, also when the manifest is
// moved aside and the folder is registered again under a new id, and can never be read for another
// folder.
std::filesystem::path flip_journal_path(const std::filesystem::path& manifest_path,
                                        std::uint64_t root_identity);

// The journal of the folder whose root is `root` (its identity read from the disk); the identity's read
// error otherwise.
platform::IoResult<std::filesystem::path> flip_journal_path_for(platform::Platform& platform,
                                                                const std::filesystem::path& manifest_path,
                                                                const std::filesystem::path& root);

// How a user's file is opened to read its header: links are not followed, a FIFO does not hang the read,
// and the access time stays as it was (taking evidence is no access of the user's, and no inode is dirtied
// for it).
platform::OpenMode header_read_mode();

// `known_index` when given (the entry's identity, already read), else the identity read from `path`.
inline platform::IoResult<std::uint64_t> known_or_read_index(platform::Platform& platform,
                                                             const std::filesystem::path& path,
                                                             std::optional<std::uint64_t> known_index) {
    return known_index ? platform::IoResult<std::uint64_t>(*known_index) : platform.file_index(path);
}

// Digests the header of `file` as a flip of `length` covers it; `currently_inverted` says the bytes on
// disk are the inverted form, so the digest is taken of their inversion.  `dirty_name` is stored as given.
// Returns the open, read or identity error; never changes the file.
platform::IoResult<FlipEvidence> capture_flip_evidence(platform::Platform& platform,
                                                       const std::filesystem::path& file, FlipLength length,
                                                       bool currently_inverted, std::string dirty_name);

// A file open to read its header: its descriptor, and its size and identity read from that descriptor.
struct OpenHeader {
    int fd;
    const platform::IdentifiedFile& identified;
};

// As capture_flip_evidence, of the open file `file` (read from its start).
platform::IoResult<FlipEvidence> capture_open_flip_evidence(platform::Platform& platform, OpenHeader file,
                                                            FlipLength length, bool currently_inverted,
                                                            std::string dirty_name);

// Compares the current header of `file` with a record; Unknown only when the file cannot be read.
HeaderEvidence classify_header(platform::Platform& platform, const std::filesystem::path& file,
                               const FlipEvidence& evidence);

// The largest span mend_cut_flip looks into: each page boundary of the span is one candidate.
inline constexpr std::uint64_t MAX_MENDED_CUT_SPAN = 256 * 1024;
// Writes are cut, when a process ends inside one, at boundaries of this size.
inline constexpr std::uint64_t CUT_BOUNDARY = 4096;

// A header that matches neither recorded state may be a flip cut short: a process that ended inside
// the write leaves the pages before a page boundary written and the rest not, so one part of the span
// is inverted and the other is not.  When inverting the part before, or the part after, some boundary
// gives exactly the recorded plain bytes, those bytes are written back and flushed, and the answer is
// true: the header is plain again.  Answers false (changing nothing) when no boundary does, the span is
// larger than MAX_MENDED_CUT_SPAN or the header is in a recorded state; an I/O error otherwise.
platform::IoResult<bool> mend_cut_flip(platform::Platform& platform, const std::filesystem::path& file,
                                       const FlipEvidence& evidence);

// The append side of a folder's journal.  The file is created (0600, in a 0700 folder) on the first
// append; every append is one write followed by a flush to disk, and returns only when the records are
// durable.  Safe to call from several threads.
class FlipJournal {
  public:
    FlipJournal(platform::Platform& platform, std::filesystem::path file);
    ~FlipJournal();
    FlipJournal(const FlipJournal&) = delete;
    FlipJournal& operator=(const FlipJournal&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Appends `records` with one write and one flush; an empty span does nothing.  On an error the
    // caller must not enter the window the records were meant to cover.
    platform::IoStatus append(std::span<const FlipEvidence> records);

    // Appends name records as `append` does evidence; on an error the caller must not make the renames.
    platform::IoStatus append_names(std::span<const NamePair> pairs);

    // Appends folder times as `append` does evidence.
    platform::IoStatus append_times(std::span<const FolderTime> times);

    // Makes the journal exist on disk, empty when it is new, with its directory entry durable: a lock
    // that conceals nothing still leaves the mark that its folder's records are kept here.
    platform::IoStatus create();

    // Closes and removes the journal file (a missing file is no error); later appends start a new one.
    platform::IoStatus clear();

  private:
    platform::IoStatus open_locked();
    platform::IoStatus check_new_journal(int fd, const std::filesystem::path& dir, bool new_file,
                                         bool new_dir);
    platform::IoStatus write_all(const std::string& image);
    platform::IoStatus append_image(const std::string& image);

    platform::Platform& m_platform;
    std::filesystem::path m_path;
    std::mutex m_mutex;
    int m_fd = -1;             // guarded by m_mutex
    std::uint64_t m_size = 0;  // bytes of whole records in the file; guarded by m_mutex
};

// The records of one journal, the latest of each kind per identity.
class FlipEvidenceIndex {
  public:
    FlipEvidenceIndex() = default;

    // Reads the whole journal; a missing journal gives an empty index, damaged bytes (a torn append) are
    // skipped.  Errors: the open or read error of an existing journal.
    static platform::IoResult<FlipEvidenceIndex> load(platform::Platform& platform,
                                                      const std::filesystem::path& journal_file);

    // The latest record for a file identity, or null.
    const FlipEvidence* find(std::uint64_t file_index) const;
    std::size_t size() const { return m_records.size(); }

    // The evidence for the file at `path`: looks up its identity, then compares its header.
    HeaderEvidence classify(platform::Platform& platform, const std::filesystem::path& path) const;

    // The latest name record for an identity, or null.
    const NamePair* find_name(std::uint64_t file_index) const;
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

    // The latest folder time recorded for an identity, or null.
    const FolderTime* find_time(std::uint64_t file_index) const;
    std::size_t time_count() const { return m_times.size(); }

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
    void index_names();

    NameHashes m_dirty_names;    // of every evidence record
    NameHashes m_encoded_names;  // of every name record
    NameHashes m_plain_names;    // of every name record and every name left plain

    // The latest record of each identity, sorted by identity: a journal of a large folder holds one
    // record per file, without a hash table's node and bucket beside each.
    std::vector<FlipEvidence> m_records;
    std::vector<NamePair> m_names;
    std::vector<FolderTime> m_times;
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

// The byte image of one record as the journal stores it (exposed for tests of the reader).
std::string encode_flip_evidence(const FlipEvidence& evidence);
std::string encode_name_pair(const NamePair& pair);
std::string encode_folder_time(const FolderTime& time);

}  // namespace zul::core::encode
