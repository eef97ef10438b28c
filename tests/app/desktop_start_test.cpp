// Starting the desktop program where it cannot build its window, and what it leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "run_program.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(DesktopStart, WithoutADisplayEndsWith101AndKeepsItsFolderPrivate) {
    TempDir tmp;
    // A folder left readable by an older start is made private again.
    fs::create_directories(tmp / "data" / "com.zul.app");
    fs::permissions(tmp / "data" / "com.zul.app", fs::perms(0755));
    auto run = run_program(bin_dir() / "zul", {},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (tmp / "home").string()},
                            {"XDG_DATA_HOME", (tmp / "data").string()}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err.rfind("error while building ZUL: cannot open the display", 0), 0u) << run.err;
    const auto app_dir = tmp / "data" / "com.zul.app";
    EXPECT_EQ(mode_of(app_dir), 0700u);
    EXPECT_EQ(mode_of(app_dir / "logs"), 0700u);
    EXPECT_EQ(mode_of(app_dir / "logs" / "Zulvane.log"), 0600u);
    EXPECT_NE(
        tmp.read_file(app_dir / "logs" / "Zulvane.log").find("[zul_lib][ERROR] error while building ZUL"),
        std::string::npos);
    // The headless check still needs no display.
    auto headless = run_program(bin_dir() / "zul", {"--headless"},
                                {{"PATH", "/usr/bin:/bin"},
                                 {"HOME", (tmp / "home").string()},
                                 {"XDG_DATA_HOME", (tmp / "data").string()}});
    EXPECT_EQ(headless.exit_code, 0) << headless.err;
}

TEST(DesktopStart, ALinkInPlaceOfTheLogFileIsNeitherFollowedNorUsed) {
    TempDir tmp;
    const auto target = tmp.write_file("elsewhere.txt", "keep");
    fs::permissions(target, fs::perms(0644));
    fs::create_directories(tmp / "data" / "com.zul.app" / "logs");
    fs::create_symlink(target, tmp / "data" / "com.zul.app" / "logs" / "Zulvane.log");
    auto run = run_program(bin_dir() / "zul", {},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (tmp / "home").string()},
                            {"XDG_DATA_HOME", (tmp / "data").string()}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.err.find("error while building ZUL: cannot open the log file"), std::string::npos)
        << run.err;
    EXPECT_EQ(tmp.read_file("elsewhere.txt"), "keep");
    EXPECT_EQ(mode_of(target), 0644u);
}

}  // namespace
}  // namespace zul::testing
