/*
 * Checks where LinuxPlatform places the user's folders, given the environment, the password
 * database and the user-dirs.dirs file. The fixture points the home into a temporary folder, and
 * ScopedEnv objects then change single variables for the length of a block. The same platform
 * object is asked again after each change and has to give the new answer, so a value kept from an
 * earlier call would fail. The text form of user-dirs.dirs is also tested alone, through
 * parse_user_dirs, which needs no fixture.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/linux/linux_platform.hpp"
#include "platform/linux/xdg_dirs.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;
namespace fs = std::filesystem;

class KnownFoldersTest : public ::testing::Test {
  protected:
    // The path has to agree with the home that m_home sets up and its default .config folder.
    // Written elsewhere, the text would not be found and the tests would see the defaults.
    void write_user_dirs(std::string_view text) { m_tmp.write_file("home/.config/user-dirs.dirs", text); }

    TempDir m_tmp;
    // Must stay below m_tmp: members are built in the order of declaration, and this one takes its
    // path from m_tmp. They are destroyed in reverse, so the home is given up before the temporary
    // folder goes.
    ScopedHome m_home{m_tmp.path()};
    LinuxPlatform m_platform;
};

TEST_F(KnownFoldersTest, FoldersFollowTheEnvironmentAtEachCall) {
    const fs::path home = m_home.home();
    EXPECT_EQ(m_platform.profile_dir(), home);
    EXPECT_EQ(m_platform.local_app_data_dir(), home / ".local/share");
    EXPECT_EQ(m_platform.user_config_dir(), home / ".config");
    {
        // Relative XDG values are ignored, as the XDG rules say.
        ScopedEnv data("XDG_DATA_HOME", "relative/data");
        ScopedEnv config("XDG_CONFIG_HOME", "");
        EXPECT_EQ(m_platform.local_app_data_dir(), home / ".local" / "share");
        EXPECT_EQ(m_platform.user_config_dir(), home / ".config");
    }
    {
        // An absolute value is returned as it stands. The test does not create these folders, so
        // the answer does not depend on their existence.
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(m_platform.local_app_data_dir(), fs::path("/srv/data"));
        EXPECT_EQ(m_platform.user_config_dir(), fs::path("/srv/config"));
    }
}

// The state, cache and runtime folders: an absolute XDG value, else the usual folder of the home; the
// runtime folder has no stand-in, since one made up would not end with the session.
TEST_F(KnownFoldersTest, StateCacheAndRuntimeFoldersFollowTheEnvironment) {
    const fs::path home = m_home.home();
    struct Case {
        const char* variable;
        std::function<std::optional<fs::path>(LinuxPlatform&)> folder;
        // The answer expected when the variable is not set, and also when it holds a relative
        // path, which counts as not set. std::nullopt means that no folder is reported.
        std::optional<fs::path> unset;
    };
    const Case cases[] = {
        {"XDG_STATE_HOME", [](LinuxPlatform& p) { return p.user_state_dir(); }, home / ".local/state"},
        {"XDG_CACHE_HOME", [](LinuxPlatform& p) { return p.user_cache_dir(); }, home / ".cache"},
        {"XDG_RUNTIME_DIR", [](LinuxPlatform& p) { return p.user_runtime_dir(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedEnv unset(c.variable, std::nullopt);
            EXPECT_EQ(c.folder(m_platform), c.unset);
        }
        {
            ScopedEnv relative(c.variable, "relative/folder");
            EXPECT_EQ(c.folder(m_platform), c.unset);
        }
        ScopedEnv absolute(c.variable, "/srv/somewhere");
        EXPECT_EQ(c.folder(m_platform), fs::path("/srv/somewhere"));
    }
}

TEST_F(KnownFoldersTest, ProfileFallsBackToThePasswordDatabase) {
    ScopedEnv no_home("HOME", std::nullopt);
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(m_platform.profile_dir(), fs::path(pw->pw_dir));
    // With this variable gone as well, the data folder must be built on the home from the password
    // database: a home of /root gives /root/.local/share.
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(m_platform.local_app_data_dir(), fs::path(pw->pw_dir) / ".local/share");
}

TEST_F(KnownFoldersTest, DownloadsPrefersTheConfiguredFolderThenDownloadsThenTheProfile) {
    const fs::path home = m_home.home();
    EXPECT_EQ(m_platform.downloads_dir(), home);  // nothing configured, no Downloads folder

    fs::create_directories(home / "Downloads");
    EXPECT_EQ(m_platform.downloads_dir(), home / "Downloads");

    write_user_dirs("# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(m_platform.downloads_dir(), home / "Downloads");  // configured but missing
    // Once the configured folder exists it wins over Downloads, although that one is still there.
    // The accented name shows that bytes beyond ASCII pass through unchanged.
    fs::create_directories(home / "Téléchargements");
    EXPECT_EQ(m_platform.downloads_dir(), home / "Téléchargements");
}

TEST_F(KnownFoldersTest, SpecialFoldersComeFromUserDirsWithDefaults) {
    const fs::path home = m_home.home();
    // The order is part of the result, as vectors are compared element by element. The test
    // creates none of these folders, so unlike downloads_dir this call names folders without
    // asking whether they exist.
    std::vector<fs::path> defaults{home / "Desktop",  home / "Documents", home / "Downloads",
                                   home / "Pictures", home / "Music",     home / "Videos"};
    EXPECT_EQ(m_platform.user_special_dirs(), defaults);

    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_MUSIC_DIR=\"/data/music\"\n");
    // A configured entry replaces its own place only; the other four keep their defaults.
    std::vector<fs::path> configured{home / "Bureau",   home / "Documents",      home / "Downloads",
                                     home / "Pictures", fs::path("/data/music"), home / "Videos"};
    EXPECT_EQ(m_platform.user_special_dirs(), configured);
}

TEST(ParseUserDirs, AcceptsOnlyHomeRelativeAndAbsoluteQuotedValues) {
    const fs::path home = "/home/ann";
    auto dirs = parse_user_dirs(
        "# comment\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "  XDG_DOCUMENTS_DIR=\"/mnt/docs/\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Downloads\\\"\"\n"
        "XDG_PICTURES_DIR=\"$HOME\"\n"
        "XDG_MUSIC_DIR=relative\n"
        "XDG_VIDEOS_DIR=\"videos\"\n"
        "XDG_TEMPLATES_DIR=\"$HOMEWORK/x\"\n"
        "XDG_PUBLICSHARE_DIR=\"$HOME/unterminated\n"
        "garbage line\n",
        home);
    // Four of the lines survive. Leading blanks are skipped, the slash at the end of /mnt/docs/ is
    // dropped, and \" becomes a plain quote. Left out are values without quotes, quoted relative
    // ones, a quote that is never closed, and $HOMEWORK, since $HOME counts only when a slash or
    // the end follows.
    std::map<std::string, fs::path> want{
        {"XDG_DESKTOP_DIR", "/home/ann/Desktop"},
        {"XDG_DOCUMENTS_DIR", "/mnt/docs"},
        {"XDG_DOWNLOAD_DIR", "/home/ann/My \"Downloads\""},
        {"XDG_PICTURES_DIR", "/home/ann"},
    };
    EXPECT_EQ(dirs, want);
}

}  // namespace
}  // namespace zul::platform
