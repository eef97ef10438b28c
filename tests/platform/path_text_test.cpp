#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace zul::platform {
namespace {

TEST(PathText, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain/ascii", "plain/ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
        {"a\xFFz", "a" + R + "z"},
        {"\xC3", R},      // truncated two-byte sequence
        {"\xE2\x82", R},  // truncated three-byte sequence: one replacement
        {"\xE2\x82z", R + "z"},
        {"\xF0\x9F\x98", R},                  // truncated four-byte sequence
        {"\xC0\xAF", R + R},                  // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\x80\x80", R + R},  // lone continuation bytes
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts):
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_text(Path(c.bytes)), c.text) << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace zul::platform
