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
inline constexpr const char* TARGET_PLATFORM = "zul_lib::platform::linux";

// The size the log file is kept to (make_log_file_sink).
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

// Desktop run: records down to debug go to standard output and to the log file of make_log_file_sink.
void init_desktop_logging(const std::filesystem::path& log_file);

// The sink of the desktop run's log file, in the line format of format_line: `log_file` is opened for
// appending (created 0600 in a 0700 folder).  A file already LOG_FILE_MAX_BYTES or longer is deleted and
// a new empty one started; before a record would take a non-empty file past LOG_FILE_MAX_BYTES the file
// is deleted and restarted, and the record then written whole, even one longer than the limit.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::filesystem::path& log_file);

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
