/*
 * Builds the program's folder paths by joining fixed names to base folders asked of the platform
 * on each call; an unknown base passes through as nothing, except in data_dir_or_abort, which ends
 * the process.
 */
#include "core/config/data_dir.hpp"

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace zul::core::config {

std::optional<std::filesystem::path> data_dir(platform::Platform& platform) {
    auto base = platform.local_app_data_dir();
    if (!base)
        return std::nullopt;
    return *base / DATA_DIR_NAME;
}

std::optional<std::filesystem::path> log_dir(platform::Platform& platform) {
    auto base = platform.user_state_dir();
    if (!base)
        return std::nullopt;
    return *base / APP_DIR_NAME;
}

std::optional<std::filesystem::path> legacy_log_dir(platform::Platform& platform) {
    auto base = platform.local_app_data_dir();
    if (!base)
        return std::nullopt;
    return *base / APP_DIR_NAME / LEGACY_LOG_DIR_NAME;
}

std::filesystem::path data_dir_or_abort(platform::Platform& platform) {
    if (auto dir = data_dir(platform))
        return *dir;
    log::error(log::TARGET_LIB, "{}", DATA_DIR_UNKNOWN_MESSAGE);
    // The logger may have no sink yet this early, so the reason also goes to standard error.
    std::fprintf(stderr, "%s\n", DATA_DIR_UNKNOWN_MESSAGE);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace zul::core::config
