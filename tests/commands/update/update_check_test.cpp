/*
 * Drives check_for_update against a local TLS server that plays back scripted responses, and
 * compares the parsed result or the exact error text. Nearly every test takes a scope, scripts the
 * response at that scope's latest-linux.json and runs the check through the two check() helpers.
 * The server outlives a single test, so the scope in the path keeps routes and request counts
 * apart. A route has to be in place before the check runs, and any request counts are read after
 * it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "commands/update/update.hpp"
#include "update_test_support.hpp"

namespace zul::commands::update {
namespace {

using testing::ScriptedResponse;
using testing::update_server;

ScriptedResponse ok_json(const std::string& body) {
    return ScriptedResponse::make(200, "OK", body);
}

// Serves `response` as the manifest of `scope` and runs the check against it.
UpdateResult check(const std::string& scope, ScriptedResponse response, UpdateOptions options) {
    // The path must match the scope the options were built for; otherwise the check asks for a
    // target that has no script.
    update_server().server.route("/" + scope + "/latest-linux.json", std::move(response));
    return check_for_update(options);
}
// Uses the shared server's default options; tests that change the timeout or the CA bundle call
// the three-argument form.
UpdateResult check(const std::string& scope, ScriptedResponse response) {
    return check(scope, std::move(response), update_server().options(scope));
}

TEST(UpdateCheck, AnswersTheManifestAsReceived) {
    const auto scope = testing::test_scope();
    // The download URL has to lie under the scope's own prefix, or the check refuses the manifest.
    const auto url = update_server().prefix(scope) + "zulvane_1.5.0_amd64.deb";
    const auto result = check(
        scope, ok_json(R"({"version":"1.5.0","url":")" + url + R"(","sha256":"abc123","notes":[1,2]})"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->current_version, "1.4.11");
    EXPECT_EQ(result->latest_version, "1.5.0");
    EXPECT_EQ(result->download_url, url);
    EXPECT_EQ(result->sha256, "abc123");
    EXPECT_TRUE(result->update_available);
    EXPECT_FALSE(result->auto_install_available);

    // Goes through the type's JSON conversion. Comparing whole objects makes an extra, missing or
    // renamed key fail the test, while key order does not matter.
    const nlohmann::json j = *result;
    EXPECT_EQ(j, nlohmann::json::parse(
                     R"({"current_version":"1.4.11","latest_version":"1.5.0","download_url":")" + url +
                     R"(","sha256":"abc123","update_available":true,)"
                     R"("auto_install_available":false})"));

    // One plain GET, carrying no headers of the program's own.
    const auto requests = update_server().server.requests();
    // Other tests' requests sit in the same log, so the one for this scope is picked out by its
    // target.
    const auto it = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r.target == "/" + scope + "/latest-linux.json";
    });
    ASSERT_NE(it, requests.end());
    EXPECT_EQ(it->method, "GET");
    // An allow list: a header such as User-Agent would fail here, and the message names it.
    for (const auto& [name, value] : it->headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
    }
}

TEST(UpdateCheck, ComparesVersionsNumerically) {
    struct Case {
        std::string version;
        bool newer;
    };
    // The current version is 1.4.11. Compared as text, 1.4.9 would look newer (9 after 1) and
    // 1.10.0 older (1 before 4); as numbers 9 < 11 and 10 > 4 give the opposite. The last row
    // shows that a doubled "v" is still accepted and compares equal.
    const Case cases[] = {{"1.4.11", false}, {"1.4.9", false}, {"0.9.0", false}, {"1.10.0", true},
                          {"1.4.12", true},  {"2.0.0", true},  {"v1.5.0", true}, {"vv1.4.11", false}};
    int n = 0;
    for (const auto& c : cases) {
        const auto scope = testing::test_scope(std::to_string(n++));
        const auto result = check(scope, ok_json(R"({"version":")" + c.version + R"("})"));
        ASSERT_TRUE(result) << c.version << ": " << result.error();
        EXPECT_EQ(result->update_available, c.newer) << c.version;
        EXPECT_EQ(result->latest_version, c.version);  // a leading "v" kept
        // A manifest without url and sha256 is no error: both come back as empty strings.
        EXPECT_EQ(result->download_url, "");
        EXPECT_EQ(result->sha256, "");
    }
}

TEST(UpdateCheck, ReadsOnlyTextMembers) {
    const auto scope = testing::test_scope();
    // A number or null in an optional member reads as if it were absent. The version is stricter:
    // the refusal cases below include a numeric one.
    const auto result = check(scope, ok_json(R"({"version":"v1.5.0","url":5,"sha256":null})"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->latest_version, "v1.5.0");
    EXPECT_EQ(result->download_url, "");
    EXPECT_EQ(result->sha256, "");
    EXPECT_TRUE(result->update_available);
}

// Each case is built against its scope's prefix and answers exactly one text; the cases that hold two
// faults at once show which check comes first.
TEST(UpdateCheck, RefusesWithTheFirstFailingCheck) {
    struct Case {
        // A function, not a ready response, because some bodies embed the prefix of a scope that
        // is only chosen in the loop.
        std::function<ScriptedResponse(const std::string& prefix)> response;
        std::string want;
    };
    // Wraps a fixed body for the cases that ignore the prefix; the body is captured by value so it
    // outlives this call.
    const auto json = [](std::string body) { return [body](const std::string&) { return ok_json(body); }; };
    // The rows pin the order: HTTP status, version present, download URL, version parseable. Thus
    // version "1.5" with a foreign URL reports the URL, and "1.5" alone reports the version.
    // Status texts come from the code, not the server's reason phrase: "Gone Fishing" still reads
    // "Not Found".
    const Case cases[] = {
        {[](const std::string& p) {
             // The body is a manifest with a URL under the prefix, so the status alone causes the
             // refusal.
             return ScriptedResponse::make(404, "Not Found",
                                           R"({"version":"2.0.0","url":")" + p + R"(a.deb"})");
         },
         "Update server returned 404 Not Found"},
        {[](const std::string&) { return ScriptedResponse::make(404, "Gone Fishing", "not json"); },
         "Update server returned 404 Not Found"},
        {[](const std::string&) { return ScriptedResponse::make(500, "Internal Server Error", "oops"); },
         "Update server returned 500 Internal Server Error"},
        {[](const std::string&) { return ScriptedResponse::make(304, "Not Modified", "", {}, false); },
         "Update server returned 304 Not Modified"},
        {[](const std::string&) { return ScriptedResponse::make(599, "Whatever", "{}"); },
         "Update server returned 599 <unknown status code>"},
        {json("[]"), "Update manifest missing version field"},
        {json("{}"), "Update manifest missing version field"},
        {json(R"({"version":150})"), "Update manifest missing version field"},
        {json(R"({"version":""})"), "Update manifest missing version field"},
        {json(R"({"url":"https://elsewhere.invalid/a.deb"})"), "Update manifest missing version field"},
        {json(R"({"version":"1.0.0","url":"https://elsewhere.invalid/a.deb"})"),
         "Update manifest has an invalid download URL"},
        {json(R"({"version":"1.5","url":"https://elsewhere.invalid/a.deb"})"),
         "Update manifest has an invalid download URL"},
        {[](const std::string& p) {
             // Drops the five letters of "https" and puts "HTTPS" in their place, showing that the
             // prefix match is case-sensitive.
             return ok_json(R"({"version":"2.0.0","url":"HTTPS)" + p.substr(5) + R"(a.deb"})");
         },
         "Update manifest has an invalid download URL"},
        {json(R"({"version":"1.5"})"), "Update manifest has an unparseable version"},
        {json(R"({"version":"1.5.0-beta"})"), "Update manifest has an unparseable version"},
        {json(R"({"version":"V1.5.0"})"), "Update manifest has an unparseable version"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto scope = testing::test_scope(std::to_string(n++));
        const auto result = check(scope, c.response(update_server().prefix(scope)));
        // n was already advanced when the scope was made, so n - 1 is the index of the current
        // row.
        ASSERT_FALSE(result) << "case " << n - 1;
        EXPECT_EQ(result.error(), c.want) << "case " << n - 1;
    }
}

TEST(UpdateCheck, ReportsBodiesThatAreNotJson) {
    // A body cut off mid-object, an empty one and plain text.
    const ScriptedResponse cases[] = {ok_json("{\"version\": "), ok_json(""), ok_json("version=1.5.0")};
    int n = 0;
    for (const auto& c : cases) {
        const auto scope = testing::test_scope(std::to_string(n++));
        const auto result = check(scope, c);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to parse update manifest: ")) << result.error();
        // Some parser detail must follow the fixed prefix; its wording is left open.
        EXPECT_GT(result.error().size(), std::string("Failed to parse update manifest: ").size());
    }
}

TEST(UpdateCheck, FollowsHttpsRedirectsAndJudgesTheFinalResponse) {
    auto& srv = update_server().server;
    const auto scope = testing::test_scope();
    const auto base = "/" + scope + "/";
    srv.route(base + "real.json", ok_json(R"({"version":"1.5.0"})"));
    // This hop uses an absolute address and the first one below a bare path, so both forms of
    // Location are followed: latest-linux.json, then hop, then real.json.
    srv.route(base + "hop", ScriptedResponse::redirect(301, srv.origin() + base + "real.json"));

    auto result = check(scope, ScriptedResponse::redirect(302, base + "hop"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->latest_version, "1.5.0");
    EXPECT_EQ(srv.request_count(base + "real.json"), 1);

    srv.route(base + "missing", ScriptedResponse::make(404, "Not Found", ""));
    // Scripts the same manifest path again, now leading to a 404. The error must name that final
    // status, not the 307.
    result = check(scope, ScriptedResponse::redirect(307, base + "missing"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Update server returned 404 Not Found");
}

TEST(UpdateCheck, EndsARedirectLoop) {
    auto& srv = update_server().server;
    const auto scope = testing::test_scope();
    const auto target = "/" + scope + "/latest-linux.json";
    const auto result = check(scope, ScriptedResponse::redirect(302, target));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    // More than one request proves the redirect was followed at all; 11 is the first request plus
    // ten redirects.
    EXPECT_GT(srv.request_count(target), 1);
    EXPECT_LE(srv.request_count(target), 11);
}

TEST(UpdateCheck, RefusesARedirectToPlainHttp) {
    auto& plain = update_server().plain;
    const auto scope = testing::test_scope();
    const auto target = "/" + scope + "/latest-linux.json";
    // A manifest that would pass if fetched, so a client that followed the redirect would succeed
    // and fail this test.
    plain.route(target, ok_json(R"({"version":"9.0.0"})"));
    const auto result = check(scope, ScriptedResponse::redirect(302, plain.origin() + target));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    EXPECT_EQ(plain.request_count(target), 0);
}

TEST(UpdateCheck, TimesOutBeforeAndDuringTheResponse) {
    const auto good = ok_json(R"({"version":"1.5.0","url":"","sha256":""})");
    struct Case {
        // How many bytes of the whole response, headers included, are sent before the server goes
        // silent.
        std::size_t offset;
        std::string want_prefix;
    };
    // The error depends on how far the response got: before the headers it is a network error,
    // after them a parse error. Ten bytes into the body the client holds just {"version" and
    // nothing more.
    const Case cases[] = {
        {0, "Network error: "},                                                  // nothing answered
        {testing::body_offset(good), "Failed to parse update manifest: "},       // headers, then silence
        {testing::body_offset(good) + 10, "Failed to parse update manifest: "},  // half a body
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto scope = testing::test_scope(std::to_string(n++));
        auto options = update_server().options(scope);
        // Shortens the wait, since each case runs until the timeout expires.
        options.check_timeout = testing::STALL_TEST_TIMEOUT;
        const auto result = check(scope, testing::stall_at(good, c.offset), options);
        ASSERT_FALSE(result) << "offset " << c.offset;
        EXPECT_TRUE(result.error().starts_with(c.want_prefix)) << result.error();
    }
}

TEST(UpdateCheck, CapsTheManifestAtOneMebibyte) {
    const std::string head = R"({"version":"1.5.0"})";
    // Pads with trailing spaces, which JSON permits: 19 bytes of manifest plus 1048557 spaces make
    // exactly 1048576, the largest size accepted.
    const std::string exact = head + std::string(UPDATE_MANIFEST_MAX_BYTES - head.size(), ' ');
    auto result = check(testing::test_scope("exact"), ok_json(exact));
    ASSERT_TRUE(result) << result.error();

    // One byte more and still valid JSON, so only the size can cause the failure.
    const std::string over = exact + " ";
    // With a declared length the excess is known up front; without one it shows only as the bytes
    // arrive. Both must end in the same error.
    for (const bool with_length : {true, false}) {
        const auto scope = testing::test_scope(with_length ? "declared" : "streamed");
        result = check(scope, ScriptedResponse::make(200, "OK", over, {}, with_length));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to parse update manifest: ")) << result.error();
        // The message has to state the limit in bytes.
        EXPECT_NE(result.error().find("1048576"), std::string::npos) << result.error();
    }
}

TEST(UpdateCheck, VerifiesTheServerCertificate) {
    const auto scope = testing::test_scope();
    const auto target = "/" + scope + "/latest-linux.json";

    // The system's roots do not know the test authority: the handshake must fail before any request.
    auto options = update_server().options(scope);
    options.ca_bundle.reset();
    auto result = check(scope, ok_json(R"({"version":"1.5.0"})"), options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    EXPECT_EQ(update_server().server.request_count(target), 0);

    // A certificate from the trusted authority, but for another host name.
    testing::TlsTestServer other(update_server().authority.issue({"elsewhere.invalid"}, {}));
    other.route(target, ok_json(R"({"version":"1.5.0"})"));
    // Fresh options bring back the CA bundle dropped above, leaving the host name as the only
    // reason to fail.
    options = update_server().options(scope);
    options.trusted_prefix = other.origin() + "/" + scope + "/";
    // Called directly because check() would put its route on the shared server instead of this
    // one.
    result = check_for_update(options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    // The server did have a manifest to give; a count of zero shows the connection ended before a
    // request was sent.
    EXPECT_EQ(other.request_count(target), 0);
}

}  // namespace
}  // namespace zul::commands::update
