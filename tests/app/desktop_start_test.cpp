// Starting the desktop program where it cannot build its window, and what it leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// The user's folders of one run: a data home, a state folder, a runtime folder (private, as a session
// makes it) and a home.
struct Folders {
    TempDir tmp;
    Folders() {
        fs::create_directories(tmp / "runtime");
        fs::permissions(tmp / "runtime", fs::perms::owner_all);
    }
    std::map<std::string, std::string> env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (tmp / "home").string()},
                {"XDG_DATA_HOME", (tmp / "data").string()},
                {"XDG_STATE_HOME", (tmp / "state").string()},
                {"XDG_RUNTIME_DIR", (tmp / "runtime").string()}};
    }
    fs::path log_dir() const { return tmp / "state" / "com.zul.app"; }
};

TEST(DesktopStart, WithoutADisplayEndsWith101AndKeepsItsFoldersPrivate) {
    Folders f;
    // An older install's log folder beside the data folder is removed at the first start.
    f.tmp.write_file("data/com.zul.app/logs/Zulvane.log", "[old] a folder's name\n");
    auto run = run_program(bin_dir() / "zul", {}, f.env());
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err.rfind("error while building ZUL: cannot open the display", 0), 0u) << run.err;
    EXPECT_EQ(mode_of(f.log_dir()), 0700u);
    EXPECT_EQ(mode_of(f.log_dir() / "Zulvane.log"), 0600u);
    EXPECT_NE(f.tmp.read_file(f.log_dir() / "Zulvane.log").find("[zul_lib][ERROR] error while building ZUL"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(f.tmp / "data" / "com.zul.app"));
    // The instance's folder in the runtime folder is private, and its socket is gone with the program.
    const auto runtime_app = f.tmp / "runtime" / "com.zul.app";
    EXPECT_EQ(mode_of(runtime_app), 0700u);
    std::vector<fs::path> instance_dirs;
    for (const auto& e : fs::directory_iterator(runtime_app))
        if (e.is_directory())
            instance_dirs.push_back(e.path());
    ASSERT_EQ(instance_dirs.size(), 1u);
    EXPECT_EQ(mode_of(instance_dirs[0]), 0700u);
    EXPECT_TRUE(fs::exists(instance_dirs[0] / "instance.lock"));
    EXPECT_FALSE(fs::exists(instance_dirs[0] / "instance.sock"));
    // The headless check still needs no display.
    auto headless = run_program(bin_dir() / "zul", {"--headless"}, f.env());
    EXPECT_EQ(headless.exit_code, 0) << headless.err;
}

TEST(DesktopStart, WithoutARuntimeFolderTheInstanceLivesBesideTheDataFolder) {
    Folders f;
    auto env = f.env();
    env.erase("XDG_RUNTIME_DIR");
    auto run = run_program(bin_dir() / "zul", {}, env);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(mode_of(f.tmp / "data" / "com.zul.app"), 0700u);
    EXPECT_TRUE(fs::exists(f.tmp / "data" / "com.zul.app" / "instance.lock"));
    EXPECT_FALSE(fs::exists(f.tmp / "data" / "com.zul.app" / "instance.sock"));
}

TEST(DesktopStart, ALinkInPlaceOfTheLogFileIsNeitherFollowedNorUsed) {
    Folders f;
    const auto target = f.tmp.write_file("elsewhere.txt", "keep");
    fs::permissions(target, fs::perms(0644));
    fs::create_directories(f.log_dir());
    fs::create_symlink(target, f.log_dir() / "Zulvane.log");
    auto run = run_program(bin_dir() / "zul", {}, f.env());
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.err.find("error while building ZUL: cannot open the log file"), std::string::npos)
        << run.err;
    EXPECT_EQ(f.tmp.read_file("elsewhere.txt"), "keep");
    EXPECT_EQ(mode_of(target), 0644u);
}

// --help and --version answer without a display and touch no folder; an unknown option is an error.
TEST(CommandLine, HelpAndVersionPrintAndUnknownOptionsAreErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // found in standard output
        std::string err;  // found in standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "--headless", ""},
        {{"-h"}, 0, "--version", ""},
        {{"--version"}, 0, "Zulvane 1.4.11\n", ""},
        {{"--bogus"}, 2, "", "Unknown option --bogus"},
        {{"--headless=1"}, 2, "", "Option --headless takes no value"},
        {{"--HEADLESS"}, 2, "", "Unknown option --HEADLESS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Folders f;
        auto run = run_program(bin_dir() / "zul", c.args, f.env());
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(f.tmp / "data")) << "a data folder was made";
        EXPECT_FALSE(fs::exists(f.tmp / "state")) << "a log was made";
        EXPECT_FALSE(fs::exists(f.tmp / "runtime" / "com.zul.app")) << "the instance guard was taken";
    }
}

}  // namespace
}  // namespace zul::testing
