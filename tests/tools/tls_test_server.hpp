#pragma once
// A throw-away certificate authority and a small HTTPS server on 127.0.0.1 that answers each request path
// with a scripted sequence of raw bytes and pauses, for tests of HTTPS clients.
//
// The server handles one connection at a time, one request per connection, and stops by itself: after
// its lifetime, after its connection budget, or when destroyed.  Every pause ends early once the client
// has gone away, so a client that times out does not hold the server up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zul::testing {

// A certificate and its private key, both PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A fresh certificate authority (P-256 key, valid for a day) that issues server certificates.
// Throws std::runtime_error when OpenSSL fails.
class TestAuthority {
  public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's own certificate, to hand to a client as its only trusted root.
    const std::string& certificate_pem() const { return m_certificate_pem; }
    // A server certificate for exactly these DNS names and IP addresses (subjectAltName).
    TlsIdentity issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const;

  private:
    struct Keys;
    Keys* m_keys;
    std::string m_certificate_pem;
};

// One scripted answer: byte chunks sent in order, each followed by its pause.
struct ScriptedResponse {
    struct Step {
        std::string bytes;
        std::chrono::milliseconds pause_after{0};
    };
    std::vector<Step> steps;

    // A complete response with "Content-Length" (unless `content_length` is false, when the body simply
    // ends with the connection) and "Connection: close".
    static ScriptedResponse make(int status, std::string_view reason, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 bool content_length = true);
    // A redirect to `location`.
    static ScriptedResponse redirect(int status, std::string_view location);
};

class TlsTestServer {
  public:
    struct Options {
        std::chrono::milliseconds lifetime{std::chrono::seconds(120)};
        int max_connections = 1000;
        // Speak plain HTTP instead (the identity is then ignored): a target for redirects that a client
        // must refuse to follow.
        bool plain_http = false;
    };
    // A request as the server read it.
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    };

    // Listens on 127.0.0.1 (a free port) with `identity` and starts serving; throws when it cannot.
    explicit TlsTestServer(const TlsIdentity& identity, Options options);
    explicit TlsTestServer(const TlsIdentity& identity) : TlsTestServer(identity, Options{}) {}
    // Stops serving and joins the server thread.
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:<port>" ("http://" for a plain server)
    std::string origin() const;
    // Answers requests for exactly `target` (path and query) with `response` from now on; any other
    // target gets a 404.
    void route(const std::string& target, ScriptedResponse response);
    // Every request read so far, in order.
    std::vector<Request> requests() const;
    // How many requests asked for `target`.
    int request_count(std::string_view target) const;

  private:
    void load_identity(const TlsIdentity& identity);
    void open_listener();
    void serve();
    void handle(int fd);

    struct Context;
    Context* m_context;
    Options m_options;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, ScriptedResponse> m_routes;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

}  // namespace zul::testing
