/*
 * Runs a small HTTP/1.1 server on loopback, with or without TLS, that answers from a table of
 * scripted responses and logs what clients asked for. TestAuthority makes a self-signed root and
 * issues server identities from it; TlsTestServer loads such an identity, starts listening and
 * then starts one thread that accepts and answers connections in turn. Routes and the request log
 * are shared with that thread under m_mutex. On destruction the thread is stopped and joined
 * before the socket and the TLS context it uses are released.
 */
#include "tools/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>

namespace zul::testing {
namespace {

// Reports the oldest error queued by OpenSSL on this thread; with an empty queue the message is
// `what` alone.
[[noreturn]] void fail(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error(what + (code != 0 ? std::string(": ") + text : std::string()));
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("EVP_EC_gen");
    return key;
}

// A v3 certificate for `key` named `common_name`, signed by the issuer (itself when `issuer` is null).
X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
    X509Ptr cert(X509_new());
    if (!cert)
        fail("X509_new");
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        fail("RAND_bytes");
    serial >>= 1;  // keep it positive
    // Version numbers are stored from zero, so 2 means v3. The offsets are in seconds: valid from
    // one hour ago until one day ahead, so a slightly differing clock does no harm.
    if (X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1)
        fail("certificate fields");
    // This pointer belongs to the certificate and must not be freed. A self-signed certificate
    // passes the same name on as its issuer, so the common name has to be added first.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) != 1)
        fail("certificate name");
    if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1)
        fail("issuer name");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifiers are worked out from the certificates in this context, so the public key must
    // already be set. The order of `extensions` matters too: a self-signed certificate takes its
    // authority key identifier from its own subject key identifier, which therefore has to come
    // earlier in the list.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr)
            fail("extension " + value);
        // X509_add_ext stores a copy, so `ext` is freed here whether or not adding it worked.
        const int added = X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1)
            fail("X509_add_ext");
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's size, with 0 for failure.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
        fail("X509_sign");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the text is copied out before the caller frees
    // the BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given the key is written unencrypted, so load_identity can read it back
    // without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

BioPtr memory_bio(const std::string& text) {
    // The BIO reads from `text` in place without copying it, so the string must outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        fail("BIO_new_mem_buf");
    return bio;
}

// Waits up to `pause`; false as soon as the peer has closed (or sent anything) or the server stops.
bool pause_while_connected(int fd, std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        // Waiting in slices of 20 ms lets a stop be noticed soon, even in the middle of a pause of
        // several seconds.
        const int ready = poll(&p, 1, 20);
        if (ready > 0)
            return false;
    }
    return !stop.load();
}

// Writes through TLS when `ssl` is set, else straight to the socket.
bool write_all(SSL* ssl, int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A call may take fewer bytes than offered: if 4,096 of 10,000 are taken, the next round
        // offers the remaining 5,904. MSG_NOSIGNAL covers only the plain send; SSL_write relies on
        // the server's constructor having ignored SIGPIPE.
        const int n =
            ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                : static_cast<int>(send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- certificate authority ------------------------------------------------------------------------------

struct TestAuthority::Keys {
    KeyPtr key;
    X509Ptr cert;
};

TestAuthority::TestAuthority() : m_keys(new Keys) {
    try {
        m_keys->key = new_key();
        // A null issuer together with its own key makes this the self-signed root. CA:TRUE and
        // keyCertSign are what let a verifier accept the certificates signed by it.
        m_keys->cert = make_certificate(m_keys->key.get(), "ZUL test authority", nullptr, m_keys->key.get(),
                                        {{NID_basic_constraints, "critical,CA:TRUE"},
                                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
        m_certificate_pem = cert_pem(m_keys->cert.get());
    } catch (...) {
        // The destructor does not run when a constructor throws, so the keys have to be released
        // here.
        delete m_keys;
        throw;
    }
}

TestAuthority::~TestAuthority() {
    delete m_keys;
}

TlsIdentity TestAuthority::issue(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) const {
    // Builds the list of subject alternative names: DNS names a and b with the address x give
    // "DNS:a,DNS:b,IP:x".
    std::string san;
    for (const auto& name : dns_names)
        san += (san.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ip_addresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    KeyPtr key = new_key();
    // The first DNS name doubles as the common name; an identity for addresses alone is called
    // "server".
    X509Ptr cert = make_certificate(key.get(), dns_names.empty() ? "server" : dns_names.front().c_str(),
                                    m_keys->cert.get(), m_keys->key.get(),
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"},
                                     {NID_subject_alt_name, san}});
    return TlsIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

// ---- scripted responses ---------------------------------------------------------------------------------

ScriptedResponse ScriptedResponse::make(int status, std::string_view reason, std::string body,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        bool content_length) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    // Without this header the client can tell where the body ends only by the connection closing.
    if (content_length)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Matches handle(), which reads one request per connection and then lets it close.
    text += "Connection: close\r\n\r\n";
    text += body;
    return ScriptedResponse{{Step{std::move(text), std::chrono::milliseconds(0)}}};
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string_view location) {
    // The empty body still gets "Content-Length: 0", so the client need not wait for one.
    return make(status, "Redirect", "", {{"Location", std::string(location)}});
}

// ---- server -----------------------------------------------------------------------------------------------

struct TlsTestServer::Context {
    SSL_CTX* ssl = nullptr;
    // With plain HTTP `ssl` stays null, which SSL_CTX_free accepts.
    ~Context() { SSL_CTX_free(ssl); }
};

TlsTestServer::TlsTestServer(const TlsIdentity& identity, Options options)
    : m_context(new Context), m_options(options) {
    // A client that gives up mid-answer must end the write with an error, not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (!m_options.plain_http)
            load_identity(identity);
        open_listener();
    } catch (...) {
        if (m_listen_fd >= 0)
            close(m_listen_fd);
        delete m_context;
        throw;
    }
    // Started only once the socket is listening, so origin() is valid and clients can connect as
    // soon as the constructor returns.
    m_thread = std::thread([this] { serve(); });
}

void TlsTestServer::load_identity(const TlsIdentity& identity) {
    m_context->ssl = SSL_CTX_new(TLS_server_method());
    if (m_context->ssl == nullptr)
        fail("SSL_CTX_new");
    auto cert_bio = memory_bio(identity.certificate_pem);
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    auto key_bio = memory_bio(identity.private_key_pem);
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // The context takes its own references, so the local owners may free theirs on return.
    // Checking the pair here makes a key that does not match the certificate fail at construction
    // and not at the first handshake.
    if (!cert || !key || SSL_CTX_use_certificate(m_context->ssl, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context->ssl, key.get()) != 1 ||
        SSL_CTX_check_private_key(m_context->ssl) != 1)
        fail("server identity");
}

void TlsTestServer::open_listener() {
    m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        throw std::runtime_error("socket failed");
    const int one = 1;
    setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so several servers can run side by side;
    // getsockname below reads back the one chosen.
    addr.sin_port = 0;
    if (bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen_fd, 16) != 0)
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    socklen_t len = sizeof addr;
    if (getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("getsockname failed");
    m_port = ntohs(addr.sin_port);
}

TlsTestServer::~TlsTestServer() {
    // The order matters: the thread uses both the socket and the context until it is joined. It
    // sees the flag after at most one 50 ms poll when idle, while a blocked read or write first
    // runs into its socket timeout.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    close(m_listen_fd);
    delete m_context;
}

std::string TlsTestServer::origin() const {
    return (m_options.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(m_port);
}

void TlsTestServer::route(const std::string& target, ScriptedResponse response) {
    std::lock_guard lock(m_mutex);
    // Replaces an earlier response for the same target. An answer already being sent is
    // unaffected, as handle() works on its own copy.
    m_routes[target] = std::move(response);
}

std::vector<TlsTestServer::Request> TlsTestServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Compares the whole target as sent, query included: "/a" does not count a request for "/a?x=1".
int TlsTestServer::request_count(std::string_view target) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& r : m_requests)
        n += r.target == target ? 1 : 0;
    return n;
}

void TlsTestServer::serve() {
    const auto until = std::chrono::steady_clock::now() + m_options.lifetime;
    int served = 0;
    // The limits are checked between connections, so one in progress is not cut short by the
    // lifetime. Once the loop ends the socket still listens until destruction, so a later client
    // may connect but gets no answer.
    while (!m_stop.load() && served < m_options.max_connections && std::chrono::steady_clock::now() < until) {
        pollfd p{m_listen_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before handling, so a failed handshake also uses up one of max_connections.
        ++served;
        try {
            handle(fd);
        } catch (...) {
            // A broken connection must not end the server thread with an exception.
        }
        // The descriptor is closed here alone: SSL_set_fd does not hand over ownership, and
        // handle() has already freed its SSL object.
        close(fd);
    }
}

void TlsTestServer::handle(int fd) {
    // Every blocking step of one connection is bounded, whatever the client does.
    timeval timeout{2, 0};
    // Set before the handshake, because SSL_accept reads and writes through this same socket.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The error queue belongs to the thread and may still hold entries from an earlier connection.
    ERR_clear_error();
    // Stays null for plain HTTP; the reads, writes and shutdown below choose their path by that.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    if (!m_options.plain_http) {
        ssl.reset(SSL_new(m_context->ssl));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
            return;
    }
    const auto read_some = [&](char* buf, int size) {
        return ssl ? SSL_read(ssl.get(), buf, size) : static_cast<int>(recv(fd, buf, size, 0));
    };

    std::string head;
    char buf[4096];
    // Searches all the text so far, since the blank line that ends the head may be split between
    // two reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = read_some(buf, sizeof buf);
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    Request request;
    std::string_view rest(head);
    const auto line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // Without a first space the search starts at the end of the line, because npos + 1 would wrap
    // round to 0. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
    // characters from 4 on.
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
        return;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    rest.remove_prefix(line_end + 2);
    // A line break at the very front is the blank line that ends the headers. Names keep the case
    // they were sent in, repeated headers stay separate in order, and a line without a colon is
    // skipped.
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        const auto colon = header.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(std::string(header.substr(0, colon)),
                                         std::string(trim(header.substr(colon + 1))));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }

    ScriptedResponse response;
    {
        // Logging precedes the answer, so a client that has its response will find its request in
        // requests(), unknown targets included. The response is copied so that the lock is free
        // during slow writes and pauses.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        const auto it = m_routes.find(request.target);
        response =
            it != m_routes.end() ? it->second : ScriptedResponse::make(404, "Not Found", "no such route");
    }
    for (const auto& step : response.steps) {
        if (!write_all(ssl.get(), fd, step.bytes))
            return;
        // Leaving early skips the TLS shutdown below, as there is no point in finishing an answer
        // once the client has gone or the server is stopping.
        if (step.pause_after.count() > 0 && !pause_while_connected(fd, step.pause_after, m_stop))
            return;
    }
    // Sends the close notice that tells the client the stream ended on purpose, which matters most
    // when no Content-Length was given. Called once, it does not wait for the client's own notice.
    if (ssl)
        SSL_shutdown(ssl.get());
}

}  // namespace zul::testing
