// The desktop log file's size bound: what is kept, deleted and restarted at start and before each record.

#include "log/log.hpp"
#include "tools/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using zul::log::LOG_FILE_MAX_BYTES;

namespace {

class LogFileTest : public ::testing::Test {
  protected:
    // The line the file gets for an info record of `message` (the date and time have fixed widths, so
    // the length holds whenever the record is written; compare through line_of_any_time).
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

    // The file's text with every record's date and time zeroed, since a record written a second before
    // the expected line was made bears another second.
    std::string content() const { return without_times(m_dir.read_file(m_file)); }
    static std::string line_of_any_time(const std::string& message) {
        return without_times(line_of(message));
    }
    static std::string without_times(std::string text) {
        static constexpr std::string_view shape = "[0000-00-00][00:00:00]";
        for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
            if (text.size() - at < shape.size())
                break;
            bool fits = true;
            for (std::size_t i = 0; i < shape.size() && fits; ++i)
                fits = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[at + i])) != 0
                                       : text[at + i] == shape[i];
            if (fits)
                text.replace(at, shape.size(), shape);
        }
        return text;
    }
    // Whether the file holds `expected`; a failure tells the sizes and where they first differ, since the
    // texts are tens of kilobytes long.
    ::testing::AssertionResult holds(const std::string& expected) const {
        const std::string actual = content();
        if (actual == expected)
            return ::testing::AssertionSuccess();
        std::size_t at = 0;
        while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
            ++at;
        const std::size_t from = at < 40 ? 0 : at - 40;
        return ::testing::AssertionFailure()
               << "the file has " << actual.size() << " bytes, " << expected.size()
               << " expected; first difference at " << at << ": \"" << actual.substr(from, 80)
               << "\" against \"" << expected.substr(from, 80) << "\"";
    }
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
        EXPECT_TRUE(holds(c.kept ? earlier : "")) << c.left;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Zulvane.log"}) << c.left;
        if (!c.kept) {
            write("first of the new run");
            EXPECT_TRUE(holds(line_of_any_time("first of the new run"))) << c.left;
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
        EXPECT_TRUE(holds(c.restarted ? line_of_any_time(message) : before + line_of_any_time(message)))
            << c.line;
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
    EXPECT_TRUE(holds(line_of_any_time("two")));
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
        EXPECT_TRUE(holds(line_of_any_time(huge))) << c.name;
        write("after");
        EXPECT_TRUE(holds(line_of_any_time("after"))) << c.name;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Zulvane.log"}) << c.name;
        m_logger.reset();
        fs::remove(m_file);
    }
}

}  // namespace
