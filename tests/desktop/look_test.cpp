// The page as the real window shows it: the background picture under its gradient, the styles, and the
// script policy that lets exactly the shipped script run.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>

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
