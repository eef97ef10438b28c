#include "commands/path_guard.hpp"

#include <gtest/gtest.h>

#include "tools/temp_dir.hpp"

namespace zul::commands {
namespace {

using testing::ScopedHome;
using testing::TempDir;

class PathGuardTest : public ::testing::Test {
  protected:
    TempDir tmp;
    ScopedHome home{tmp.path()};
    platform::Platform& p = platform::linux_platform();

    std::optional<std::string> check(const std::filesystem::path& path,
                                     const std::vector<OccupiedFolder>& occupied = {}) {
        return check_lockable_path(p, path.string(), occupied);
    }
};

TEST_F(PathGuardTest, RefusesSystemFoldersRootsAndTheirContents) {
    struct Case {
        std::string path;
        std::string refusal;
    } cases[] = {
        {"/usr", "Cannot lock system directory: /usr"},
        {"/usr/share", "Cannot lock system directory: /usr"},
        {"/etc", "Cannot lock system directory: /etc"},
        {"/proc/self", "Cannot lock system directory: /proc"},
        {"/", "Cannot lock drive root: /"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.path), c.refusal) << c.path;
    }
}

// The session's runtime folder holds its sockets: refused wherever it is, with what is below it and what
// contains it, and so is /run, where it usually lies.
TEST_F(PathGuardTest, RefusesTheRuntimeFolderAndRun) {
    const auto runtime = tmp.make_dir("session/runtime");
    const auto below = tmp.make_dir("session/runtime/bus");
    const auto beside = tmp.make_dir("session/projects");
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    const std::string refusal =
        "Cannot lock system directory: " + std::filesystem::canonical(runtime).string();
    EXPECT_EQ(check(runtime), refusal);
    EXPECT_EQ(check(below), refusal);
    // A folder that contains it is named itself, and "/" is refused as the root it is.
    EXPECT_EQ(check(tmp.path() / "session"),
              "Cannot lock system directory: " + std::filesystem::canonical(tmp.path() / "session").string());
    EXPECT_EQ(check("/"), "Cannot lock drive root: /");
    EXPECT_EQ(check(beside), std::nullopt);
    EXPECT_EQ(check("/run"), "Cannot lock system directory: /run");
    for (const auto& entry : std::filesystem::directory_iterator("/run")) {
        if (entry.is_directory() && !entry.is_symlink()) {
            EXPECT_EQ(check(entry.path()), "Cannot lock system directory: /run") << entry.path();
            break;
        }
    }
    // A relative value names no folder of the session's.
    testing::ScopedEnv relative("XDG_RUNTIME_DIR", "session/runtime");
    EXPECT_EQ(check(runtime), std::nullopt);
}

TEST_F(PathGuardTest, RefusesHomeItsTopFoldersAndItsAncestors) {
    tmp.make_dir("home/Documents");
    tmp.make_dir("home/.config");
    EXPECT_EQ(check(home.home()), "Cannot lock your home directory");
    EXPECT_EQ(check(tmp.path()), "Cannot lock your home directory");  // contains the profile
    EXPECT_EQ(check(home.home() / "Documents"), "Cannot lock ~/Documents. Add subfolders instead.");
    EXPECT_EQ(check(home.home() / ".config"), "Cannot lock ~/.config. Add subfolders instead.");
    auto inside = tmp.make_dir("home/Documents/taxes");
    EXPECT_EQ(check(inside), std::nullopt);
}

TEST_F(PathGuardTest, RefusesTheDataDirectoryAndWhatContainsIt) {
    auto data = tmp.make_dir("home/.local/share/ZUL/sub");
    EXPECT_EQ(check(data), "Cannot lock the app's own data directory");
    EXPECT_EQ(check(data.parent_path()), "Cannot lock the app's own data directory");
    // ~/.local is refused as a top folder first; ~/.local/share contains the data directory.
    EXPECT_EQ(check(home.data_home()), "Cannot lock the app's own data directory");
}

TEST_F(PathGuardTest, RefusesTheKeyFolderAndWhatContainsItBelowTheProfile) {
    // Locking it would hide the PIN key: every command would then read as if no PIN were set.
    EXPECT_EQ(check(tmp.make_dir("home/.config/ZUL")), "Cannot lock the app's own data directory");
    testing::ScopedEnv config("XDG_CONFIG_HOME", (home.home() / "settings/cfg").string());
    const auto key = tmp.make_dir("home/settings/cfg/ZUL");
    for (const auto& path : {key, key.parent_path(), key.parent_path().parent_path()})
        EXPECT_EQ(check(path), "Cannot lock the app's own data directory") << path;
    EXPECT_EQ(check(tmp.make_dir("home/settings/other")), std::nullopt);
}

// The web view keeps its cache in the cache home: hiding it, or a folder that holds it, would break the
// window as hiding the data folder would break the program.
TEST_F(PathGuardTest, RefusesTheCacheHomeAndWhatContainsIt) {
    const std::string own = "Cannot lock the app's own data directory";
    {
        testing::ScopedEnv cache("XDG_CACHE_HOME", (home.home() / "var/cache").string());
        const auto web = tmp.make_dir("home/var/cache/com.zul.app/WebKitCache");
        for (const auto& path :
             {web, web.parent_path(), web.parent_path().parent_path(), home.home() / "var"})
            EXPECT_EQ(check(path), own) << path;
        // ~/.cache is then just another top folder of the profile.
        tmp.make_dir("home/.cache/thumbnails");
        EXPECT_EQ(check(home.home() / ".cache"), "Cannot lock ~/.cache. Add subfolders instead.");
        EXPECT_EQ(check(home.home() / ".cache/thumbnails"), std::nullopt);
    }
    testing::ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(check(home.home() / ".cache"), own);
    EXPECT_EQ(check(home.home() / ".cache/thumbnails"), own);
}

// The folder that holds the running program (here the test program): hiding it would break its next start.
TEST_F(PathGuardTest, RefusesTheFolderHoldingTheProgramAndWhatContainsIt) {
    const auto program = std::filesystem::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(check(program), "Cannot lock the app's own data directory");
    EXPECT_EQ(check(program.parent_path()), "Cannot lock the app's own data directory");
    EXPECT_EQ(check(tmp.make_dir("home/apps")), std::nullopt);
}

TEST_F(PathGuardTest, RefusesRelativeMissingAndNulPaths) {
    EXPECT_EQ(check_lockable_path(p, "relative/dir").value_or("").rfind("Cannot resolve path: ", 0), 0u);
    EXPECT_EQ(check(tmp / "home/missing"), "Cannot resolve path: No such file or directory (os error 2)");
    std::string with_nul = (tmp / "home").string() + std::string("\0x", 2);
    EXPECT_EQ(check_lockable_path(p, with_nul),
              "Cannot resolve path: No such file or directory (os error 2)");
}

TEST_F(PathGuardTest, JudgesALinkByItsTarget) {
    std::filesystem::create_directory_symlink(home.home(), tmp / "link");
    EXPECT_EQ(check(tmp / "link"), "Cannot lock your home directory");
}

TEST_F(PathGuardTest, RefusesOverlapWithAManagedFolderOrItsHiddenRoot) {
    auto managed = tmp.make_dir("home/work/photos");
    auto hidden = tmp.make_dir("home/work/.abc.noindex/inner");
    std::vector<OccupiedFolder> occupied{{managed.string(), hidden.parent_path()}};
    auto text = "Folder overlaps the managed folder " + managed.string();
    EXPECT_EQ(check(managed, occupied), text);
    EXPECT_EQ(check(tmp.make_dir("home/work/photos/2024"), occupied), text);
    EXPECT_EQ(check(tmp / "home/work", occupied), text);
    EXPECT_EQ(check(hidden, occupied), text);
    EXPECT_EQ(check(tmp.make_dir("home/work/music"), occupied), std::nullopt);
}

}  // namespace
}  // namespace zul::commands

namespace zul::commands {
namespace {

TEST_F(PathGuardTest, JudgesAMissingLastComponentByItsResolvedParentWhenAllowed) {
    tmp.make_dir("home/work");
    std::filesystem::create_directory_symlink(tmp / "home", tmp / "alias");
    auto missing = (tmp / "alias/work/photos").string();
    EXPECT_EQ(check_lockable_path(p, missing).value_or("").rfind("Cannot resolve path: ", 0), 0u);
    EXPECT_EQ(check_lockable_path(p, missing, {}, true), std::nullopt);
    // Still judged by where it really lies: a missing folder directly in /usr is a system folder.
    EXPECT_EQ(check_lockable_path(p, "/usr/zul-missing-folder", {}, true),
              "Cannot lock system directory: /usr");
    EXPECT_EQ(check_lockable_path(p, (tmp / "nope/photos").string(), {}, true)
                  .value_or("")
                  .rfind("Cannot resolve path: ", 0),
              0u);
}

}  // namespace
}  // namespace zul::commands
