/*
 * Tables of names and expected answers for four checks: whether a name can be used at all, has the
 * noindex form, could be a token, or looks encoded. The last builds on the token check.
 */
#include "core/codec/name_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zul::core::codec {
namespace {

struct Case {
    std::string name;
    bool expected;
};

TEST(NameChecks, IsPlausibleName) {
    // The name with a NUL is given its length, 5, or it would be cut to "nul" and accepted.
    // Control bytes below 0x20 are refused, while 0x7F and UTF-8 bytes pass.
    const std::vector<Case> cases = {
        {"", false},           {"a/b", false},        {"tab\there", false}, {std::string("nul\0x", 5), false},
        {"\x1f", false},       {"back\\slash", true}, {"c:colon", true},    {"del\x7f", true},
        {"caf\xc3\xa9", true}, {" ", true},           {".hidden", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plausible_name(c.name), c.expected) << c.name;
}

TEST(NameChecks, IsNoindexName) {
    // A leading dot and something between it and the suffix are both needed: "..noindex" has
    // nothing there. Case matters.
    const std::vector<Case> cases = {
        {".noindex", false},  {"..noindex", false},  {".a.noindex", true},   {".QUJD.noindex", true},
        {"a.noindex", false}, {"xa.noindex", false}, {".a.noindexx", false}, {".a.NOINDEX", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_noindex_name(c.name), c.expected) << c.name;
}

TEST(NameChecks, LooksLikeToken) {
    // At least eight characters of the URL alphabet are required.
    const std::vector<Case> cases = {
        {"abcdefg", false},  {"abcdefgh", true}, {"abc.efgh", false},        {"abcd efgh", false},
        {"abcd~efg", false}, {"Ab-_09zZ", true}, {"abcdefg\xc3\xa9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_token(c.name), c.expected) << c.name;
}

TEST(NameChecks, LooksEncoded) {
    // Two kinds of mark are needed among upper case, digits and hyphen or underscore. "abcdE1-"
    // has all three but only seven characters.
    const std::vector<Case> cases = {
        {"abcdefgh", false},  // no marks at all
        {"abcdefg1", false},  // a digit only
        {"abcdefGH", false},  // upper case only
        {"abcd-efg", false},  // a hyphen only
        {"abcdefG1", true},   // upper case and digit
        {"abcdef-1", true},   // hyphen and digit
        {"abcdef_G", true},   // underscore and upper case
        {"abcdE1-", false},   // too short to be a token
        {"abc.eF12", false},  // not a token
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_encoded(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace zul::core::codec
