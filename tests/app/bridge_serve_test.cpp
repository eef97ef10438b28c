// `zul-bridge serve`: the loopback bridge of the browser tests, driven over HTTP as a browser would.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "../desktop/desktop_session.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

// Every test gets its own server process and temporary directory. SetUp reads the one line the
// server prints and takes the address, port and token from it; http() then sends single requests
// with libcurl, and invoke() wraps a command in JSON on top of it. The event test opens a raw
// socket for the stream, which stays open while http() triggers the events. TearDown stops the
// server and checks how it ended.
struct Response {
    long status = 0;
    std::string headers;
    std::string body;
};

// Serves as libcurl's callback for both body and headers, so `out` must point to a std::string.
// Returning anything but the full byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

class BridgeServe : public ::testing::Test {
  protected:
    TempDir tmp;
    Child server;
    std::string url, token;
    int port = 0;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The child's standard output is the pipe: /dev/fd/N names it for the spawn helper.
        server = spawn({(desktop_bin_dir() / "zul-bridge").string(), "serve"},
                       {{"PATH", "/usr/bin:/bin"},
                        {"HOME", (tmp / "home").string()},
                        {"XDG_DATA_HOME", (tmp / "data").string()},
                        {"XDG_CONFIG_HOME", (tmp / "config").string()}},
                       "/dev/fd/" + std::to_string(fds[1]), fds[1]);
        ::close(fds[1]);
        // The parent has closed its own write end by now; otherwise the pipe could not reach end
        // of file if the server died before printing its line.
        auto line = read_line(fds[0], 20s);
        ::close(fds[0]);
        ASSERT_TRUE(line);
        ASSERT_EQ(line->rfind("ZUL_BRIDGE_URL=http://127.0.0.1:", 0), 0u) << *line;
        // The prefix `ZUL_BRIDGE_URL=` is 15 characters long, and the token runs to the end of the
        // line.
        url = line->substr(15);
        token = url.substr(url.find("token=") + 6);
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }
    // GoogleTest calls this even when SetUp or the test body failed. A server that crashes or
    // exits with an error while stopping fails the test, although its answers were right.
    void TearDown() override {
        int status = server.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Sends one request and waits for the whole response. The token goes along as a header unless
    // `with_token` is false, so tests of refusal must turn it off or spoil something else.
    Response http(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::string> headers = {}, bool with_token = true) {
        CURL* c = curl_easy_init();
        Response r;
        curl_slist* list = nullptr;
        if (with_token)
            headers.push_back("X-Zul-Token: " + token);
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        // A full address is used as it stands, which lets a test open the exact URL that the
        // server printed.
        const std::string full = target.rfind("http", 0) == 0 ? target : base() + target;
        curl_easy_setopt(c, CURLOPT_URL, full.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // libcurl keeps only the pointer to the body, so `body` has to outlive curl_easy_perform.
        // It measures the length up to the first NUL.
        if (method == "POST")
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
        // Keeps a proxy set in the environment from taking the loopback requests.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_perform(c);
        // Without a response the status is 0, so a failed connection shows up in the callers'
        // status checks.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        // libcurl does not copy the header list, so it may be freed only after the transfer.
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
        return r;
    }
    // A command that fails still answers with status 200; the outcome is in the body, under `ok`
    // or `err`. A body that is not JSON makes parse throw, which fails the test.
    json invoke(const std::string& cmd, const json& args = json::object()) {
        auto r = http("POST", "/invoke", json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
};

TEST_F(BridgeServe, ServesThePageWithItsPolicyOnlyToRequestsWithTheToken) {
    // Here the token travels only in the URL. The answer sets it as a cookie, and the cookie alone
    // is then enough for the next request.
    auto page = http("GET", url, "", {}, /*with_token=*/false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Zulvane</title>"), std::string::npos);
    EXPECT_NE(
        page.headers.find("Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "script-src 'self' 'sha256-"),
        std::string::npos)
        << page.headers;
    EXPECT_NE(page.headers.find("Set-Cookie: zul_token=" + token + "; HttpOnly; SameSite=Strict; Path=/"),
              std::string::npos);
    EXPECT_EQ(http("GET", "/index.html", "", {"Cookie: zul_token=" + token}, false).status, 200);

    // The first three cases lack a valid token or cookie. The last three send the right token and
    // are still refused, so host and origin are checked on their own, down to the port.
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        bool with_token;
    } refused[] = {
        {"no token", {}, false},
        {"wrong token", {"X-Zul-Token: 0123"}, false},
        {"wrong cookie", {"Cookie: zul_token=x"}, false},
        {"other host", {"Host: localhost:1"}, true},
        {"other origin", {"Origin: http://evil.invalid"}, true},
        {"origin of another port", {"Origin: http://127.0.0.1:1"}, true},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(http("GET", "/index.html", "", c.headers, c.with_token).status, 403) << c.what;
        EXPECT_EQ(
            http("POST", "/invoke", R"({"cmd":"get_app_state","args":{}})", c.headers, c.with_token).status,
            403)
            << c.what;
    }
    // The server's own origin is accepted, so the refusals above come from the value of the header
    // and not from its presence.
    EXPECT_EQ(http("GET", "/index.html", "", {"Origin: " + base()}).status, 200);
}

TEST_F(BridgeServe, CarriesCommandsShellOperationsAndTestDoubles) {
    EXPECT_EQ(invoke("get_app_state")["ok"]["is_setup_complete"], false);
    EXPECT_EQ(invoke("setup_pin", {{"pin", "1"}}), json({{"err", "PIN must be 4-6 digits"}}));
    EXPECT_EQ(invoke("app:version"), json({{"ok", "1.4.11"}}));
    EXPECT_EQ(invoke("log:log"), json({{"err", "Operation log:log is not allowed for this window"}}));
    // Until a path is set through /test/picker the dialog answers null, and afterwards it answers
    // that path.
    EXPECT_EQ(invoke("dialog:open", {{"directory", true}}), json({{"ok", nullptr}}));
    http("POST", "/test/picker", R"({"path":"/srv/photos"})");
    EXPECT_EQ(invoke("dialog:open", {{"directory", true}}), json({{"ok", "/srv/photos"}}));
    http("POST", "/test/biometric", R"({"biometry_type":1,"authenticate_ok":false})");
    EXPECT_EQ(invoke("biometric:authenticate", {{"reason", "r"}}),
              json({{"err", "Biometric authentication failed"}}));

    EXPECT_EQ(invoke("hide_main_window"), json({{"ok", nullptr}}));
    EXPECT_EQ(json::parse(http("POST", "/test/second-start", R"({"args":["zul"],"cwd":"/"})").body),
              json({{"ok", true}}));
    EXPECT_EQ(invoke("quit_now"), json({{"ok", nullptr}}));
    // While the exit is under way a second start is told so and the window is left alone.
    EXPECT_EQ(json::parse(http("POST", "/test/second-start", R"({"args":["zul"],"cwd":"/"})").body),
              json({{"ok", false}}));
    auto recorded = json::parse(http("GET", "/test/recorded").body);
    // Two second starts were made but only one focus request is recorded, as the one after
    // quit_now left the window alone. The 0 is the single exit request that quit_now made.
    EXPECT_EQ(recorded,
              json({{"ok", {{"hide_requests", 1}, {"exit_requests", {0}}, {"focus_requests", 1}}}}));
}

TEST_F(BridgeServe, EventsStreamInOrderToListenersOnly) {
    const auto id = invoke("event:listen", {{"event", "close-requested"}})["ok"];
    ASSERT_TRUE(id.is_number_integer());
    // A plain socket, because http() returns only when a response is complete and the event stream
    // stays open.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nCookie: zul_token=" + token + "\r\n\r\n";
    ASSERT_EQ(::send(s, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string stream;
    // Collects what arrives into `stream` and searches all of it each time, so text split over
    // several reads is still found. The poll waits at most 50 ms, which lets wait_until keep to
    // its limit of ten seconds.
    auto read_until = [&](const std::string& needle) {
        return wait_until(
            [&] {
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char buf[4096];
                    ssize_t n = ::recv(s, buf, sizeof(buf), 0);
                    if (n > 0)
                        stream.append(buf, static_cast<size_t>(n));
                }
                return stream.find(needle) != std::string::npos;
            },
            10s);
    };
    // Events are sent only once the stream is known to be open; one emitted earlier could be
    // missed.
    ASSERT_TRUE(read_until(": connected")) << stream;
    http("POST", "/test/emit", R"({"event":"close-requested","payload":null})");
    http("POST", "/test/emit", R"({"event":"window-close-warning","payload":null})");
    http("POST", "/test/emit", R"({"event":"close-requested","payload":{"n":2}})");
    // Waiting for the last event makes the later check for the middle one meaningful: events come
    // in order, so it would have arrived by now.
    ASSERT_TRUE(read_until(R"({"n":2})")) << stream;
    const auto first = stream.find(R"(data: {"event":"close-requested","payload":null})");
    const auto second = stream.find(R"(data: {"event":"close-requested","payload":{"n":2}})");
    EXPECT_NE(first, std::string::npos) << stream;
    EXPECT_LT(first, second);
    EXPECT_EQ(stream.find("window-close-warning"), std::string::npos) << "no listener, so dropped";

    invoke("event:unlisten", {{"event", "close-requested"}, {"id", id}});
    http("POST", "/test/emit", R"({"event":"close-requested","payload":3})");
    // Listening again gives a later event to wait for: by then the one before it was dropped.
    invoke("event:listen", {{"event", "close-requested"}});
    http("POST", "/test/emit", R"({"event":"close-requested","payload":4})");
    ASSERT_TRUE(read_until(R"("payload":4)")) << stream;
    EXPECT_EQ(stream.find(R"("payload":3)"), std::string::npos) << stream;
    ::close(s);
}

}  // namespace
}  // namespace zul::testing
