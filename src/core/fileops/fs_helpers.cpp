#include "core/fileops/fs_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::fileops {

using platform::IoStatus;

namespace {

// Reads the attribute bits and writes them back with `bit` set or cleared, skipping the write when the
// bit is already as wanted so an unchanged file keeps its change time.
IoStatus change_attribute(platform::Platform& platform, const std::filesystem::path& path, std::uint32_t bit,
                          bool set) {
    const auto wide = to_wide_path(path);
    const std::uint32_t current = ZUL_TRY(platform.get_attributes(wide));
    const bool is_set = (current & bit) != 0;
    if (is_set == set)
        return {};
    const std::uint32_t wanted = set ? (current | bit) : (current & ~bit);
    return platform.set_attributes(wide, wanted);
}

std::string lossy_utf8(std::string_view bytes) {
    // path_text already replaces every invalid sequence with U+FFFD; a path holds raw bytes here.
    return platform::path_text(std::filesystem::path(std::string(bytes)));
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string exit_status_text(std::uint32_t code) {
    // Codes with the high bit set are status values (crashes, refusals) that read better in hexadecimal.
    if ((code & 0x80000000u) != 0)
        return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

}  // namespace

IoStatus set_hidden(platform::Platform& platform, const std::filesystem::path& path) {
    return change_attribute(platform, path, platform::FILE_ATTRIBUTE_HIDDEN, true);
}

IoStatus remove_hidden(platform::Platform& platform, const std::filesystem::path& path) {
    return change_attribute(platform, path, platform::FILE_ATTRIBUTE_HIDDEN, false);
}

IoStatus exclude_from_indexing(platform::Platform& platform, const std::filesystem::path& path) {
    return change_attribute(platform, path, platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true);
}

std::filesystem::path to_wide_path(const std::filesystem::path& path) {
    return path;
}

platform::IoResult<std::uint64_t> file_index(platform::Platform& platform,
                                             const std::filesystem::path& path) {
    return platform.file_index(to_wide_path(path));
}

platform::IoResult<platform::IdentifiedFile> identify_file(platform::Platform& platform,
                                                           const std::filesystem::path& path) {
    platform::OpenMode mode;
    mode.read = true;
    mode.no_follow = true;
    mode.non_blocking = true;
    const int fd = ZUL_TRY(platform.open_file(to_wide_path(path), mode));
    platform::UniqueFd guard(platform, fd);
    return platform.identify_file(fd);
}

namespace {

// Opens `path` read-only without following a link and flushes it: the whole file system that holds it, or
// the one file.
platform::IoStatus open_and_flush(platform::Platform& platform, const std::filesystem::path& path,
                                  bool whole_file_system) {
    platform::OpenMode mode;
    mode.read = true;
    mode.no_follow = true;
    mode.non_blocking = !whole_file_system;
    const int fd = ZUL_TRY(platform.open_file(path, mode));
    platform::UniqueFd guard(platform, fd);
    return whole_file_system ? platform.sync_filesystem(fd) : platform.sync_file(fd);
}

}  // namespace

platform::IoStatus flush_file_system(platform::Platform& platform, const std::filesystem::path& dir) {
    ZUL_TRY(open_and_flush(platform, dir, true));
    // A walk enters file systems mounted inside the folder too, so they hold flipped headers as well.
    const std::string prefix = dir.native() + "/";
    for (const auto& mount : platform.mounts()) {
        if (!mount.mount_point.native().starts_with(prefix))
            continue;
        ZUL_TRY(open_and_flush(platform, mount.mount_point, true));
    }
    return {};
}

platform::IoStatus flush_file(platform::Platform& platform, const std::filesystem::path& path) {
    return open_and_flush(platform, path, false);
}

bool is_external_volume(platform::Platform& platform, const std::filesystem::path& path) {
    const auto mount = platform.mount_of(path);
    return mount.has_value() && mount->network;
}

std::expected<TaskDeleteOutcome, std::string> classify_task_delete(std::uint32_t exit_code,
                                                                   std::string_view out,
                                                                   std::string_view err) {
    if (exit_code == 0)
        return TaskDeleteOutcome::Deleted;
    const std::string out_text = lossy_utf8(out);
    const std::string err_text = lossy_utf8(err);
    const std::string combined = ascii_lower(out_text + " " + err_text);
    static constexpr std::array<std::string_view, 3> NOT_REGISTERED{"cannot find", "does not exist",
                                                                    "not found"};
    for (const auto needle : NOT_REGISTERED) {
        if (combined.find(needle) != std::string::npos)
            return TaskDeleteOutcome::NotRegistered;
    }
    return std::unexpected(fmt::format("schtasks /Delete exited {}: {} {}", exit_status_text(exit_code),
                                       trim(out_text), trim(err_text)));
}

std::expected<TaskDeleteOutcome, std::string> remove_watchdog_task() {
    // Earlier versions registered the task only where a task scheduler of that kind exists; here there is
    // never one, which is the same outcome as the scheduler not knowing the task.
    log::info(log::TARGET_PLATFORM, "{}", NO_WATCHDOG_TASK_LINE);
    return TaskDeleteOutcome::NotRegistered;
}

}  // namespace zul::core::fileops
