/*
 * Lets one operation at a time work on a manifest, through an exclusive lock on a file beside it
 * whose text names the holder. Acquiring opens the file, tries the lock without waiting and then
 * replaces the text with the new holder's record; a refused caller reads that text through a
 * second handle and puts it into its error. The lock itself decides who may proceed, so a record
 * left behind by a crash blocks nobody. The returned guard owns the descriptor and gives the lock
 * up on release or destruction, while the file stays in place.
 */
#include "core/session/operation_lock.hpp"

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <utility>
#include <vector>

#include "core/codec/utf8.hpp"
#include "core/manifest/folders.hpp"
#include "platform/try.hpp"

namespace zul::core::session {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::IoStatus;

namespace {

std::atomic<std::uint64_t> g_next_thread_serial{1};

constexpr std::size_t HOLDER_READ_CHUNK = 4096;

// The holder record as another handle sees it; anything that stops the read gives the empty text, which
// the refusal turns into its generic detail.
std::string read_holder_record(platform::Platform& platform, const std::filesystem::path& path) {
    platform::OpenMode mode;
    mode.read = true;
    auto fd = platform::open_no_follow(platform, path, mode);
    if (!fd)
        return {};
    auto text = platform::read_to_end(platform, fd->get(), HOLDER_READ_CHUNK);
    // The text ends up in an error message, so bytes that are not valid UTF-8 are treated like a
    // failed read.
    if (!text || !codec::check_utf8(*text))
        return {};
    return std::move(*text);
}

std::string now_rfc3339(platform::Platform& platform) {
    return manifest::format_recorded_at(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(platform.now()));
}

}  // namespace

std::string current_thread_label() {
    // Set at a thread's first call and kept for its lifetime, so numbers follow the order of first
    // calls. Relaxed ordering is enough because the atomic addition alone makes them distinct and
    // no other data depends on it.
    thread_local const std::uint64_t serial = g_next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("ThreadId({})", serial);
}

std::filesystem::path lock_file_path(const std::filesystem::path& manifest_path) {
    std::filesystem::path dir = manifest_path.parent_path();
    // A bare file name has an empty parent; "." keeps the lock file in the current directory and
    // gives the later directory creation a real path.
    if (dir.empty())
        dir = ".";
    return dir / LOCK_FILE_NAME;
}

// The first line with the wanted name decides: an empty value or "-" there counts as absent, even
// if a later line repeats the name.
std::optional<std::string> lock_file_field(std::string_view record, std::string_view name) {
    while (!record.empty()) {
        const auto end = record.find('\n');
        std::string_view line = record.substr(0, end);
        // A last line without a newline is still examined; the remainder then becomes empty, which
        // ends the loop.
        record = end == std::string_view::npos ? std::string_view{} : record.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The length test must come first, since it makes the index of the "=" valid. Requiring
        // "=" right after the name keeps a longer field name from matching: "pid" finds "pid=42"
        // and yields "42", but skips "pids=42".
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
            const std::string_view value = line.substr(name.size() + 1);
            if (value.empty() || value == "-")
                return std::nullopt;
            return std::string(value);
        }
    }
    return std::nullopt;
}

// Without an operation the record is useless and the general wording is given. The pid and start
// time appear only as a pair, so a record cut off after "operation=adopt" and "folder_id=-" gives
// "Current holder: adopt." even though its pid is known.
std::string holder_detail(std::string_view record) {
    const auto operation = lock_file_field(record, "operation");
    if (!operation)
        return "Please wait for it to finish.";
    const auto folder_id = lock_file_field(record, "folder_id");
    const auto pid = lock_file_field(record, "pid");
    const auto started_at = lock_file_field(record, "started_at");
    const bool since = pid && started_at;
    if (folder_id) {
        if (since) {
            return fmt::format("Current holder: {} folder {} by pid {} since {}.", *operation, *folder_id,
                               *pid, *started_at);
        }
        return fmt::format("Current holder: {} folder {}.", *operation, *folder_id);
    }
    if (since)
        return fmt::format("Current holder: {} by pid {} since {}.", *operation, *pid, *started_at);
    return fmt::format("Current holder: {}.", *operation);
}

std::string format_holder_record(int pid, std::string_view thread, std::string_view exe,
                                 std::string_view operation, std::optional<std::int64_t> folder_id,
                                 std::string_view started_at) {
    // The dash keeps the line present for an operation without a folder, and lock_file_field reads
    // it back as absent.
    const std::string folder = folder_id ? std::to_string(*folder_id) : std::string("-");
    return fmt::format("version={}\npid={}\nthread={}\nexe={}\noperation={}\nfolder_id={}\nstarted_at={}\n",
                       LOCK_FILE_VERSION, pid, thread, exe, operation, folder, started_at);
}

OperationLock::OperationLock(platform::Platform& platform, platform::UniqueFd fd, std::filesystem::path path)
    : m_platform(&platform), m_fd(std::move(fd)), m_path(std::move(path)) {}

// The flag is copied and the source's own flag stays as it was, so the source gives up its claim
// only through its descriptor being moved out.
OperationLock::OperationLock(OperationLock&& other) noexcept
    : m_platform(other.m_platform),
      m_fd(std::move(other.m_fd)),
      m_path(std::move(other.m_path)),
      m_released(other.m_released) {}

OperationLock& OperationLock::operator=(OperationLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other one is taken over. The self-check
        // above matters for this: without it, assigning a guard to itself would release its own
        // lock.
        drop();
        m_platform = other.m_platform;
        m_fd = std::move(other.m_fd);
        m_path = std::move(other.m_path);
        m_released = other.m_released;
    }
    return *this;
}

OperationLock::~OperationLock() {
    drop();
}

// Does nothing on a guard without a descriptor or on a second call. Failures are ignored because
// the destructor comes through here too and has nobody to report them to; the descriptor stays
// open until drop() closes it.
void OperationLock::release() {
    if (!m_fd || m_released)
        return;
    // Empty first, then unlock: a reader must never see a stale record on a free lock.
    (void)m_platform->truncate_file(m_fd.get(), 0);
    (void)m_platform->unlock_file(m_fd.get());
    m_released = true;
}

void OperationLock::drop() {
    // After an explicit release another operation may already hold the lock and have written its record;
    // emptying the file again here would wipe that record, so a released guard only closes.
    release();
    m_fd.reset();
}

void release_operation_lock(OperationLock& lock) {
    lock.release();
}

IoResult<OperationLock> acquire_operation_lock(const manifest::Manifest& manifest, std::string_view operation,
                                               std::optional<std::int64_t> folder_id) {
    return acquire_operation_lock_at(manifest.platform(), manifest.path(), operation, folder_id);
}

IoResult<OperationLock> acquire_operation_lock_at(platform::Platform& platform,
                                                  const std::filesystem::path& manifest_path,
                                                  std::string_view operation,
                                                  std::optional<std::int64_t> folder_id) {
    const std::filesystem::path path = lock_file_path(manifest_path);
    ZUL_TRY(platform.create_directories(path.parent_path(), manifest::DATA_DIR_MODE));

    platform::OpenMode mode;
    mode.read = true;
    mode.write = true;
    mode.create = true;
    mode.truncate = false;  // the record of a holder must survive a refused open
    mode.no_follow = true;
    mode.mode = manifest::MANIFEST_FILE_MODE;
    const int opened = ZUL_TRY(platform.open_file(path, mode));
    platform::UniqueFd fd(platform, opened);

    if (auto locked = platform.try_lock_exclusive(fd.get()); !locked) {
        // Only a lock held elsewhere gets the busy text; other errors are passed on unchanged.
        if (locked.error().kind != IoKind::WouldBlock)
            return std::unexpected(locked.error());
        // The holder may have the lock without having written its record yet, so the text can be
        // empty and the message then uses the general wording.
        const std::string record = read_holder_record(platform, path);
        return std::unexpected(IoError::custom(
            IoKind::WouldBlock, fmt::format("{} {}", LOCK_HELD_MESSAGE, holder_detail(record))));
    }

    // From here a failure closes the descriptor, which gives the lock up.
    ZUL_TRY(platform.truncate_file(fd.get(), 0));
    // Written only once the lock is held and the old text is gone, so a shorter record leaves no
    // tail of a longer one behind it.
    const std::string record =
        format_holder_record(platform.current_pid(), current_thread_label(),
                             platform::path_text(std::filesystem::path(platform.executable_name())),
                             operation, folder_id, now_rfc3339(platform));
    ZUL_TRY(platform::write_all(platform, fd.get(), record));
    // The record is for people reading the file after a crash; losing it costs only the detail text.
    (void)platform.sync_file(fd.get());

    // The lock lasts as long as this guard, so the caller must keep it for the whole operation; a
    // discarded result unlocks at once.
    return OperationLock(platform, std::move(fd), path);
}

}  // namespace zul::core::session
