// Serving the embedded files: the lookup rules, exact bytes, media types and the page's policy.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/embedded.hpp"

namespace zul::app {
namespace {

// Compresses at quality 5. Size goes in as the buffer's capacity and comes back as the number of
// bytes written, so the resize cuts off the unused zero bytes. A failed compression is recorded as
// a test failure, but the helper still returns.
std::string pack(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// EVP_EncodeBlock returns the text length without the closing zero it also writes. A SHA-256
// digest has 32 bytes and gives 44 characters, well within the 128 byte buffer.
std::string sha256_base64(const std::string& plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// A small table made the way the generator makes it.
class ServingTest : public ::testing::Test {
  protected:
    // The explicit length keeps exactly the eight signature bytes, which a picture check can
    // recognise; the filler after them is no real image data.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01') + "tail";
    const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(200, '\x7f');
    // Declared after png and jpeg because members are initialised in that order and this list
    // copies both. The positions matter too: a later test expects the page at index 0 and the icon
    // at index 4.
    std::vector<std::pair<std::string, std::string>> plain = {
        {"/index.html", "<!doctype html><title>Zulvane</title><div id=app></div>"},
        {"/assets/index-abc.js", "console.log('x')"},
        {"/assets/index-abc.css", "body{margin:0}"},
        {"/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
        {"/icon.png", png},
        {"/background.jpg", jpeg},
        {"/data.bin", "\x01\x02"},
    };
    // Owns the compressed bytes. The entries in files hold bare pointers into these strings, so
    // this vector must not grow or change once they have been taken.
    std::vector<std::string> packed;
    std::vector<EmbeddedFile> files;
    EmbeddedAssets assets;

    void SetUp() override {
        // Everything is packed before any address is taken. With both steps in one loop, a growing
        // vector could move its strings and leave earlier entries pointing at freed memory.
        for (const auto& [path, bytes] : plain)
            packed.push_back(pack(bytes));
        for (std::size_t i = 0; i < plain.size(); ++i)
            files.push_back(EmbeddedFile{plain[i].first,
                                         reinterpret_cast<const unsigned char*>(packed[i].data()),
                                         packed[i].size(), plain[i].second.size()});
        assets = EmbeddedAssets{files, {}};
    }
};

// An exact match wins, and a trailing slash is forgiven. All other requests here get the page with
// a normal answer instead of a failure: matching is case-sensitive, so /ICON.PNG misses, and a
// doubled leading slash is not collapsed.
TEST_F(ServingTest, PathsMapToTheirFilesAndEverythingElseToThePage) {
    struct Case {
        const char* request;
        const char* served;
        const char* media_type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/nowhere", "/index.html", "text/html"},
        {"/settings/pin", "/index.html", "text/html"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.js/", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/icon.png", "/icon.png", "image/png"},
        {"/background.jpg", "/background.jpg", "image/jpeg"},
        {"/data.bin", "/data.bin", "application/octet-stream"},
        {"/ICON.PNG", "/index.html", "text/html"},
        {"//icon.png", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = serve_embedded(assets, c.request, "policy");
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->media_type, c.media_type) << c.request;
        // Finds the original bytes of the expected file, so the comparison covers decompression as
        // well as the choice of file.
        for (const auto& [path, bytes] : plain) {
            if (path == c.served) {
                EXPECT_EQ(served->body, bytes) << c.request;
            }
        }
        // Only the page carries the policy.
        EXPECT_EQ(served->content_security_policy.has_value(), std::string(c.served) == "/index.html")
            << c.request;
    }
}

TEST_F(ServingTest, PicturesAreKnownByTheirContentNotTheirName) {
    // The name says jpg but the bytes begin with the PNG signature, and the bytes win. Content
    // with neither signature falls back to the general binary type, even under a .png name.
    EXPECT_EQ(media_type_for("/icon.jpg", png), "image/png");
    EXPECT_EQ(media_type_for("/x.png", jpeg), "image/jpeg");
    EXPECT_EQ(media_type_for("/x.png", "not a picture"), "application/octet-stream");
}

TEST_F(ServingTest, ACorruptFileOrAMissingPageIsNotServed) {
    // The table was built in SetUp, before this change, so the test relies on assets referring to
    // files and not to a copy. One byte of difference is enough to refuse the file.
    files[4].plain_size += 1;  // the recorded size no longer matches
    EXPECT_FALSE(serve_embedded(assets, "/icon.png", "p"));
    // Skipping the first entry removes the page, so an unknown path has nothing left to fall back
    // to.
    std::vector<EmbeddedFile> without_page(files.begin() + 1, files.end());
    EXPECT_FALSE(serve_embedded(EmbeddedAssets{without_page, {}}, "/nowhere", "p"));
}

TEST(BuiltinAssets, ThePageCarriesThePolicyCompletedByTheScriptsHash) {
    auto context = generate_app_context(builtin_assets(), raw_default_window_icon());
    ASSERT_TRUE(context) << context.error();
    auto page = serve_embedded(context->assets, "/", context->page_csp);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->content_security_policy);
    const std::string& csp = *page->content_security_policy;
    // A find result of 0 means the policy starts with this text; the hashes may only follow it.
    EXPECT_EQ(csp.find("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'"), 0u) << csp;

    // Every script of the table is named by the hash of its plain bytes, and nothing else is.
    std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    int scripts = 0;
    for (const auto& f : context->assets.files) {
        // The policy argument is empty because only the body and the media type are used here.
        auto served = serve_embedded(context->assets, f.path, "");
        ASSERT_TRUE(served) << f.path;
        EXPECT_EQ(served->body.size(), f.plain_size);
        if (served->media_type == "text/javascript") {
            // Hashes are appended in table order, each after one space. The final comparison is
            // exact, so a policy that lists the same hashes in another order fails.
            expected += " 'sha256-" + sha256_base64(served->body) + "'";
            ++scripts;
        }
    }
    // Without this, a table with no scripts would pass with the bare policy and prove nothing
    // about hashes.
    EXPECT_GE(scripts, 1);
    EXPECT_EQ(csp, expected);
}

TEST(AppConfig, ContextHoldsTheBuiltInValues) {
    auto context = context_thread();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->package.version_text, "1.4.11");
    EXPECT_EQ(context->package.version.major, 1u);
    EXPECT_EQ(context->package.version.minor, 4u);
    EXPECT_EQ(context->package.version.patch, 11u);
    EXPECT_EQ(context->package.identifier, "com.zul.app");
    EXPECT_EQ(context->package.product_name, "Zulvane");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.title, "ZUL");
    EXPECT_EQ(context->window.width, 800);
    EXPECT_EQ(context->window.height, 600);
    EXPECT_EQ(context->window.min_width, 640);
    EXPECT_EQ(context->window.min_height, 480);
    EXPECT_TRUE(context->window.transparent);
    // At four bytes a pixel, 4096 bytes make 1024 pixels.
    EXPECT_EQ(context->default_window_icon.size(), 4096u);
    // The icon is a picture on a transparent background, not an empty or opaque square.
    int transparent = 0, opaque = 0;
    // Starts at the fourth byte and steps by four, so it reads just the alpha value of each pixel.
    // Partly transparent pixels count on neither side.
    for (std::size_t i = 3; i < context->default_window_icon.size(); i += 4) {
        transparent += context->default_window_icon[i] == 0;
        opaque += context->default_window_icon[i] == 255;
    }
    EXPECT_GT(transparent, 200);
    EXPECT_GT(opaque, 200);
}

TEST(AppConfig, BadValuesFailTheContextAsAWhole) {
    // The three refusals are a missing part, a part that is no number and an empty part.
    EXPECT_FALSE(parse_semver("1.4"));
    EXPECT_FALSE(parse_semver("1.4.x"));
    EXPECT_FALSE(parse_semver("1..4"));
    EXPECT_TRUE(parse_semver("10.0.3"));
    std::vector<unsigned char> small(100);
    // An icon of the wrong size fails the whole context, and the error must name the icon so the
    // cause can be told.
    auto wrong_icon = generate_app_context(builtin_assets(), small);
    ASSERT_FALSE(wrong_icon);
    EXPECT_NE(wrong_icon.error().find("default window icon"), std::string::npos);
    auto no_files = generate_app_context(EmbeddedAssets{}, raw_default_window_icon());
    EXPECT_FALSE(no_files);
}

TEST(AppConfig, ConfigurationThreadRunsWithTheRequestedStack) {
    // Asks for a stack of 8 MiB. On this route the error is a structure with a kind and a text,
    // not a plain string.
    auto context = build_context_on_thread(8 * 1024 * 1024);
    ASSERT_TRUE(context) << context.error().text;
    EXPECT_EQ(context->window.label, "main");
}

TEST(AppConfig, AThreadThatCannotStartIsToldFromAFailedConfiguration) {
    // A stack below the system's least is refused before the thread starts.
    auto context = build_context_on_thread(1);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, ContextFailure::Kind::ThreadStart);
    // The text is the system's own message for the refused stack size.
    EXPECT_EQ(context.error().text, std::strerror(EINVAL));
}

}  // namespace
}  // namespace zul::app
