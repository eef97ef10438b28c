/*
 * Keeps one running instance per folder and carries JSON messages to it from later starts. The
 * process that gets the file lock in acquire_instance listens on a Unix socket and passes it to
 * serve_instance; a later start gets a guard that is not primary and can use send_to_instance.
 * Each direction carries one line of JSON, and both ends compare the peer's user id with their own
 * first. On the serving side, GLib callbacks own a connection until its message is complete, then
 * the answer function does.
 */
#include "app/instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/try.hpp"

namespace zul::app {

using nlohmann::json;

namespace {

std::string os_error(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The comparison keeps one byte for the closing NUL: with the 108-byte field of Linux, a path
    // may have at most 107 bytes.
    if (text.size() >= sizeof(addr.sun_path))
        return std::unexpected("instance socket path is too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

}  // namespace

// The line end can serve as the message's end because the dump is compact and writes a newline
// inside a string as an escape.
std::string encode_message(const json& message) {
    // Arguments need not be valid text; bytes that are not travel replaced rather than failing the start.
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string encode_hand_over(const HandOver& h) {
    json message{{"kind", "second-start"}, {"args", h.args}, {"cwd", h.cwd}};
    if (!h.startup_id.empty())
        message["startup_id"] = h.startup_id;
    return encode_message(message);
}

// The first variable that is set and not empty wins, so an empty XDG_ACTIVATION_TOKEN still lets
// DESKTOP_STARTUP_ID be used.
std::string startup_id_of_environment() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "";
}

// Has three results: an error, an empty optional while the line is still incomplete (call again
// with more bytes appended), or the parsed object. Anything after the first newline is ignored.
std::expected<std::optional<json>, std::string> decode_message(std::string_view received) {
    auto nl = received.find('\n');
    if (nl == std::string_view::npos) {
        // The limit also holds before a newline is seen, so a sender that never ends its line
        // cannot make the buffer grow without bound.
        if (received.size() > INSTANCE_MESSAGE_MAX_BYTES)
            return std::unexpected(std::string("message too long"));
        return std::optional<json>{};
    }
    if (nl > INSTANCE_MESSAGE_MAX_BYTES)
        return std::unexpected(std::string("message too long"));
    json msg = json::parse(received.substr(0, nl), nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string())
        return std::unexpected(std::string("malformed message"));
    return std::optional<json>(std::move(msg));
}

// A "kind" that is present must be a string, as decode_message ensures, because value() throws on
// another type. A missing startup id leaves the field empty, but one of the wrong type is refused.
std::expected<HandOver, std::string> read_hand_over(const json& msg) {
    if (!msg.is_object() || msg.value("kind", "") != "second-start")
        return std::unexpected(std::string("not a hand-over"));
    auto args = msg.find("args");
    auto cwd = msg.find("cwd");
    if (args == msg.end() || !args->is_array() || cwd == msg.end() || !cwd->is_string())
        return std::unexpected(std::string("hand-over without args or cwd"));
    HandOver h;
    for (const auto& a : *args) {
        if (!a.is_string())
            return std::unexpected(std::string("hand-over argument is not a string"));
        h.args.push_back(a.get<std::string>());
    }
    h.cwd = cwd->get<std::string>();
    if (auto id = msg.find("startup_id"); id != msg.end()) {
        if (!id->is_string())
            return std::unexpected(std::string("hand-over startup id is not a string"));
        h.startup_id = id->get<std::string>();
    }
    return h;
}

// The id comes from the kernel's record of the peer, not from anything the peer writes.
std::expected<unsigned, std::string> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(os_error("SO_PEERCRED", errno));
    return static_cast<unsigned>(cred.uid);
}

// Finding the lock taken is a success with `primary` left unset; the error result is kept for real
// failures. The lock lasts as long as its descriptor is open, so `lock_fd` must stay open while
// the instance runs, and the kernel drops the lock when the process ends in whatever way.
std::expected<InstanceGuard, std::string> acquire_instance(const std::filesystem::path& dir) {
    InstanceGuard g;
    const auto lock_path = dir / INSTANCE_LOCK_NAME;
    g.socket_path = dir / INSTANCE_SOCKET_NAME;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(os_error(("cannot open " + lock_path.string()).c_str(), errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return g;  // another instance runs
        return std::unexpected(os_error("cannot lock the instance file", err));
    }
    g.lock_fd = fd;
    auto addr = ZUL_TRY(socket_address(g.socket_path));
    // Holding the lock, any socket left behind belongs to an instance that has ended.
    ::unlink(g.socket_path.c_str());
    // Non-blocking, because on_incoming accepts in a loop until nobody is waiting.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return std::unexpected(os_error("socket", errno));
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 8) != 0) {
        int err = errno;
        ::close(s);
        return std::unexpected(os_error("cannot listen on the instance socket", err));
    }
    ::chmod(g.socket_path.c_str(), 0600);
    g.primary = true;
    g.listen_fd = s;
    return g;
}

std::expected<json, std::string> send_to_instance(const std::filesystem::path& dir, const json& message,
                                                  std::chrono::milliseconds answer_timeout) {
    auto addr = ZUL_TRY(socket_address(dir / INSTANCE_SOCKET_NAME));
    const auto deadline = std::chrono::steady_clock::now() + INSTANCE_CONNECT_TIMEOUT;
    int s = -1;
    // The pauses grow as 10, 20, 40, 80, 160 and then 200 ms, until the connect deadline has
    // passed.
    for (auto pause = std::chrono::milliseconds(10);;
         pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        // Each attempt gets a new socket, since a socket whose connect failed cannot portably be
        // used again.
        s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return std::unexpected(os_error("socket", errno));
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            break;
        int err = errno;
        ::close(s);
        // The first instance holds the lock but may not be listening yet.
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) ||
            std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(os_error("cannot reach the running instance", err));
        std::this_thread::sleep_for(pause);
    }
    // Closes the socket on every return below; it holds the address of `s`, so `s` must keep its
    // value from here on.
    std::unique_ptr<int, void (*)(int*)> closer(&s, [](int* fd) { ::close(*fd); });
    auto uid = ZUL_TRY(peer_uid(s));
    if (uid != ::getuid())
        return std::unexpected(std::string("the instance socket belongs to another user"));
    const std::string line = encode_message(message);
    for (std::size_t sent = 0; sent < line.size();) {
        // A send may take only part of the line, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(s, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(os_error("cannot send to the running instance", errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    const auto answer_deadline = std::chrono::steady_clock::now() + answer_timeout;
    for (;;) {
        // The rest is worked out anew each round, so an answer arriving in small pieces does not
        // extend the limit. Less than a whole millisecond is cut to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer_deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(std::string("the running instance did not answer in time"));
        pollfd p{s, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        // A poll that ran out of time goes back to the deadline test, which reports the error.
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(s, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(
                std::string("the running instance closed the connection without an answer"));
        received.append(buf, static_cast<std::size_t>(n));
        auto nl = received.find('\n');
        if (nl != std::string::npos) {
            json answer = json::parse(received.substr(0, nl), nullptr, false);
            if (answer.is_discarded())
                return std::unexpected(std::string("the running instance answered no JSON"));
            return answer;
        }
        if (received.size() > INSTANCE_MESSAGE_MAX_BYTES * 16)
            return std::unexpected(std::string("the running instance's answer is too long"));
    }
}

namespace {

// One accepted client. `answered` is set once the message is complete and a shared pointer, no
// longer the callbacks, frees the object.
struct Connection {
    int fd = -1;
    std::string received;
    guint read_source = 0;
    guint timeout_source = 0;
    bool answered = false;
    std::shared_ptr<InstanceHandler> handler;
};

// May be called repeatedly, as ids and descriptor are reset. The sources go before the descriptor
// is closed, so GLib does not watch a closed or reused number. A callback clears its own id first
// and ends its source by its return value.
void close_connection(Connection* c) {
    if (c->read_source != 0)
        g_source_remove(c->read_source);
    if (c->timeout_source != 0)
        g_source_remove(c->timeout_source);
    c->read_source = c->timeout_source = 0;
    if (c->fd >= 0)
        ::close(c->fd);
    c->fd = -1;
}

// The socket is non-blocking, so each round waits up to one second for room. The rest is dropped
// silently on failure, and the calling thread is held meanwhile.
void send_all(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return;
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// The timer starts at accept and is not renewed by partial input, so it limits the time for the
// whole message.
gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->timeout_source = 0;
    close_connection(c);
    if (!c->answered)
        delete c;
    return G_SOURCE_REMOVE;
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    // The peer closed or failed before its message was complete, so there is nobody to answer.
    if (n <= 0) {
        c->read_source = 0;
        close_connection(c);
        delete c;
        return G_SOURCE_REMOVE;
    }
    c->received.append(buf, static_cast<std::size_t>(n));
    auto decoded = decode_message(c->received);
    if (decoded && !*decoded)
        return G_SOURCE_CONTINUE;
    // Both sources end here: later bytes are not read, and the wait for the handler's answer has
    // no time limit.
    c->read_source = 0;
    if (c->timeout_source != 0)
        g_source_remove(c->timeout_source);
    c->timeout_source = 0;
    if (!decoded) {
        send_all(c->fd, encode_message(json{{"err", decoded.error()}}));
        close_connection(c);
        delete c;
        return G_SOURCE_REMOVE;
    }
    // The connection now waits only for its answer; the handler may answer later (a test's script).
    c->answered = true;
    // The answer function holds this pointer. If the handler drops every copy without answering,
    // the deleter still closes the socket, and the sender sees the connection end without an
    // answer.
    auto shared = std::shared_ptr<Connection>(c, [](Connection* p) {
        close_connection(p);
        delete p;
    });
    (*c->handler)(**decoded, [shared](const json& answer) {
        // The first answer closes the connection and leaves `fd` at -1, so a second one sends
        // nothing.
        if (shared->fd >= 0)
            send_all(shared->fd, encode_message(answer));
        close_connection(shared.get());
    });
    return G_SOURCE_REMOVE;
}

// Takes all waiting clients in one call and returns to the main loop when accept fails, usually
// because none is left.
gboolean on_incoming(gint listen_fd, GIOCondition, gpointer data) {
    auto handler = *static_cast<std::shared_ptr<InstanceHandler>*>(data);
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return G_SOURCE_CONTINUE;
        auto uid = peer_uid(fd);
        if (!uid || *uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        // Both sources share this raw pointer, so whichever callback frees it must first remove
        // the other source.
        auto* c = new Connection{fd, {}, 0, 0, false, handler};
        c->read_source = g_unix_fd_add(fd, G_IO_IN, on_readable, c);
        c->timeout_source = g_timeout_add(static_cast<guint>(INSTANCE_READ_TIMEOUT.count()), on_timeout, c);
    }
}

}  // namespace

// Returns at once; messages are handled when the default GLib main loop runs. `listen_fd` must be
// non-blocking, as acquire_instance makes it, or the accept loop would stall that thread. The
// handler stays allocated for as long as the watch may call it.
void serve_instance(int listen_fd, InstanceHandler on_message) {
    auto* handler =
        new std::shared_ptr<InstanceHandler>(std::make_shared<InstanceHandler>(std::move(on_message)));
    g_unix_fd_add(listen_fd, G_IO_IN, on_incoming, handler);
}

}  // namespace zul::app
