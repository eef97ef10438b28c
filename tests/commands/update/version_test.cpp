/*
 * Checks how version texts become number triples, how those triples are ordered, and how HTTP
 * statuses are worded in messages. The tests call pure functions, so they need no server or file
 * system.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/update/https_client.hpp"
#include "commands/update/update.hpp"

namespace zul::commands::update {
namespace {

TEST(ParseVersion, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        std::optional<VersionTriple> want;
    };
    // Leading lower-case "v"s are dropped, and each of the three parts may have one plus sign and
    // any leading zeros. A part must fit in 32 bits: 4294967295 is accepted and 4294967296
    // refused. White space is not trimmed, not even a final newline.
    const Case cases[] = {
        {"1.4.11", VersionTriple{1, 4, 11}},
        {"v1.5.0", VersionTriple{1, 5, 0}},
        {"vv1.5.0", VersionTriple{1, 5, 0}},
        {"01.002.0", VersionTriple{1, 2, 0}},
        {"+1.+2.+3", VersionTriple{1, 2, 3}},
        {"4294967295.0.4294967295", VersionTriple{4294967295u, 0, 4294967295u}},
        {"000000000000000000001.0.0", VersionTriple{1, 0, 0}},
        {"V1.5.0", std::nullopt},
        {"1.5", std::nullopt},
        {"1.5.0.1", std::nullopt},
        {"1.5.0.", std::nullopt},
        {".1.5.0", std::nullopt},
        {"1..5", std::nullopt},
        {"1.5.0-beta", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"++1.2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"+.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"v", std::nullopt},
        {"", std::nullopt},
        {"1.2.3\n", std::nullopt},
        {"\xEF\xBC\x91.2.3", std::nullopt},  // a full-width digit is not an ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.want) << "'" << c.text << "'";
    }
}

TEST(ParseVersion, ComparesNumbersNotTexts) {
    const auto current = *parse_version(APP_VERSION);
    EXPECT_LT(current, *parse_version("1.10.0"));
    EXPECT_LT(current, *parse_version("1.4.12"));
    EXPECT_LT(current, *parse_version("2.0.0"));
    EXPECT_FALSE(current < *parse_version("1.4.11"));
    EXPECT_FALSE(current < *parse_version("1.4.9"));
    EXPECT_FALSE(current < *parse_version("0.9.0"));
}

TEST(StatusText, NamesRfc9110PhrasesOnly) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(304), "304 Not Modified");
    // RFC 9110 renamed this status and 422; older tables say "Payload Too Large" and
    // "Unprocessable Entity".
    EXPECT_EQ(status_text(413), "413 Content Too Large");
    EXPECT_EQ(status_text(422), "422 Unprocessable Content");
    EXPECT_EQ(status_text(505), "505 HTTP Version Not Supported");
    // Reserved or defined elsewhere: no phrase of HTTP's own.
    EXPECT_EQ(status_text(306), "306 <unknown status code>");
    EXPECT_EQ(status_text(418), "418 <unknown status code>");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zul::commands::update
