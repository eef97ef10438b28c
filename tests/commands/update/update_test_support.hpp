#pragma once
// One loopback HTTPS server per test program, trusted through a throw-away authority, and the options
// that point the update code at it.  Each test serves its answers under its own path scope, so routes of
// different tests never meet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "commands/update/update.hpp"
#include "tools/temp_dir.hpp"
#include "tools/tls_test_server.hpp"

namespace zul::testing {

// Long enough for a loopback handshake on a slow machine, short enough to keep stall tests quick.
inline constexpr std::chrono::milliseconds STALL_TEST_TIMEOUT{1500};
// Far longer than STALL_TEST_TIMEOUT; the server's pause ends as soon as the client hangs up.
inline constexpr std::chrono::milliseconds SERVER_STALL{20000};

struct UpdateServer {
    UpdateServer() : server(authority.issue({"localhost"}, {"127.0.0.1"})) {
        ca_file = dir.write_file("test-ca.pem", authority.certificate_pem());
    }

    // Options whose trusted prefix is "<origin>/<scope>/", trusting only the test authority.
    commands::update::UpdateOptions options(const std::string& scope) const {
        commands::update::UpdateOptions o;
        o.trusted_prefix = prefix(scope);
        o.ca_bundle = ca_file;
        return o;
    }
    std::string prefix(const std::string& scope) const { return server.origin() + "/" + scope + "/"; }

    TempDir dir;
    TestAuthority authority;
    TlsTestServer server;
    // Plain HTTP that would answer a redirect to it, so a client that followed one would visibly succeed.
    TlsTestServer plain{TlsIdentity{}, TlsTestServer::Options{.plain_http = true}};
    std::filesystem::path ca_file;
};

// The shared server, started on first use; proxies from the environment are bypassed for the loopback
// address so that a proxy set on the test machine never sees this traffic.
inline UpdateServer& update_server() {
    static const bool env = [] {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        return true;
    }();
    (void)env;
    static UpdateServer server;
    return server;
}

// `response` with a pause of `pause` inserted after its first `offset` bytes.
inline ScriptedResponse stall_at(const ScriptedResponse& response, std::size_t offset,
                                 std::chrono::milliseconds pause = SERVER_STALL) {
    std::string all;
    for (const auto& step : response.steps)
        all += step.bytes;
    ScriptedResponse out;
    out.steps.push_back({all.substr(0, offset), pause});
    out.steps.push_back({all.substr(offset), std::chrono::milliseconds(0)});
    return out;
}

// Where the header block of a scripted response ends (the first body byte).
inline std::size_t body_offset(const ScriptedResponse& response) {
    std::string all;
    for (const auto& step : response.steps)
        all += step.bytes;
    return all.find("\r\n\r\n") + 4;
}

// A unique scope per test: "<suite>.<test>" with an optional suffix.
inline std::string test_scope(const std::string& suffix = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string scope = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : scope)
        if (c == '/')
            c = '_';
    return suffix.empty() ? scope : scope + "." + suffix;
}

}  // namespace zul::testing
