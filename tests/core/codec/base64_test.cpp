/*
 * Checks the URL and standard Base64 codecs by round trips over random bytes, by fixed examples
 * and by the exact error texts for malformed input. The error cases also pin which fault is
 * reported when a text has several.
 */
#include "core/codec/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zul::core::codec {
namespace {

// Takes the generator by reference so that each call continues its sequence; the fixed seed in the
// test makes a failure repeatable.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

TEST(Base64, BothFlavoursRoundTripAndUseTheirAlphabet) {
    std::mt19937 rng(7);
    // The lengths cover every remainder modulo 3, and so every amount of padding, as well as empty
    // input.
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string bytes = random_bytes(rng, n);
        const std::string url = base64_url_encode(bytes);
        const std::string standard = base64_standard_encode(bytes);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(standard.find_first_of("-_"), std::string::npos);
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(base64_url_decode(url).value(), bytes);
        EXPECT_EQ(base64_standard_decode(standard).value(), bytes);
    }
    // These bytes split into the 6-bit values 62, 63, 62, 63, the two places where the alphabets
    // differ.
    EXPECT_EQ(base64_url_encode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(base64_standard_encode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(base64_standard_encode("A"), "QQ==");
    EXPECT_EQ(base64_standard_encode("AB"), "QUI=");
    EXPECT_EQ(base64_standard_encode("foobar"), "Zm9vYmFy");
}

TEST(Base64, StandardDecodingWantsCanonicalPadding) {
    // "QR==" fails because 'R' is 17, binary 010001, and its low four bits lie beyond the single
    // decoded byte, so they must be zero. 'Q' is 16 and passes.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ===", "Invalid symbol 61, offset 2."},  // padding inside a group that is not the last
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"-_-_", "Invalid symbol 45, offset 0."},
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
    };
    for (const auto& [text, error] : refused) {
        auto r = base64_standard_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), error) << text;
    }
    EXPECT_EQ(base64_standard_decode("").value(), "");
}

TEST(Base64, LoneBadLastByteIsReportedFirst) {
    // With one symbol too many, a bad last byte is named even when an earlier byte is also bad.
    EXPECT_EQ(base64_url_decode("abc.efgh~").error().to_string(), "Invalid symbol 126, offset 8.");
    // The last byte is valid here, so the '.' is reported, ahead of the wrong length (9 leaves 1
    // modulo 4).
    EXPECT_EQ(base64_url_decode("abc.efghi").error().to_string(), "Invalid symbol 46, offset 3.");
}

}  // namespace
}  // namespace zul::core::codec
