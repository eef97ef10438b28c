/*
 * Turns session manager signals into exit requests and holds back the answer until the folders are
 * relocked. start() connects to the session bus and sends an asynchronous registration; its reply
 * stores the client path and subscribes to that client's signals. A signal marks an answer as
 * pending and calls request_exit, while exit_relock_starting() and exit_relock_done() bracket the
 * relock from whatever thread runs it. The two sides meet in Impl, where the mutex guards the
 * path, the pending flag, the inhibitor cookie and relock_done. Whichever comes last, the signal
 * or the end of the relock, sends the answer.
 */
#include "app/toolkit/session_end.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.hpp"

namespace zul::app::toolkit {

namespace {
constexpr const char* TARGET = log::TARGET_LIB;
// In milliseconds, for each call by itself: answer_locked can make two in a row, so with a silent
// session manager it may hold the mutex for up to 4000 ms.
constexpr int CALL_TIMEOUT_MS = 2000;
}  // namespace

struct SessionEndWatch::Impl {
    std::string app_id;
    std::function<void()> request_exit;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;

    // Guards the four fields below, which the main loop and the relocking thread both use. It is
    // also held during the blocking calls, so a signal that arrives meanwhile waits for them.
    std::mutex mutex;
    std::string client_path;        // empty until registered
    bool answer_pending = false;    // a QueryEndSession or EndSession waits for its answer
    std::optional<guint32> cookie;  // the logout inhibitor held
    // Set once and never cleared: from then on a QueryEndSession or EndSession is answered as soon
    // as it arrives.
    bool relock_done = false;

    ~Impl() {
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus != nullptr)
            g_object_unref(bus);
    }

    // Blocks until the reply, an error or the timeout. The caller owns a non-null reply and must
    // unref it; on null, error_text holds the reason. It needs a non-null bus, which holds because
    // callers get here only with a client path or a cookie, and neither exists without a
    // connection.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* reply_type, std::string& error_text) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus, SESSION_MANAGER_NAME, path, interface, method, args, reply_type,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
        if (reply == nullptr) {
            error_text = error != nullptr ? error->message : "no answer";
            g_clear_error(&error);
        }
        return reply;
    }

    // Answers the session manager and drops the inhibitor, each once; `mutex` held.
    void answer_locked() {
        std::string error_text;
        if (answer_pending && !client_path.empty()) {
            // Cleared before the call, so a failed answer is logged and not sent again. A later
            // QueryEndSession or EndSession sets it anew and gets its own answer.
            answer_pending = false;
            if (GVariant* r = call(client_path.c_str(), SESSION_CLIENT_INTERFACE, "EndSessionResponse",
                                   g_variant_new("(bs)", TRUE, ""), nullptr, error_text)) {
                g_variant_unref(r);
                log::info(TARGET, "Session end: folders relocked; answered the session manager");
            } else {
                log::warn(TARGET, "Session end: could not answer the session manager: {}", error_text);
            }
        }
        if (cookie) {
            if (GVariant* r = call(SESSION_MANAGER_PATH, SESSION_MANAGER_NAME, "Uninhibit",
                                   g_variant_new("(u)", *cookie), nullptr, error_text))
                g_variant_unref(r);
            // The cookie is forgotten even when Uninhibit fails, so a second pass through here
            // does not release it twice.
            cookie.reset();
        }
    }

    static void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* signal, GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view name(signal);
        if (name == "CancelEndSession") {
            log::info(TARGET, "Session end: the session manager cancelled the end of the session");
            return;
        }
        // Stop asks for an exit as the other two do, but it expects no response, so below it
        // leaves answer_pending alone.
        if (name != "QueryEndSession" && name != "EndSession" && name != "Stop")
            return;
        log::info(TARGET, "Session end: the session manager sent {}; exit requested", signal);
        {
            // Example: QueryEndSession arrives with relock_done false, so only answer_pending is
            // set and exit_relock_done() answers later. If EndSession then follows, relock_done is
            // true and the answer goes out from here.
            std::lock_guard lock(self->mutex);
            if (name != "Stop")
                self->answer_pending = true;
            // The exit relock already ran: nothing is left to wait for.
            if (self->relock_done)
                self->answer_locked();
        }
        // Called after the lock is released: the mutex is not recursive, and an exit handler that
        // reached exit_relock_starting() or exit_relock_done() on this thread would deadlock.
        self->request_exit();
    }

    void registered(const std::string& path) {
        {
            std::lock_guard lock(mutex);
            client_path = path;
        }
        // Limited to this client's own object path, so signals meant for other clients of the
        // session manager do not arrive. The path is stored first, so a signal that gets through
        // can be answered.
        subscription = g_dbus_connection_signal_subscribe(
            bus, SESSION_MANAGER_NAME, SESSION_CLIENT_INTERFACE, nullptr, path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, this, nullptr);
        log::debug(TARGET, "Session end: registered with the session manager as {}", path);
    }
};

std::unique_ptr<SessionEndWatch> SessionEndWatch::start(std::string app_id,
                                                        std::function<void()> request_exit) {
    auto impl = std::make_shared<Impl>();
    impl->app_id = std::move(app_id);
    impl->request_exit = std::move(request_exit);
    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->bus == nullptr) {
        log::debug(TARGET, "Session end: no session bus ({})", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        // The caller gets a working object even without a bus: client_path stays empty, so both
        // exit_relock methods return without calling anything.
        return std::unique_ptr<SessionEndWatch>(new SessionEndWatch(std::move(impl)));
    }
    // This points into the environment, so the variable may be unset only after g_variant_new
    // below has copied the text.
    const char* startup_id = std::getenv("DESKTOP_AUTOSTART_ID");
    // The watch lives as long as the process; the reply finds it through a reference of its own.
    auto* keep = new std::shared_ptr<Impl>(impl);
    g_dbus_connection_call(
        impl->bus, SESSION_MANAGER_NAME, SESSION_MANAGER_PATH, SESSION_MANAGER_NAME, "RegisterClient",
        g_variant_new("(ss)", impl->app_id.c_str(), startup_id != nullptr ? startup_id : ""),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the heap-allocated reference, so it is freed on the failure path too and
            // Impl stays alive until the callback ends.
            std::unique_ptr<std::shared_ptr<Impl>> self(static_cast<std::shared_ptr<Impl>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                log::debug(TARGET, "Session end: no session manager to register with ({})",
                           error != nullptr ? error->message : "no answer");
                g_clear_error(&error);
                return;
            }
            const gchar* path = nullptr;
            // The path is borrowed from the reply, so the reply is released only after
            // registered() has made its own copy.
            g_variant_get(reply, "(&o)", &path);
            (*self)->registered(path);
            g_variant_unref(reply);
        },
        keep);
    // The start-up id is the desktop's for this start only; children must not reuse it.
    ::unsetenv("DESKTOP_AUTOSTART_ID");
    return std::unique_ptr<SessionEndWatch>(new SessionEndWatch(std::move(impl)));
}

SessionEndWatch::SessionEndWatch(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SessionEndWatch::~SessionEndWatch() = default;

void SessionEndWatch::exit_relock_starting() {
    std::lock_guard lock(m_impl->mutex);
    // Without a registration there is nothing to inhibit as. With a cookie already held, a second
    // Inhibit would overwrite it and the first inhibitor could no longer be released.
    if (m_impl->client_path.empty() || m_impl->cookie)
        return;
    std::string error_text;
    if (GVariant* r = m_impl->call(SESSION_MANAGER_PATH, SESSION_MANAGER_NAME, "Inhibit",
                                   g_variant_new("(susu)", m_impl->app_id.c_str(), 0u, SESSION_INHIBIT_REASON,
                                                 SESSION_INHIBIT_LOGOUT),
                                   G_VARIANT_TYPE("(u)"), error_text)) {
        guint32 cookie = 0;
        g_variant_get(r, "(u)", &cookie);
        g_variant_unref(r);
        m_impl->cookie = cookie;
        log::debug(TARGET, "Session end: logout inhibited while the exit relock runs");
    } else {
        log::debug(TARGET, "Session end: the session manager did not take the logout inhibitor ({})",
                   error_text);
    }
}

void SessionEndWatch::exit_relock_done() {
    std::lock_guard lock(m_impl->mutex);
    // Set under the same lock as the answer, so a signal is either seen as pending here or finds
    // relock_done true and answers itself; none falls between.
    m_impl->relock_done = true;
    m_impl->answer_locked();
}

}  // namespace zul::app::toolkit
