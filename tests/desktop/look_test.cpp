// The page as the real window shows it: the background picture under its gradient, the styles, every text
// readable in this engine on every screen, and the script policy that lets exactly the shipped script run.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>
#include <set>

#include "desktop_session.hpp"

namespace zul::testing {
namespace {

// How far two screenshots differ: ImageMagick's normalized root-mean-square error (0 = the same).
double picture_difference(const fs::path& a, const fs::path& b) {
    TempDir t;
    auto out = t / "difference";
    Child c = spawn({"/usr/bin/compare", "-metric", "RMSE", a.string(), b.string(), "null:"},
                    {{"PATH", "/usr/bin:/bin"}}, out.string());
    int status = 0;
    c.wait_exit(20s, &status);
    // The metric reads "<absolute> (<normalized>)".
    std::smatch m;
    const auto text = DesktopSession::read_text(out);
    if (!std::regex_search(text, m, std::regex(R"(\(([0-9.e+-]+)\))")))
        return -1;
    return std::stod(m[1].str());
}

std::string base64_decode(const std::string& text) {
    std::string plain(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("bad base64");
    // EVP_DecodeBlock counts the padding as data bytes.
    size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=')
        ++pad;
    plain.resize(static_cast<size_t>(n) - pad);
    return plain;
}

std::string sha256_base64(const std::string& plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    return out;
}

struct Appearance {
    bool dark;
    const char* name;
    const char* background;  // --system-background
    const char* colour;      // the same, as the body's background colour
};

void PrintTo(const Appearance& look, std::ostream* os) {
    *os << look.name;
}

class DesktopLook : public ::testing::TestWithParam<Appearance> {};

TEST_P(DesktopLook, ThePageShowsTheBackgroundPictureUnderItsGradientAndTakesTheTokens) {
    const auto& look = GetParam();
    DesktopSession session(look.dark);
    session.start();
    ASSERT_TRUE(session.settled_screenshot(std::string("window-look-") + look.name))
        << "the window kept changing";

    auto facts = session.eval(R"js(
      const body = getComputedStyle(document.body);
      const url = /url\("([^"]+)"\)/.exec(body.backgroundImage)?.[1] ?? null;
      const picture = new Image();
      picture.src = url;
      let decoded = true;
      try { await picture.decode(); } catch { decoded = false; }
      const root = getComputedStyle(document.documentElement);
      return {
        screen: document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null,
        layers: body.backgroundImage, url, decoded, width: picture.naturalWidth, height: picture.naturalHeight,
        attachment: body.backgroundAttachment, size: body.backgroundSize, position: body.backgroundPosition,
        colour: body.backgroundColor, token: root.getPropertyValue('--system-background').trim(),
        font: root.fontSize, dark: matchMedia('(prefers-color-scheme: dark)').matches,
      };
    )js");
    EXPECT_EQ(facts["screen"], "onboarding") << facts;
    EXPECT_EQ(facts["dark"], look.dark);
    // Gradient on top, the photograph under it, the background colour last (a layer without a picture).
    EXPECT_EQ(facts["layers"],
              "linear-gradient(rgba(0, 0, 0, 0.65), rgba(0, 0, 0, 0.35)), "
              "url(\"zul://localhost/background.jpg\"), none")
        << facts;
    EXPECT_EQ(facts["colour"], look.colour);
    EXPECT_TRUE(facts["decoded"].get<bool>()) << facts;
    EXPECT_EQ(facts["width"], 2816);
    EXPECT_EQ(facts["height"], 1536);
    EXPECT_EQ(facts["attachment"], "fixed, fixed, scroll");
    EXPECT_EQ(facts["size"], "auto, cover, auto");
    EXPECT_EQ(facts["position"], "0% 0%, 50% 50%, 0% 0%");
    EXPECT_EQ(facts["token"], look.background);
    EXPECT_EQ(facts["font"], "13px");

    // What a person sees: the picture shows through the screen.  The same window with the photograph
    // taken out of the body's layers looks visibly different.
    const auto with_picture = artifact_dir() / (std::string("window-look-") + look.name + ".png");
    EXPECT_GT(DesktopSession::picture_spread(with_picture), 0.01) << "blank screenshot";
    session.eval(
        "document.body.style.backgroundImage = 'linear-gradient(to bottom, #000000a6, #00000059)'; return "
        "true");
    const auto without = std::string("window-look-") + look.name + "-without-picture";
    ASSERT_TRUE(session.settled_screenshot(without));
    const double difference = picture_difference(with_picture, artifact_dir() / (without + ".png"));
    // In light the surfaces in front of the picture are nearly opaque, so that their text reads against
    // it: the picture shows at the edges of the cards, less than it does in dark.
    const double least = look.dark ? 0.01 : 0.004;
    EXPECT_GT(difference, least) << "the background picture does not show: difference " << difference;
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, DesktopLook,
                         ::testing::Values(Appearance{false, "light", "#fff", "rgb(255, 255, 255)"},
                                           Appearance{true, "dark", "#1c1c1e", "rgb(28, 28, 30)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Every text readable in the real window's engine

// The page's own measure of contrast (the browser tests run the same file in Chromium): every text shown,
// each with its worst ratio and the ratio it needs.  `options`: {"marks": [selectors]} measures shapes
// without text too, {"disabled": true} the texts of disabled controls.
json measure(const DesktopSession& session, const json& options) {
    static const std::string source = DesktopSession::read_text(
        fs::path(__FILE__).parent_path() / "../../frontend/tests/browser/contrast_in_page.js");
    if (source.empty())
        throw std::runtime_error("the page's contrast measure is missing");
    return session.eval("return await (" + source + ")(" + options.dump() + ");");
}

bool wait_for_page(const DesktopSession& session, const std::string& condition) {
    return wait_until([&] { return session.eval("return Boolean(" + condition + ")") == true; }, 30s);
}

// Clicks, once it is there, the first element that `selector` finds and whose text contains `text`, from
// the page (the pointer stays away, so no hover colour is measured).
void click(const DesktopSession& session, const std::string& selector, const std::string& text = "") {
    const auto clicked = wait_until(
        [&] {
            return session.eval("const e = [...document.querySelectorAll(" + json(selector).dump() +
                                ")].find((e) => e.textContent.includes(" + json(text).dump() +
                                ")); if (!e) return false; e.click(); return true;") == true;
        },
        30s);
    if (!clicked)
        throw std::runtime_error("nothing to click: " + selector + " " + text);
}

class DesktopContrast : public ::testing::TestWithParam<Appearance> {
  protected:
    DesktopContrast() : session(GetParam().dark) {
        // No relock pass in the background: the states arranged stay as they are while they are looked at.
        session.extra_env["ZUL_TEST_RELOCK_INTERVAL_MS"] = "600000";
    }
    ~DesktopContrast() override {
        std::ofstream(artifact_dir() / (std::string("contrast-") + test_name() + ".json"))
            << measured.dump(1);
    }
    std::string test_name() const {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

    void start() {
        session.start();
        window = session.visible_window();
        session.tool({"xdotool", "windowfocus", "--sync", window});
        away();
    }
    // The pointer rests in the window's corner, on no control.
    void away() const { session.tool({"xdotool", "mousemove", "--window", window, "--sync", "1", "599"}); }

    // Keeps the settled screen as look-<screen>-<appearance>.png and measures it.
    json look(const std::string& screen, const json& options = json::object()) {
        const auto name = "look-" + screen + "-" + GetParam().name;
        EXPECT_TRUE(session.settled_screenshot(name)) << name << " kept changing";
        auto texts = measure(session, options);
        EXPECT_FALSE(texts.empty()) << name << ": no text measured";
        for (auto& t : texts) {
            t["screen"] = name;
            measured.push_back(t);
        }
        return texts;
    }

    // Every text (and mark) measured so far that reads below its ratio, and each of `expected` measured
    // at least once (a screen that did not show a text it should cannot pass by its absence).
    void expect_all_read(const std::vector<std::string>& expected) const {
        json short_of = json::array();
        std::set<std::string> seen;
        for (const auto& t : measured) {
            seen.insert(t["text"].get<std::string>());
            if (t["ratio"].get<double>() < t["need"].get<double>())
                short_of.push_back(t);
        }
        for (const auto& text : expected)
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                    [&](const std::string& s) { return s.find(text) != std::string::npos; }))
                << "never measured: " << text;
        EXPECT_TRUE(short_of.empty()) << "below 4.5 : 1 (3 : 1 from 18 px):\n" << short_of.dump(1);
    }

    DesktopSession session;
    std::string window;
    json measured = json::array();
};

constexpr const char* PIN = "2580";
// The dot of the step shown.
const json CURRENT_DOT = {{"marks", {".onboarding-dot.current"}}};

// The first run: the welcome, the PIN step with its Back, the step dots on every step.
TEST_P(DesktopContrast, TheFirstRunReads) {
    start();
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-screen=\"onboarding\"]')"));
    look("onboarding-welcome", {CURRENT_DOT});
    click(session, "button", "Get Started");
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.id === 'onboarding-pin'"));
    look("onboarding-pin", {CURRENT_DOT});
    session.tool({"xdotool", "type", "--delay", "40", PIN});
    session.tool({"xdotool", "key", "Tab"});
    session.tool({"xdotool", "type", "--delay", "40", PIN});
    session.tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-step=\"4\"]')"));
    look("onboarding-quick-start", {CURRENT_DOT});
    // Back to the PIN, which says it is set.
    click(session, "button", "Back");
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-step=\"2\"]')"));
    look("onboarding-pin-set", {CURRENT_DOT});
    expect_all_read({"Get Started", "Back", "(mark .onboarding-dot.current)"});
}

// Folders in every state a user meets, the status bar and the settings: a folder whose hidden copy was
// deleted by hand, one on a drive no longer mounted, one with a file that failed, one unlocked, one
// locked (which holds the concealment level).
TEST_P(DesktopContrast, EveryFolderStateTheStatusBarAndTheSettingsRead) {
    const auto home = session.tmp() / "home";
    for (const char* name : {"Gone", "Away", "Taxes", "Open", "Kept"}) {
        session.tmp().write_file(fs::path("home") / name / "a.txt", "alpha");
        session.tmp().write_file(fs::path("home") / name / "sub/b.txt", "beta");
    }
    start();
    ASSERT_EQ(session.invoke("setup_pin", {{"pin", PIN}}), json({{"ok", nullptr}}));
    std::map<std::string, std::int64_t> ids;
    for (const char* name : {"Gone", "Away", "Taxes", "Open", "Kept"}) {
        const auto added = session.invoke("add_folder", {{"path", (home / name).string()}});
        ASSERT_TRUE(added["ok"].is_number()) << added;
        ids[name] = added["ok"].get<std::int64_t>();
        const auto locked = session.invoke("lock_folder", {{"folderId", ids[name]}});
        ASSERT_FALSE(locked.contains("err")) << locked;
        if (std::string(name) == "Gone") {
            // The only hidden copy so far is Gone's: deleted by hand.
            for (const auto& e : fs::directory_iterator(home))
                if (e.path().extension() == ".noindex")
                    fs::remove_all(e.path());
            session.invoke("retry_folder_failures", {{"folderId", ids[name]}});
        }
    }
    const auto unlocked =
        session.invoke("unlock_folder", {{"folderId", ids["Open"]}, {"durationMinutes", 240}});
    ASSERT_FALSE(unlocked.contains("err")) << unlocked;
    const auto db = (session.data_home() / "ZUL" / "manifest.db").string();
    const auto seen = json{
        {"path", (home / "Away").string()},
        {"mount_point", "/media/zul-unplugged"},
        {"fs_identity",
         "uuid:0"}}.dump();
    const auto taxes = std::to_string(ids["Taxes"]);
    const auto written = session.tool(
        {"sqlite3", db,
         "INSERT OR REPLACE INTO settings (key, value) VALUES ('folder_volume:" +
             std::to_string(ids["Away"]) + "', '" + seen +
             "'); UPDATE folders SET status = 'partial_failure', failure_count = 1 WHERE id = " + taxes +
             "; INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at) "
             "VALUES (" +
             taxes + ", '" + (home / "Taxes/a.txt").string() +
             "', 'LOCK', 'rename_dirs', 'Device or resource busy (os error 16)', "
             "'2026-12-16T10:00:00Z');"});
    ASSERT_EQ(written, "");

    session.eval("location.reload(); return true;");
    ASSERT_TRUE(wait_for_page(session, "document.activeElement?.placeholder === 'PIN'"));
    session.tool({"xdotool", "type", "--delay", "40", PIN});
    session.tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_for_page(session, "document.querySelectorAll('.dash-row').length === 5"));
    ASSERT_TRUE(
        wait_for_page(session, "document.querySelector('.status-bar')?.textContent.includes('1 unlocked')"));

    const std::vector<std::pair<std::string, std::string>> cards{{"Gone", "not-found"},
                                                                 {"Away", "offline"},
                                                                 {"Taxes", "failed"},
                                                                 {"Open", "unlocked"},
                                                                 {"Kept", "locked"}};
    for (const auto& [name, screen] : cards) {
        click(session, ".dash-row", name);
        ASSERT_TRUE(wait_for_page(
            session, "document.querySelector('[data-testid=\"folder-card\"]')?.dataset.folderId === '" +
                         std::to_string(ids[name]) + "'"));
        if (name == "Taxes") {
            click(session, "button", "Details");
            ASSERT_TRUE(wait_for_page(session, "document.querySelector('.dash-failure')"));
        }
        look("dashboard-" + screen);
    }

    click(session, "button[aria-label=\"Open Settings\"]");
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-screen=\"settings\"]')"));
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('[data-estimate]')"));
    // The levels are held while a folder is locked; the one in force still reads.
    look("settings-level-held", {{"disabled", true}});
    // "Done" under the pointer still reads.
    const auto rect = session.eval(
        "const r = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Done')"
        ".getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / "
        "2)];");
    session.tool({"xdotool", "mousemove", "--window", window, "--sync", std::to_string(rect[0].get<int>()),
                  std::to_string(rect[1].get<int>())});
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('button:hover')?.textContent === 'Done'"));
    for (auto t : look("settings-done-hovered")) {
        if (t["text"] == "Done") {
            t["text"] = "Done (hovered)";
            measured.push_back(t);
        }
    }
    away();

    expect_all_read({"Volume offline", "ZUL can't find this folder", "This folder's volume isn't currently",
                     "1 file failed", "1 unlocked", "next relock in",
                     "Unlock all folders to change concealment level.", "Recommended", "Done (hovered)",
                     "Device or resource busy"});
}

// The screen shown when the program cannot open its database: its monospace path and its error line.
TEST_P(DesktopContrast, TheDatabaseErrorReads) {
    session.tmp().write_file("data/ZUL/manifest.db", "these bytes are no database, however long they go on");
    start();
    ASSERT_TRUE(wait_for_page(session, "document.querySelector('.database-error-detail')?.textContent"));
    look("database-error");
    expect_all_read({"ZUL couldn't open its database", "/manifest.db", ".zul-recovery"});
    const auto error_line =
        session.eval("return document.querySelector('.database-error-detail').textContent");
    EXPECT_TRUE(std::any_of(measured.begin(), measured.end(),
                            [&](const json& t) { return t["where"] == "database-error-detail"; }))
        << "the error line " << error_line << " was not measured";
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, DesktopContrast,
                         ::testing::Values(Appearance{false, "light", "#fff", "rgb(255, 255, 255)"},
                                           Appearance{true, "dark", "#1c1c1e", "rgb(28, 28, 30)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopPolicy, TheScriptHashInThePolicyIsThatOfTheShippedScript) {
    DesktopSession session;
    session.start();
    auto page = session.eval(R"(
      const scripts = [...document.scripts].map((s) => ({src: s.src, type: s.type, crossOrigin: s.crossOrigin}));
      const header = (await fetch('/index.html')).headers.get('content-security-policy');
      // The policy the page itself enforces, as it reports the refusal of an inline script.
      const enforced = await new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), {once: true});
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.append(s);
      });
      const bytes = new Uint8Array(await (await fetch(document.scripts[0].src)).arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return {scripts, header, enforced, ran: window.__inlineRan === true, body: btoa(binary), length: bytes.length};
    )");
    ASSERT_EQ(page["scripts"].size(), 1u) << page["scripts"];
    const auto& script = page["scripts"][0];
    EXPECT_TRUE(std::regex_match(script["src"].get<std::string>(),
                                 std::regex(R"(zul://localhost/assets/index-[A-Za-z0-9_-]+\.js)")))
        << script;
    EXPECT_EQ(script["type"], "module");
    EXPECT_EQ(script["crossOrigin"], "anonymous");
    EXPECT_FALSE(page["ran"].get<bool>());

    const auto body = base64_decode(page["body"].get<std::string>());
    ASSERT_EQ(body.size(), page["length"].get<size_t>());
    ASSERT_GT(body.size(), 1000u);
    const auto expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-" +
                          sha256_base64(body) + "'";
    EXPECT_EQ(page["header"], expected);
    EXPECT_EQ(page["enforced"], expected);
}

}  // namespace
}  // namespace zul::testing
