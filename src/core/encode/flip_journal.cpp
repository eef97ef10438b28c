/*
 * Keeps a folder's journal file open and appends records to it, each append synced to disk before
 * it reports success. The three append calls turn their records into one byte image and pass it to
 * append_image, which opens the file on first use, writes and syncs. The descriptor and the
 * tracked size are shared state under m_mutex: the public calls that touch them take the lock, and
 * open_locked, check_new_journal and write_all rely on it being held already.
 */
#include "core/encode/flip_journal.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::IoStatus;
using platform::OpenMode;
using platform::Platform;

}  // namespace

std::filesystem::path flip_journal_path(const std::filesystem::path& manifest_path,
                                        std::uint64_t root_identity) {
    // The identity is padded to 16 hex digits, so 42 gives "root-000000000000002a.log".
    return manifest_path.parent_path() / FLIP_JOURNAL_DIR_NAME /
           fmt::format("root-{:016x}.log", root_identity);
}

IoResult<std::filesystem::path> flip_journal_path_for(Platform& platform,
                                                      const std::filesystem::path& manifest_path,
                                                      const std::filesystem::path& root) {
    return flip_journal_path(manifest_path, ZUL_TRY(platform.file_index(root)));
}

FlipJournal::FlipJournal(Platform& platform, std::filesystem::path file)
    : m_platform(platform), m_path(std::move(file)) {}

FlipJournal::~FlipJournal() {
    if (m_fd >= 0)
        m_platform.close_file(m_fd);
}

IoStatus FlipJournal::open_locked() {
    if (m_fd >= 0)
        return {};
    const auto dir = m_path.parent_path();
    // Asked before create_directories, and likewise for the file before open_file: afterwards both
    // would exist, and check_new_journal could not tell that their directory entries still need a
    // sync.
    bool dir_existed = static_cast<bool>(m_platform.symlink_status(dir));
    ZUL_TRY(m_platform.create_directories(dir, FLIP_JOURNAL_DIR_MODE));
    bool file_existed = static_cast<bool>(m_platform.symlink_status(m_path));

    OpenMode mode;
    mode.read = false;
    mode.write = true;
    mode.create = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    mode.mode = FLIP_JOURNAL_FILE_MODE;
    const int fd = ZUL_TRY(m_platform.open_file(m_path, mode));
    auto checked = check_new_journal(fd, dir, !file_existed, !dir_existed);
    // m_fd is set only once the check has passed, so a descriptor that failed it is closed here
    // and never written to.
    if (!checked) {
        m_platform.close_file(fd);
        return checked;
    }
    m_fd = fd;
    return {};
}

IoStatus FlipJournal::check_new_journal(int fd, const std::filesystem::path& dir, bool new_file,
                                        bool new_dir) {
    const platform::FileInfo info = ZUL_TRY(m_platform.file_info(fd));
    if (info.type != platform::EntryType::File) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, "flip journal is not a regular file"));
    }
    // The size found at opening is the length a failed first append is cut back to.
    m_size = info.size;
    // A new journal's directory entry (and a new journal folder's) must survive a crash as well as its
    // records, so the folders that gained an entry are flushed once.
    if (!new_file && !new_dir)
        return {};
    std::vector<std::filesystem::path> to_sync{dir};
    // The journal folder holds the file's new entry, but a new folder's own entry lies in its
    // parent, which needs its own sync.
    if (new_dir)
        to_sync.push_back(dir.parent_path());
    for (const auto& d : to_sync)
        ZUL_TRY(platform::sync_directory(m_platform, d));
    return {};
}

namespace {

// The images of `records` one after another, for one write.
template <typename Record>
std::string journal_image(std::span<const Record> records) {
    std::string image;
    for (const auto& r : records)
        journal::append_record(image, r);
    return image;
}

}  // namespace

IoStatus FlipJournal::append(std::span<const FlipEvidence> records) {
    // Empty input returns before the lock, so it does not create the file either.
    return records.empty() ? IoStatus{} : append_image(journal_image(records));
}

IoStatus FlipJournal::append_names(std::span<const NamePair> pairs) {
    return pairs.empty() ? IoStatus{} : append_image(journal_image(pairs));
}

IoStatus FlipJournal::append_times(std::span<const FolderTime> times) {
    return times.empty() ? IoStatus{} : append_image(journal_image(times));
}

IoStatus FlipJournal::create() {
    std::lock_guard lock(m_mutex);
    return open_locked();
}

IoStatus FlipJournal::append_image(const std::string& image) {
    std::lock_guard lock(m_mutex);
    ZUL_TRY(open_locked());
    // With 300 bytes of records in the file, a 120-byte image whose write stops after 50 bytes
    // leaves 350, and the cut below brings it back to 300.
    auto written = write_all(image);
    if (!written) {
        // A partial record would sit between good ones; cut it off so the journal stays a clean sequence
        // (the reader also skips damaged bytes, should the cut fail too).
        (void)m_platform.truncate_file(m_fd, m_size);
        return written;
    }
    ZUL_TRY(m_platform.sync_file(m_fd));
    m_size += image.size();
    return {};
}

IoStatus FlipJournal::write_all(const std::string& image) {
    return platform::write_all(m_platform, m_fd, image, platform::APPEND_OFFSET);
}

IoStatus FlipJournal::clear() {
    std::lock_guard lock(m_mutex);
    // Closed before the removal: a descriptor kept open would take later appends into a file that
    // no longer has a name. The -1 makes the next open_locked start again.
    if (m_fd >= 0) {
        m_platform.close_file(m_fd);
        m_fd = -1;
    }
    if (!m_platform.symlink_status(m_path))
        return {};
    return m_platform.remove_file(m_path);
}

}  // namespace zul::core::encode
