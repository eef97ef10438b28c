// The desktop log file's size bound: what is kept, deleted and restarted at start and before each record.

#include "log/log.hpp"
#include "tools/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using zul::log::LOG_FILE_MAX_BYTES;

namespace {

class LogFileTest : public ::testing::Test {
  protected:
    // The line the file gets for an info record of `message` (the date and time have fixed widths, so
    // the length holds whenever the record is written).
    static std::string line_of(const std::string& message) {
        return zul::log::format_line(zul::log::TARGET_LIB, zul::log::Level::Info, message) + "\n";
    }
    // A message whose line is exactly `length` bytes long.
    static std::string message_for_line_of(std::size_t length) {
        const std::size_t frame = line_of("").size();
        return std::string(length - frame, 'm');
    }

    void start() {
        m_logger =
            std::make_unique<spdlog::logger>(zul::log::TARGET_LIB, zul::log::make_log_file_sink(m_file));
        m_logger->set_level(spdlog::level::trace);
    }
    void write(const std::string& message) { m_logger->info("{}", message); }

    std::string content() const { return m_dir.read_file(m_file); }
    // Every entry of the log folder, so that no older copy goes unnoticed.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_file.parent_path()))
            names.push_back(e.path().filename());
        return names;
    }

    zul::testing::TempDir m_dir;
    fs::path m_file = m_dir / "logs" / "Zulvane.log";
    std::unique_ptr<spdlog::logger> m_logger;
};

TEST_F(LogFileTest, FileLeftByAnEarlierRunIsKeptBelowTheLimitAndRestartedAtOrPastIt) {
    struct Case {
        std::size_t left;
        bool kept;
    };
    for (const Case c : {Case{0, true}, Case{39'999, true}, Case{40'000, false}, Case{40'001, false},
                         Case{100'000, false}}) {
        const std::string earlier(c.left, 'e');
        m_dir.write_file(m_file, earlier);
        start();
        // At start, before any record.
        EXPECT_EQ(content(), c.kept ? earlier : "") << c.left;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Zulvane.log"}) << c.left;
        if (!c.kept) {
            write("first of the new run");
            EXPECT_EQ(content(), line_of("first of the new run")) << c.left;
        }
        m_logger.reset();
        fs::remove(m_file);
    }
}

TEST_F(LogFileTest, RecordThatWouldPassTheLimitRestartsTheFileAndOneThatReachesItDoesNot) {
    const std::size_t earlier = 30'000;
    struct Case {
        std::size_t line;  // the record's line length
        bool restarted;
    };
    for (const Case c :
         {Case{LOG_FILE_MAX_BYTES - earlier - 1, false}, Case{LOG_FILE_MAX_BYTES - earlier, false},
          Case{LOG_FILE_MAX_BYTES - earlier + 1, true}}) {
        const std::string before(earlier, 'e');
        m_dir.write_file(m_file, before);
        start();
        const std::string message = message_for_line_of(c.line);
        write(message);
        EXPECT_EQ(content(), c.restarted ? line_of(message) : before + line_of(message)) << c.line;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Zulvane.log"}) << c.line;
        m_logger.reset();
        fs::remove(m_file);
    }
}

TEST_F(LogFileTest, FileFilledToTheLimitExactlyRestartsWithTheNextRecord) {
    start();
    write("one");
    const std::string first = line_of("one");
    const std::string filler = message_for_line_of(LOG_FILE_MAX_BYTES - first.size());
    write(filler);
    ASSERT_EQ(content().size(), LOG_FILE_MAX_BYTES);
    write("two");
    EXPECT_EQ(content(), line_of("two"));
}

TEST_F(LogFileTest, RecordLongerThanTheLimitIsWrittenWholeAndTheNextOneRestartsTheFile) {
    const std::string huge = message_for_line_of(LOG_FILE_MAX_BYTES + 10'000);
    struct Case {
        const char* name;
        std::string before;  // what the file holds when the long record comes
    };
    for (const Case& c : {Case{"empty file", ""}, Case{"non-empty file", std::string(100, 'e')}}) {
        m_dir.write_file(m_file, c.before);
        start();
        write(huge);
        EXPECT_EQ(content(), line_of(huge)) << c.name;
        write("after");
        EXPECT_EQ(content(), line_of("after")) << c.name;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Zulvane.log"}) << c.name;
        m_logger.reset();
        fs::remove(m_file);
    }
}

}  // namespace
