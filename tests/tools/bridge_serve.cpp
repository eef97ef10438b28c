/*
 * Serves the embedded pages over loopback HTTP and passes page calls to app::handle_page_message,
 * with a shell that counts window requests instead of acting on them. run_bridge_serve builds one
 * Server, listens, prints the URL and runs the GLib main loop, where handle_request checks Host,
 * Origin and token before it looks at the path. Answers to /invoke and queued events go back to
 * that loop through post_main before they touch a SoupServerMessage. Events pass from emit into a
 * queue under a mutex, then through deliver to each connected /events client.
 */
#include "tools/bridge_serve.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/app_config.hpp"
#include "app/main_loop.hpp"
#include "app/page_bridge.hpp"
#include "app/shell_hooks.hpp"
#include "commands/task_runtime.hpp"
#include "tools/answering_doubles.hpp"

namespace zul::testing {

namespace {

using app::post_main;
using nlohmann::json;

// Writes 24 random bytes as 48 hex digits, high half first: byte 0x3f gives "3f". With only 0-9
// and a-f in it, the token needs no escaping in the URL or the cookie.
std::string random_token() {
    unsigned char bytes[24];
    // RAND_bytes returns 1 only on success; on any other result the array must not be used, so no
    // token is made.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
// running time does not depend on where the bytes differ, so a wrong token does not show how much
// of it was right.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The window as the loopback bridge has it: every request is recorded, nothing is shown.
class LoopbackShell final : public commands::ShellHost,
                            public app::MainWindow,
                            public app::WindowOps,
                            public app::FolderPicker {
  public:
    explicit LoopbackShell(app::ListenerBook& listeners) : m_listeners(listeners) {}

    void emit(std::string_view event, const json& payload) override {
        if (!m_listeners.has_listener(event))
            return;
        std::lock_guard lock(m_mutex);
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one throws.
        // Indent -1 keeps the JSON on one line, which deliver needs: a line break would end the
        // "data:" field.
        m_queue.push_back(json{{"event", std::string(event)}, {"payload", payload}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
        // One posted deliver empties the whole queue, so three quick events give one posting and
        // one batch of three.
        if (m_scheduled)
            return;
        m_scheduled = true;
        post_main([this] { deliver(); });
    }
    void hide_main_window() override {
        std::lock_guard lock(m_mutex);
        ++m_hides;
    }
    void request_exit(int code) override {
        std::lock_guard lock(m_mutex);
        m_exits.push_back(code);
    }
    bool recent_user_verification() override { return false; }

    bool exists() override { return true; }
    void show() override {}
    // Counted together with hide_main_window, so recorded() does not tell the two apart.
    void hide() override { hide_main_window(); }
    void unminimize() override {}
    std::expected<void, std::string> apply_backdrop(app::Tint) override { return {}; }
    void focus() override {
        std::lock_guard lock(m_mutex);
        ++m_focus;
    }

    app::OpResult focus_window() override {
        focus();
        return json(nullptr);
    }
    app::OpResult start_dragging() override { return json(nullptr); }
    app::OpResult toggle_maximize() override { return json(nullptr); }
    // Completes with null before it returns. The bridge services get the AnsweringPicker of Server
    // instead, which is built around this shell.
    void open_picker(const app::PickerOptions&, app::OpDone done) override { done(json(nullptr)); }
    app::OpResult open_url(const std::string&) override { return json(nullptr); }

    // The numbers are totals since the start and nothing resets them, so a test compares before
    // and after. Exit codes keep their order: exits with 0 and then 3 give [0,3].
    json recorded() {
        std::lock_guard lock(m_mutex);
        return json{{"hide_requests", m_hides}, {"exit_requests", m_exits}, {"focus_requests", m_focus}};
    }

    // The set holds bare pointers, so the "finished" handler has to take a message out before
    // deliver could meet it again. It has no lock: requests and deliver both run on the main loop.
    void add_client(SoupServerMessage* msg) {
        m_clients.insert(msg);
        g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                             static_cast<LoopbackShell*>(data)->m_clients.erase(m);
                         }),
                         this);
    }

  private:
    void deliver() {
        std::deque<std::string> batch;
        {
            std::lock_guard lock(m_mutex);
            // Taking the batch and clearing the flag under one lock means that an event is either
            // in this batch or posts a new deliver; none is left waiting. Sending comes after the
            // lock is released, so emit is not held up by it.
            batch.swap(m_queue);
            m_scheduled = false;
        }
        // With no client connected the batch is dropped; a client gets only what is delivered
        // after it joined.
        for (const auto& line : batch) {
            const std::string frame = "data: " + line + "\n\n";
            for (SoupServerMessage* client : m_clients) {
                soup_message_body_append(soup_server_message_get_response_body(client), SOUP_MEMORY_COPY,
                                         frame.data(), frame.size());
                // libsoup pauses a chunked response once it has nothing left to write, so each
                // appended frame has to wake it.
                soup_server_message_unpause(client);
            }
        }
    }

    app::ListenerBook& m_listeners;
    // Guards the queue, its flag and the recorded requests, but not m_clients.
    std::mutex m_mutex;
    std::deque<std::string> m_queue;
    bool m_scheduled = false;
    int m_hides = 0, m_focus = 0;
    std::vector<int> m_exits;
    std::set<SoupServerMessage*> m_clients;
};

// What a request needs, handed to handle_request as user data. Member order matters: the shell
// takes `listeners` and the picker takes the shell, while `handle` and `services` are built later
// from the members above them.
struct Server {
    app::AppContext context;
    std::string token;
    std::string host;  // "127.0.0.1:<port>"
    app::ListenerBook listeners;
    LoopbackShell shell{listeners};
    testing::AnsweringPicker picker{&shell};
    testing::AnsweringVerifier verifier{nullptr};  // no check of the user until a test gives one
    commands::TaskRuntime tasks;
    std::unique_ptr<app::AppHandle> handle;
    std::unique_ptr<app::BridgeServices> services;
};

// For "a=1; zul_token=abc" the first piece is passed over, the blank before the second is removed
// and "abc" is returned. A null header or no such cookie gives "", which the caller takes as no
// token.
std::string cookie_token(const char* cookie_header) {
    if (cookie_header == nullptr)
        return "";
    std::string_view rest(cookie_header);
    while (!rest.empty()) {
        auto end = rest.find(';');
        auto part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        // The name with its "=" is 10 characters. substr cuts a shorter piece at its end instead
        // of throwing, so such a piece just compares unequal.
        if (part.substr(0, 10) == "zul_token=")
            return std::string(part.substr(10));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return "";
}

void respond(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_json(SoupServerMessage* msg, const std::string& body) {
    respond(msg, 200, "application/json", body);
}

std::string request_body(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The bytes belong to `bytes`, so they are copied before the unref. An empty body can give a
    // null pointer, which std::string must not be built from.
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

void handle_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* s = static_cast<Server*>(data);
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    const char* host = soup_message_headers_get_one(in, "Host");
    const char* origin = soup_message_headers_get_one(in, "Origin");
    std::string token;
    // Query, cookie and header are tried in this order and the first non-empty token counts: a
    // wrong one in the query is not made good by a right cookie.
    if (query != nullptr) {
        if (auto* q = static_cast<const char*>(g_hash_table_lookup(query, "token")))
            token = q;
    }
    if (token.empty())
        token = cookie_token(soup_message_headers_get_one(in, "Cookie"));
    if (token.empty()) {
        if (const char* h = soup_message_headers_get_one(in, "X-Zul-Token"))
            token = h;
    }
    // Host must match exactly, so "localhost:<port>" gets a 403 as a missing Host does; a missing
    // Origin passes. This stands before the path is looked at, so it covers /test/ too.
    if (host == nullptr || s->host != host || (origin != nullptr && "http://" + s->host != origin) ||
        !same_secret(token, s->token)) {
        respond(msg, 403, "text/plain", "Forbidden");
        return;
    }
    // The page's own later requests for scripts and the like have no token in their query; this
    // cookie lets them pass.
    soup_message_headers_append(out, "Set-Cookie",
                                ("zul_token=" + s->token + "; HttpOnly; SameSite=Strict; Path=/").c_str());
    soup_message_headers_append(out, "Cache-Control", "no-store");

    const std::string method = soup_server_message_get_method(msg);
    const std::string p = path != nullptr ? path : "/";
    if (method == "POST" && p == "/invoke") {
        // Pausing lets the handler return with no answer yet, and the extra reference keeps `msg`
        // alive until the posted step has answered. That step unpauses and unrefs once, so the
        // reply callback must run exactly once.
        soup_server_message_pause(msg);
        g_object_ref(msg);
        app::handle_page_message(*s->services, request_body(msg), app::Origin::Local,
                                 [msg](std::string text) {
                                     post_main([msg, text = std::move(text)] {
                                         respond_json(msg, text);
                                         soup_server_message_unpause(msg);
                                         g_object_unref(msg);
                                     });
                                 });
        return;
    }
    if (method == "GET" && p == "/events") {
        soup_server_message_set_status(msg, 200, nullptr);
        // The length is not known ahead, hence chunked. The body is not completed here, so the
        // response stays open for deliver to add to.
        soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
        soup_message_headers_set_content_type(out, "text/event-stream", nullptr);
        // A line that begins with ":" is a comment in an event stream: the client sees bytes at
        // once, but no event.
        const std::string hello = ": connected\n\n";
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, hello.data(),
                                 hello.size());
        s->shell.add_client(msg);
        return;
    }
    if (p.rfind("/test/", 0) == 0) {
        if (method == "GET" && p == "/test/recorded")
            return respond_json(msg, app::ok_text(s->shell.recorded()));
        // With exceptions off, bad JSON gives a discarded value that is not an object, so it gets
        // the error text below, not a thrown exception.
        json body = json::parse(request_body(msg), nullptr, false);
        if (method != "POST" || !body.is_object())
            return respond_json(msg, app::err_text("expected a POST with a JSON object"));
        if (p == "/test/picker") {
            // {"path":"/tmp/a"} answers with that path; a missing, null or non-string path answers
            // with nullopt.
            const json path_value = body.value("path", json(nullptr));
            s->picker.answer(path_value.is_string()
                                 ? std::optional<std::string>(path_value.get<std::string>())
                                 : std::nullopt);
            return respond_json(msg, app::ok_text(nullptr));
        }
        if (p == "/test/biometric") {
            s->verifier.answer(body.value("biometry_type", 0) != 0, body.value("authenticate_ok", false));
            return respond_json(msg, app::ok_text(nullptr));
        }
        if (p == "/test/emit") {
            // Takes the same way as the application's events, so one without a listener is dropped
            // and the request still answers ok.
            s->shell.emit(body.value("event", ""), body.value("payload", json(nullptr)));
            return respond_json(msg, app::ok_text(nullptr));
        }
        if (p == "/test/tray")
            return respond_json(msg,
                                app::ok_text(app::on_tray_menu_event(*s->handle, body.value("item", ""))));
        if (p == "/test/second-start") {
            std::vector<std::string> args;
            for (const auto& a : body.value("args", json::array()))
                if (a.is_string())
                    args.push_back(a.get<std::string>());
            // true: the window was brought back; false: this instance is exiting.
            return respond_json(
                msg, app::ok_text(app::on_second_instance(*s->handle, args, body.value("cwd", ""))));
        }
        return respond(msg, 404, "text/plain", "Not Found");
    }
    if (method != "GET" && method != "HEAD")
        return respond(msg, 405, "text/plain", "Method Not Allowed");
    auto served = app::serve_embedded(s->context.assets, p, s->context.page_csp);
    if (!served)
        return respond(msg, 500, "text/plain", "embedded file unavailable");
    if (served->content_security_policy)
        soup_message_headers_append(out, "Content-Security-Policy", served->content_security_policy->c_str());
    respond(msg, 200, served->media_type.c_str(), served->body);
}

}  // namespace

int run_bridge_serve(platform::Platform& platform, std::ostream& out, std::ostream& err) {
    auto context = app::context_thread();
    if (!context) {
        err << "the built-in configuration failed: " << context.error() << '\n';
        return 1;
    }
    auto* s = new Server();  // lives until the process ends
    s->context = std::move(*context);
    s->token = random_token();
    s->handle.reset(new app::AppHandle{platform, s->shell, s->shell, s->tasks, &s->context});
    s->handle->register_runtime();
    // The context and the runtime have to be in place by now, as the services are built from both.
    // The shell is passed twice because it fills two roles through different bases.
    s->services = std::make_unique<app::BridgeServices>(app::BridgeServices{
        platform, s->shell, s->tasks, s->handle->runtime, *s->context.permissions, s->listeners, s->shell,
        &s->picker, s->context.package.version_text, &s->verifier});

    SoupServer* server = soup_server_new(nullptr, nullptr);
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port; the real one is read back from the server's URIs
    // below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    if (!soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error)) {
        err << "cannot listen: " << (error != nullptr ? error->message : "?") << '\n';
        return 1;
    }
    g_object_unref(address);
    GSList* uris = soup_server_get_uris(server);
    const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Set before the main loop runs, so no request is compared with an empty host.
    s->host = "127.0.0.1:" + std::to_string(port);
    soup_server_add_handler(server, nullptr, handle_request, s, nullptr);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    // GLib calls `quit` from the main loop, not inside the signal handler, so it may use GLib
    // functions.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    // std::endl flushes, so a test reading a pipe gets the URL at once. A connection made before
    // the loop runs waits in the listen queue.
    out << "ZUL_BRIDGE_URL=http://" << s->host << "/index.html?token=" << s->token << std::endl;
    g_main_loop_run(loop);
    // _exit runs no destructors and flushes no buffers, so both outputs are flushed by hand first.
    out.flush();
    // Tasks still running are not waited for, as the window does not wait for them at exit.
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace zul::testing
