/*
 * Checks the UTF-8 validator from both sides: sequences it must accept, and broken ones with the
 * exact error text. The text tells bytes that can never be right from a sequence the input merely
 * ends too early, and gives the index where the trouble starts.
 */
#include "core/codec/utf8.hpp"

#include <gtest/gtest.h>

namespace zul::core::codec {
namespace {

TEST(Utf8, AcceptsEveryWellFormedSequence) {
    // Several of these sit on a limit: U+007F and U+0080, U+D7FF and U+E000 on either side of the
    // surrogates, U+FFFF as the last three-byte character and U+10FFFF as the last of all.
    for (std::string_view ok :
         {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
          "\xed\x9f\xbf", "\xee\x80\x80", "\xc2\x80", "\x7f"}) {
        EXPECT_TRUE(check_utf8(ok)) << ok;
    }
}

TEST(Utf8, ReportsTheMaximalInvalidPrefix) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The count covers the lead byte and the continuation bytes that still fitted: in "x\xe2\x82("
    // two bytes fit before "(" breaks the sequence, hence 2 bytes from index 1. A second byte
    // outside the lead's own range does not count, so "\xed\xa0\x80" gives 1.
    const std::vector<Case> cases = {
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xbf", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong NUL
        {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xf0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f(", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"ok\xc3", "incomplete utf-8 byte sequence from index 2"},
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"\xe0", "incomplete utf-8 byte sequence from index 0"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xc3\xa9\xf4\x8f", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        auto r = check_utf8(c.bytes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace zul::core::codec
