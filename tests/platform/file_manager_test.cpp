#include "platform/linux/file_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileUri, PercentEncodesEverythingButUnreservedCharactersAndSlashes) {
    EXPECT_EQ(file_uri("/home/u/a-b_c.d~e"), "file:///home/u/a-b_c.d~e");
    EXPECT_EQ(file_uri("/home/u/My File's [1].zip"), "file:///home/u/My%20File%27s%20%5B1%5D.zip");
    EXPECT_EQ(file_uri("/t\xC3\xA9l\xC3\xA9/%/\xFF"), "file:///t%C3%A9l%C3%A9/%25/%FF");
}

TEST(RevealArguments, SelectTheEntryAndOpenOnlyItsParent) {
    auto show = show_items_argv("gdbus", "/home/u/setup file.bin");
    ASSERT_GE(show.size(), 3u);
    EXPECT_EQ(show.front(), "gdbus");
    EXPECT_NE(std::find(show.begin(), show.end(), "org.freedesktop.FileManager1.ShowItems"), show.end());
    EXPECT_EQ(show[show.size() - 2], "['file:///home/u/setup%20file.bin']");
    EXPECT_EQ(open_parent_argv("xdg-open", "/home/u/setup file.bin"),
              (std::vector<std::string>{"xdg-open", "/home/u"}));
    EXPECT_EQ(open_parent_argv("xdg-open", "/home/u/folder/"),
              (std::vector<std::string>{"xdg-open", "/home/u"}));
}

// Stand-ins for the helper programs: each writes its arguments, one per line, to a file and exits with
// a chosen code, so no real file manager is started.
class RevealTest : public ::testing::Test {
  protected:
    fs::path stand_in(const std::string& name, int exit_code) {
        fs::path script = m_tmp / name;
        fs::path record = m_tmp / (name + ".args");
        m_tmp.write_file(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\nexit " +
                                   std::to_string(exit_code) + "\n");
        ::chmod(script.c_str(), 0700);
        return script;
    }
    // The arguments a stand-in was started with, waiting a while for a background start.
    std::optional<std::string> args_of(const std::string& name, std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (m_tmp.exists(name + ".args"))
                return m_tmp.read_file(name + ".args");
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempDir m_tmp;
};

TEST_F(RevealTest, RefusesPathsThatAreNotAbsoluteOrDoNotExist) {
    LinuxPlatform platform(FileManagerPrograms{stand_in("show", 0).string(), stand_in("open", 0).string()});
    auto relative = platform.reveal_in_file_manager("some/file");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind, IoKind::InvalidInput);
    EXPECT_FALSE(platform.reveal_in_file_manager(""));
    auto missing = platform.reveal_in_file_manager(m_tmp / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(m_tmp.exists("show.args"));
    EXPECT_FALSE(m_tmp.exists("open.args"));
}

TEST_F(RevealTest, AskTheFileManagerToSelectTheFile) {
    fs::path file = m_tmp.write_file("down loads/setup.bin", "x");
    LinuxPlatform platform(FileManagerPrograms{stand_in("show", 0).string(), stand_in("open", 0).string()});
    ASSERT_TRUE(platform.reveal_in_file_manager(file));
    auto args = args_of("show", std::chrono::seconds(5));
    ASSERT_TRUE(args);
    EXPECT_NE(args->find("call\n--session\n"), std::string::npos) << *args;
    EXPECT_NE(args->find("['" + file_uri(file) + "']\n"), std::string::npos) << *args;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(m_tmp.exists("open.args"));
}

TEST_F(RevealTest, WhenTheFileManagerFailsItsFolderIsOpenedNeverTheFile) {
    fs::path file = m_tmp.write_file("down loads/setup.bin", "x");
    LinuxPlatform platform(FileManagerPrograms{stand_in("show", 1).string(), stand_in("open", 0).string()});
    ASSERT_TRUE(platform.reveal_in_file_manager(file));
    auto args = args_of("open", std::chrono::seconds(5));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (m_tmp / "down loads").string() + "\n");
}

TEST_F(RevealTest, WhenTheBusToolIsMissingItsFolderIsOpened) {
    fs::path file = m_tmp.write_file("setup.bin", "x");
    LinuxPlatform platform(
        FileManagerPrograms{(m_tmp / "no-such-program").string(), stand_in("open", 0).string()});
    ASSERT_TRUE(platform.reveal_in_file_manager(file));
    auto args = args_of("open", std::chrono::seconds(5));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, m_tmp.path().string() + "\n");

    LinuxPlatform nothing(FileManagerPrograms{(m_tmp / "none1").string(), (m_tmp / "none2").string()});
    auto failed = nothing.reveal_in_file_manager(file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace zul::platform
