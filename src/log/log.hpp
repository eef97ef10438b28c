#pragma once
// Logging: one named logger per target, the line format "[date][time][target][LEVEL] message" in UTC.
//
// Every module logs through these helpers with its own target constant.  Until a sink is configured
// (init_desktop_logging / init_headless_logging / a test capture), records are dropped.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::log {

// The targets of the program's modules.
inline constexpr const char* TARGET_LIB = "zul_lib";
inline constexpr const char* TARGET_COMMANDS = "zul_lib::commands";
inline constexpr const char* TARGET_ENCODE = "zul_lib::core::encode";
inline constexpr const char* TARGET_SESSION = "zul_lib::core::session";
inline constexpr const char* TARGET_VOLUME = "zul_lib::core::volume";
inline constexpr const char* TARGET_SIDECAR = "zul_lib::core::sidecar";
inline constexpr const char* TARGET_PLATFORM = "zul_lib::platform::windows";

// Largest size of the log file; a write that would pass it deletes and restarts the file.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 40000;

enum class Level { Error, Warn, Info, Debug, Trace };

// One formatted record as a test capture sees it.
struct Record {
    std::string target;
    Level level;
    std::string message;
};

// Returns the logger of a target, creating it on first use with the current sinks; never fails.
std::shared_ptr<spdlog::logger> logger(const char* target);

// Desktop run: records down to debug go to standard output and to `log_file` (created 0600, at most
// LOG_FILE_MAX_BYTES, deleted and restarted before a write would pass that size).
void init_desktop_logging(const std::filesystem::path& log_file);

// Headless run: a console logger on standard error whose level filter comes from `filter` (error, warn,
// info, debug, trace, off; default info) and whose colours from `style` (always, never, auto).
void init_headless_logging(std::string_view filter, std::string_view style);

// Formats one record exactly as the log file holds it (UTC now), without the line feed.
std::string format_line(std::string_view target, Level level, std::string_view message);

// Captures every record while alive (for tests); records keep their order.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    // True when some record's message contains `needle` (at `level` when given).
    bool contains(std::string_view needle) const;
    bool contains(Level level, std::string_view needle) const;
    struct State;

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<spdlog::sinks::sink> m_sink;
};

template <typename... Args>
void error(const char* target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->error(f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(const char* target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(const char* target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(const char* target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->debug(f, std::forward<Args>(args)...);
}

}  // namespace zul::log
