// The real folder picker, driven by the keyboard: the folder it returns leaves no entry among the
// desktop's recently used files, while what the user had there stays as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop_session.hpp"

namespace zul::testing {
namespace {

std::string now_utc() {
    char buf[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

std::string bookmark(const fs::path& path, const std::string& when) {
    std::string uri = "file://";
    for (char c : path.string())
        uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return "<bookmark href=\"" + uri + "\" added=\"" + when + "\" modified=\"" + when + "\" visited=\"" +
           when +
           "\"><info><metadata owner=\"http://freedesktop.org\"><mime:mime-type type=\"inode/directory\"/>"
           "<bookmark:applications><bookmark:application name=\"Files\" exec=\"&apos;nautilus %u&apos;\" "
           "modified=\"" +
           when + "\" count=\"1\"/></bookmark:applications></metadata></info></bookmark>";
}

class PickerRecentFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        home = session.tmp() / "home";
        fs::create_directories(home / "Secret Project");
        fs::create_directories(home / "Holiday Photos");
        const std::string when = now_utc();
        fixture =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xbel version=\"1.0\" "
            "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
            "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">" +
            bookmark(home / "Holiday Photos", when) + "</xbel>\n";
        session.tmp().write_file("data/recently-used.xbel", fixture);
        // The chooser opens on a folder (the working folder) rather than on its list of recent files,
        // where a typed path is not taken as the pick.
        session.tmp().write_file("config/glib-2.0/settings/keyfile",
                                 "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
        session.extra_env["GSETTINGS_BACKEND"] = "keyfile";
        session.start();
        window = session.visible_window();
    }

    std::string xbel() const {
        return DesktopSession::read_text(session.tmp() / "data" / "recently-used.xbel");
    }

    // Opens the picker from the page and picks `folder` with the keyboard; returns what the page's call
    // answered.
    json pick(const fs::path& folder, const std::string& screenshot) {
        session.eval(
            "window.__picked = undefined;"
            "window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd: 'dialog:open', args: "
            "{directory: true, multiple: false}})).then((t) => { window.__picked = t; });"
            "return true;");
        std::string dialog;
        EXPECT_TRUE(wait_until(
            [&] {
                auto out = session.tool({"xdotool", "search", "--onlyvisible", "--name", "^Select Folder$"});
                dialog = out.substr(0, out.find('\n'));
                return !dialog.empty();
            },
            20s));
        session.tool({"xdotool", "windowfocus", "--sync", dialog});
        // The folder's path in the location field and Enter pick it.
        session.tool({"xdotool", "key", "ctrl+l"});
        session.tool({"xdotool", "type", "--delay", "20", folder.string()});
        session.tool({"import", "-window", "root", (artifact_dir() / (screenshot + ".png")).string()});
        session.tool({"xdotool", "key", "Return"});
        json answer;
        EXPECT_TRUE(wait_until(
            [&] {
                answer = session.eval("return window.__picked ?? null;");
                return !answer.is_null();
            },
            20s));
        return answer.is_string() ? json::parse(answer.get<std::string>()) : answer;
    }

    DesktopSession session;
    fs::path home;
    std::string fixture;
    std::string window;
};

TEST_F(PickerRecentFiles, APickedFolderIsNotListedAndTheUsersOwnEntriesStay) {
    EXPECT_EQ(pick(home / "Secret Project", "picker-secret-project"),
              json({{"ok", (home / "Secret Project").string()}}));
    // The toolkit saves the list a moment after the pick; it is then written out again, in its own format.
    ASSERT_TRUE(wait_until([&] { return xbel() != fixture; }, 15s)) << "the list was never saved";
    const std::string after = xbel();
    EXPECT_EQ(after.find("Secret"), std::string::npos) << after;
    EXPECT_NE(after.find("Holiday%20Photos"), std::string::npos) << after;

    // A folder that was already listed, by the user's file manager, stays listed.
    const std::string before = after;
    EXPECT_EQ(pick(home / "Holiday Photos", "picker-listed-folder"),
              json({{"ok", (home / "Holiday Photos").string()}}));
    ASSERT_TRUE(wait_until([&] { return xbel() != before; }, 15s));
    EXPECT_NE(xbel().find("Holiday%20Photos"), std::string::npos) << xbel();
    EXPECT_EQ(xbel().find("Secret"), std::string::npos) << xbel();
}

}  // namespace
}  // namespace zul::testing
