/*
 * Routes records from named loggers to a changeable set of outputs. Loggers are made on demand and
 * share one distributing sink, so an output added later also reaches loggers that already exist. A
 * registry keeps that sink, the loggers and the current level; the init functions and a capture
 * add their sink first, then set the level for present and future loggers. Records are filtered by
 * the logger's level, and each output then formats, writes or stores what gets through.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace zul::log {
namespace {

// Critical shares the name ERROR with err; trace and any value not listed become TRACE.
const char* level_text(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return "ERROR";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::debug:
            return "DEBUG";
        default:
            return "TRACE";
    }
}

// Folds levels the same way as level_text, so a captured record's level agrees with the name
// printed for it.
Level to_level(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::debug:
            return Level::Debug;
        default:
            return Level::Trace;
    }
}

class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view t = level_text(msg.level);
        dest.append(t.data(), t.data() + t.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before set_pattern, which compiles the pattern and resolves '*' at
    // that moment.
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return f;
}

// The log file: a file left at or past the size limit is deleted and restarted when the sink is made, and
// the file is deleted and restarted before a record would take a non-empty file past the limit.
class BoundedFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // The file is opened first because m_size is known only afterwards. A file of exactly the
    // limit is restarted here, although sink_it_ lets a record fill the file to exactly that size.
    BoundedFileSink(std::filesystem::path path, std::size_t max) : m_path(std::move(path)), m_max(max) {
        open(false);
        if (m_fd >= 0 && m_size >= m_max)
            restart();
    }
    ~BoundedFileSink() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }

  protected:
    // base_sink calls this with its mutex held, so m_fd and m_size need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // An earlier open may have failed, so each record tries again and is dropped if the file
        // still cannot be opened.
        if (m_fd < 0)
            open(false);
        if (m_fd < 0)
            return;
        // A record longer than the limit still goes whole into the fresh file.
        if (m_size > 0 && m_size + buf.size() > m_max) {
            // With a limit of 40000 and 39950 bytes in the file, a 50-byte record still fits,
            // while a 51-byte one gets here.
            restart();
            if (m_fd < 0)
                return;
        }
        const char* p = buf.data();
        std::size_t left = buf.size();
        // One write may take only part of the record, so the loop goes on from the first unwritten
        // byte.
        while (left > 0) {
            ssize_t n = ::write(m_fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            // Any failure but an interruption drops the rest of the record; the bytes already
            // written stay counted in m_size.
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<std::size_t>(n);
            m_size += static_cast<std::size_t>(n);
        }
    }
    // Records go straight to the descriptor, so there is no buffer to empty.
    void flush_() override {}

  private:
    // Needs an open m_fd. Afterwards m_fd is either the new file or -1, which callers must check
    // before writing.
    void restart() {
        ::close(m_fd);
        ::unlink(m_path.c_str());
        open(true);
    }
    // Overwrites m_fd without closing it, so it may be called only when m_fd is -1 or has just
    // been closed.
    void open(bool truncate) {
        std::error_code ec;
        // An error here is not reported on its own; a folder that is still missing makes the open
        // below fail.
        std::filesystem::create_directories(m_path.parent_path(), ec);
        // This also narrows a folder that existed before. A bare file name has an empty parent and
        // skips the step.
        if (!m_path.parent_path().empty())
            ::chmod(m_path.parent_path().c_str(), 0700);
        // O_APPEND puts each write at the end of the file, and O_NOFOLLOW makes the open fail if
        // the last path component is a symbolic link.
        m_fd =
            ::open(m_path.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0600);
        m_size = 0;
        // The mode passed to open counts only for a newly created file, so an existing one gets
        // its mode here.
        if (m_fd >= 0) {
            ::fchmod(m_fd, 0600);
            // The count starts from the length already on disk, so the limit covers what earlier
            // runs wrote.
            off_t end = ::lseek(m_fd, 0, SEEK_END);
            if (end > 0)
                m_size = static_cast<std::size_t>(end);
        }
    }
    std::filesystem::path m_path;
    std::size_t m_max;
    int m_fd = -1;
    std::size_t m_size = 0;
};

// The mutex guards `loggers` and `level`; `dist` locks itself when sinks are added, removed or
// written to.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::debug;
};

Registry& registry() {
    // Allocated once and never destroyed, so code that logs while the process ends still finds it.
    static Registry* r = [] {
        auto* reg = new Registry();
        reg->dist->set_level(spdlog::level::trace);
        return reg;
    }();
    return *r;
}

// Stores the level for loggers made later as well as changing the present ones. The caller must
// not hold the registry mutex, which is not recursive.
void set_all_levels(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, l] : r.loggers)
        l->set_level(level);
}

}  // namespace

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {
// Shares ownership of the state with its Capture, so the records stay valid for as long as either
// of them exists.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit CaptureSink(std::shared_ptr<Capture::State> state) : m_state(std::move(state)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(m_state->mutex);
        // The message holds only views that end with this call, so the name and text are copied.
        m_state->records.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                          to_level(msg.level),
                                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::shared_ptr<Capture::State> m_state;
};
}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::filesystem::path& log_file) {
    auto file = std::make_shared<BoundedFileSink>(log_file, LOG_FILE_MAX_BYTES);
    file->set_formatter(make_formatter());
    return file;
}

// Look-up and creation happen under one lock, so two threads asking for a new target get the same
// logger.
std::shared_ptr<spdlog::logger> logger(const char* target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string_view(target));
    if (it != r.loggers.end())
        return it->second;
    auto l = std::make_shared<spdlog::logger>(target, r.dist);
    l->set_level(r.level);
    // Trace is the lowest level, so every record that passes the logger's filter is flushed at
    // once.
    l->flush_on(spdlog::level::trace);
    r.loggers.emplace(target, l);
    return l;
}

// Each call adds two more sinks to the shared one, so a second call would print every record
// twice.
void init_desktop_logging(const std::filesystem::path& log_file) {
    auto& r = registry();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    r.dist->add_sink(out);
    r.dist->add_sink(make_log_file_sink(log_file));
    set_all_levels(spdlog::level::debug);
}

// The filter ignores case, so "WARN" works like "warn"; unknown text leaves info. The style must
// match exactly, and anything else leaves the colour choice automatic.
void init_headless_logging(std::string_view filter, std::string_view style) {
    std::string f(filter);
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
    spdlog::level::level_enum level = spdlog::level::info;
    if (f == "error")
        level = spdlog::level::err;
    else if (f == "warn" || f == "warning")
        level = spdlog::level::warn;
    else if (f == "debug")
        level = spdlog::level::debug;
    else if (f == "trace")
        level = spdlog::level::trace;
    else if (f == "off")
        level = spdlog::level::off;
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style == "always")
        mode = spdlog::color_mode::always;
    else if (style == "never")
        mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(make_formatter());
    registry().dist->add_sink(sink);
    set_all_levels(level);
}

std::string format_line(std::string_view target, Level level, std::string_view message) {
    spdlog::level::level_enum l = spdlog::level::info;
    switch (level) {
        case Level::Error:
            l = spdlog::level::err;
            break;
        case Level::Warn:
            l = spdlog::level::warn;
            break;
        case Level::Info:
            l = spdlog::level::info;
            break;
        case Level::Debug:
            l = spdlog::level::debug;
            break;
        case Level::Trace:
            l = spdlog::level::trace;
            break;
    }
    // Built without a time, the message takes the current one.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), l,
                                 spdlog::string_view_t(message.data(), message.size()));
    spdlog::memory_buf_t buf;
    make_formatter()->format(msg, buf);
    std::string s(buf.data(), buf.size());
    // The formatter ends the line with a line break, which is removed here along with any that
    // ended the message itself.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The sink is added before the registry mutex is taken; loggers made later start at trace through
// r.level.
Capture::Capture() : m_state(std::make_shared<State>()) {
    auto sink = std::make_shared<CaptureSink>(m_state);
    registry().dist->add_sink(sink);
    // Tests see every level.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = spdlog::level::trace;
    for (auto& [_, l] : r.loggers)
        l->set_level(spdlog::level::trace);
    m_sink = sink;
}

// The sink is found by pointer, which is why the constructor keeps it in m_sink.
Capture::~Capture() {
    registry().dist->remove_sink(m_sink);
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Record> Capture::records() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

bool Capture::contains(std::string_view needle) const {
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->records.begin(), m_state->records.end(),
                       [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

bool Capture::contains(Level level, std::string_view needle) const {
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->records.begin(), m_state->records.end(), [&](const Record& r) {
        return r.level == level && r.message.find(needle) != std::string::npos;
    });
}

}  // namespace zul::log
