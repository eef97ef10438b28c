#pragma once
// A folder's append-only journal: the records an engine makes durable before the change they describe
// (a file's header evidence before it enters the flip window, a name before the rename that gives it, a
// folder's time before its entries change), so that after a crash the evidence says which entries are
// the program's own and in which state.
//
// A record is keyed by the entry's identity (file_index), not by its path: the directories above a file
// and the root itself are renamed after the flip pass, so a path recorded then would no longer name it.
// The records' byte layout is in journal_format.hpp, the reader in evidence_index.hpp, the header
// evidence in header_evidence.hpp; this header brings all three.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "core/encode/evidence_index.hpp"
#include "core/encode/header_evidence.hpp"
#include "core/encode/journal_format.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The folder beside the manifest that holds one journal per folder.
inline constexpr const char* FLIP_JOURNAL_DIR_NAME = "journal";
inline constexpr unsigned FLIP_JOURNAL_DIR_MODE = 0700;
inline constexpr unsigned FLIP_JOURNAL_FILE_MODE = 0600;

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

}  // namespace zul::core::encode
