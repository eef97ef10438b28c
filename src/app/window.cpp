#include "app/window.hpp"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_config.hpp"
#include "app/exit_path.hpp"
#include "app/instance.hpp"
#include "app/lifecycle/handlers.hpp"
#include "app/main_loop.hpp"
#include "app/page_bridge.hpp"
#include "app/places.hpp"
#include "app/shell_hooks.hpp"
#include "app/toolkit/display_loss.hpp"
#include "app/toolkit/exit_signals.hpp"
#include "app/toolkit/recent_files.hpp"
#include "app/toolkit/session_end.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

namespace {

// The instance socket of this process, removed when it ends (the lock goes with the process).
std::filesystem::path g_instance_socket;

[[noreturn]] void end_process(int code) {
    if (!g_instance_socket.empty())
        ::unlink(g_instance_socket.c_str());
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

[[noreturn]] void build_failure(const std::string& details) {
    std::fprintf(stderr, "error while building ZUL: %s\n", details.c_str());
    log::error(log::TARGET_LIB, "error while building ZUL: {}", details);
    end_process(BUILD_FAILURE_EXIT);
}

// The requests to close that the page answers (its close-warning choices, its exit check): asked for
// before the page listens, they wait for it rather than being lost.
bool is_held_until_listened(std::string_view event) {
    return event == "close-requested" || event == "window-close-warning";
}

// The page's background colour (its --system-background) in the light and the dark appearance.
GdkRGBA page_background(bool dark) {
    return dark ? GdkRGBA{0x1c / 255.0, 0x1c / 255.0, 0x1e / 255.0, 1} : GdkRGBA{1, 1, 1, 1};
}

// Whether the page is drawn dark: GTK's preference for dark, or a dark theme (the web view follows both).
bool prefers_dark() {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme, nullptr);
    const std::string_view name = theme != nullptr ? theme : "";
    const bool dark_theme = name.ends_with("-dark") || name.ends_with(":dark");
    g_free(theme);
    return prefer_dark != FALSE || dark_theme;
}

bool is_own_uri(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view u(uri);
    const std::string prefix = std::string(APP_ORIGIN) + "/";
    return u.substr(0, prefix.size()) == prefix;
}

class DesktopApp;
// The one application, for the callbacks of the window system that carry no data of their own.
DesktopApp* g_app = nullptr;
void display_lost(const std::string& why);

// GDK on Wayland reports a lost compositor connection only as one of these messages, and then ends the
// process itself; the exit relock has to run before that.
bool is_lost_wayland_display(std::string_view domain, std::string_view message) {
    return domain == "Gdk" && (message.find("dispatching to Wayland display") != std::string_view::npos ||
                               message.rfind("Error reading events from display", 0) == 0 ||
                               message.rfind("Error flushing display", 0) == 0);
}

// The toolkit's and its libraries' records go to the program's log under their own domain as target.
// Their debug records are many; they are written when GLib's own switch (G_MESSAGES_DEBUG) asks for them.
GLogWriterOutput write_library_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                      gpointer) {
    std::string_view domain = "glib", message;
    for (gsize i = 0; i < n_fields; ++i) {
        if (fields[i].length >= 0)
            continue;
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].value != nullptr)
            domain = static_cast<const char*>(fields[i].value);
        else if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].value != nullptr)
            message = static_cast<const char*>(fields[i].value);
    }
    static std::mutex mutex;
    static std::set<std::string, std::less<>> targets;  // loggers keep the target's text
    const char* target;
    {
        std::lock_guard lock(mutex);
        target = targets.emplace(domain).first->c_str();
    }
    if (is_lost_wayland_display(domain, message))
        display_lost(std::string(message));
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
        log::error(target, "{}", message);
    else if ((level & G_LOG_LEVEL_WARNING) != 0)
        log::warn(target, "{}", message);
    else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0)
        log::info(target, "{}", message);
    else if (!g_log_writer_default_would_drop(level, std::string(domain).c_str()))
        log::debug(target, "{}", message);
    return G_LOG_WRITER_HANDLED;
}

// Creates `dir` and its missing parents; the application's own folders are private to the user.
bool make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

class DesktopApp final : public commands::ShellHost,
                         public MainWindow,
                         public WindowOps,
                         public FolderPicker,
                         public TestHookHost {
  public:
    DesktopApp(AppContext context, const TestHookHandler* hooks)
        : m_context(std::move(context)),
          m_hooks(hooks),
          m_app{platform::linux_platform(), *this, *this, m_tasks, &m_context},
          m_services{m_app.platform,
                     *this,
                     m_tasks,
                     m_app.runtime,
                     *m_context.permissions,
                     m_listeners,
                     *this,
                     this,
                     m_context.package.version_text,
                     m_verifier.get(),
                     &m_verified},
          // The exit runs on a thread of its own: while it waits for a running operation and relocks, the
          // window goes on answering and the page shows what the exit waits for.
          m_exit([](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
                 [this] {
                     if (m_session_end)
                         m_session_end->exit_relock_starting();
                     // An exit that comes before the set-up (a signal while the program starts) runs
                     // without it: no window is made and no start-up recovery started to wait for.
                     (void)claim_start(StartClaim::Exit);
                     on_exit_requested(m_app, m_start_claim.load() != StartClaim::Exit);
                     if (m_session_end)
                         m_session_end->exit_relock_done();
                 },
                 [](int code) { end_process(code); },
                 [this] { return handle_window_close_requested(m_app); }) {
        m_listeners.on_listen([this](const std::string& event) { listened(event); });
    }

    // ---- ShellHost
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
        std::lock_guard lock(m_events_mutex);
        if (!m_listeners.has_listener(event)) {
            // A close asked for before the page listens (in its first seconds) is kept for it; any
            // other event without a listener is dropped.
            if (is_held_until_listened(event)) {
                log::debug(log::TARGET_LIB, "Keeping \"{}\" until the page listens", event);
                m_held_events[std::string(event)] = std::move(text);
            }
            return;
        }
        queue_event(std::string(event), std::move(text));
    }
    // The page now listens to `event`: what was kept for it is delivered.
    void listened(const std::string& event) {
        std::lock_guard lock(m_events_mutex);
        auto held = m_held_events.find(event);
        if (held == m_held_events.end())
            return;
        queue_event(held->first, std::move(held->second));
        m_held_events.erase(held);
    }
    void hide_main_window() override {
        post_main([this] { hide(); });
    }
    void request_exit(int code) override {
        // Claimed here, on the asking thread, so that the set-up posted behind an early signal sees it.
        (void)claim_start(StartClaim::Exit);
        m_exit.request(code);
    }
    // The window system is gone: the exit relock runs here and now (it needs no display), then the
    // process ends; never returns.
    [[noreturn]] void display_lost(const std::string& why) {
        log::warn(log::TARGET_LIB, "Lost the connection to the display ({}); exit requested", why);
        (void)claim_start(StartClaim::Exit);
        m_exit.end_now(0);
        end_process(0);
    }
    // From the set-up step on, the end of the desktop session is an exit request.
    void watch_session_end() {
        m_session_end =
            toolkit::SessionEndWatch::start(std::string(APP_IDENTIFIER), [this] { request_exit(0); });
    }
    bool recent_user_verification() override { return m_verified.recent(); }

    // ---- MainWindow
    bool exists() override { return m_window != nullptr; }
    void show() override {
        if (m_window != nullptr)
            gtk_widget_show(m_window);
    }
    void hide() override {
        if (m_window != nullptr)
            gtk_widget_hide(m_window);
    }
    void unminimize() override {
        if (m_window != nullptr)
            gtk_window_deiconify(GTK_WINDOW(m_window));
    }
    void focus() override {
        if (m_window == nullptr)
            return;
        // A second start's token: presenting with it completes that start's startup notification (X11)
        // or activates the window by the launcher's leave (Wayland).
        if (!m_startup_id.empty()) {
            gtk_window_set_startup_id(GTK_WINDOW(m_window), m_startup_id.c_str());
            m_startup_id.clear();
        }
        gtk_window_present_with_time(GTK_WINDOW(m_window), focus_time());
    }

    std::expected<void, std::string> apply_backdrop(Tint tint) override {
        if (m_window == nullptr)
            return std::unexpected(std::string("window main does not exist"));
        const bool composited =
            gdk_screen_is_composited(gtk_widget_get_screen(m_window)) != FALSE &&
            gtk_widget_get_visual(m_window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window));
        m_backdrop = tint;
        if (!composited)
            m_backdrop.alpha = 255;
        if (!m_backdrop_connected) {
            g_signal_connect(m_window, "draw",
                             G_CALLBACK(+[](GtkWidget* window, cairo_t* cr, gpointer data) -> gboolean {
                                 const Tint t = static_cast<DesktopApp*>(data)->m_backdrop;
                                 cairo_save(cr);
                                 // Only behind the page: where GTK draws the frame itself (under
                                 // Wayland), the margin around it holds the frame's soft shadow.
                                 if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(window))) {
                                     GtkAllocation a;
                                     gtk_widget_get_allocation(page, &a);
                                     cairo_rectangle(cr, a.x, a.y, a.width, a.height);
                                     cairo_clip(cr);
                                 }
                                 cairo_set_source_rgba(cr, t.red / 255.0, t.green / 255.0, t.blue / 255.0,
                                                       t.alpha / 255.0);
                                 cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                                 cairo_paint(cr);
                                 cairo_restore(cr);
                                 return FALSE;
                             }),
                             this);
            m_backdrop_connected = true;
        }
        gtk_widget_queue_draw(m_window);
        if (!composited)
            return std::unexpected(std::string("the screen is not composited; the backdrop is opaque"));
        return {};
    }

    // ---- WindowOps
    OpResult focus_window() override {
        focus();
        return json(nullptr);
    }
    OpResult start_dragging() override {
        if (m_window == nullptr)
            return json(nullptr);
        if (!m_press.held)
            return std::unexpected(std::string("No mouse button is held down to drag the window with"));
        gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(m_press.button),
                                   static_cast<gint>(m_press.x_root), static_cast<gint>(m_press.y_root),
                                   m_press.time);
        m_press.held = false;
        return json(nullptr);
    }
    OpResult toggle_maximize() override {
        if (m_window == nullptr)
            return json(nullptr);
        log::debug(log::TARGET_LIB, "Toggling the maximized size of window main");
        if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
            gtk_window_unmaximize(GTK_WINDOW(m_window));
        else
            gtk_window_maximize(GTK_WINDOW(m_window));
        return json(nullptr);
    }
    void open_picker(const PickerOptions& options, OpDone done) override;
    OpResult open_url(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error != nullptr ? error->message : "cannot open";
            g_clear_error(&error);
            return std::unexpected(text);
        }
        return json(nullptr);
    }

    // ---- TestHookHost
    void evaluate(const std::string& body, OpDone done) override;
    BridgeServices& bridge() override { return m_services; }
    AppHandle& app() override { return m_app; }
    json window_state() override {
        if (m_window == nullptr)
            return json{{"exists", false}};
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
        GdkWindow* gdk = gtk_widget_get_window(m_window);
        const bool iconified =
            gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return json{{"exists", true},
                    {"visible", static_cast<bool>(gtk_widget_get_visible(m_window))},
                    {"width", w},
                    {"height", h},
                    {"maximized", static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(m_window)))},
                    {"minimized", iconified},
                    {"title", gtk_window_get_title(GTK_WINDOW(m_window))},
                    {"background", view_background()},
                    {"uri", m_view != nullptr && webkit_web_view_get_uri(m_view) != nullptr
                                ? webkit_web_view_get_uri(m_view)
                                : ""}};
    }

    // The view's background colour as #rrggbbaa.
    std::string view_background() const {
        if (m_view == nullptr)
            return "";
        GdkRGBA c{};
        webkit_web_view_get_background_color(m_view, &c);
        char text[10];
        std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", static_cast<unsigned>(c.red * 255 + 0.5),
                      static_cast<unsigned>(c.green * 255 + 0.5), static_cast<unsigned>(c.blue * 255 + 0.5),
                      static_cast<unsigned>(c.alpha * 255 + 0.5));
        return text;
    }

    void request_close() override {
        if (m_window != nullptr)
            gtk_window_close(GTK_WINDOW(m_window));
    }

    // Who comes first of the set-up and an exit: true for the one that does.  An exit that wins runs
    // without the window and without start-up recovery.
    enum class StartClaim : int { None, Setup, Exit };
    bool claim_start(StartClaim who) {
        auto expected = StartClaim::None;
        return m_start_claim.compare_exchange_strong(expected, who);
    }

    void create_window();
    void follow_desktop_appearance();
    // The window's icon in every size the icon theme has of the program's icon (installed, 32 to 256
    // pixels), so that a task switcher need not scale up the small one; the built-in 32-pixel icon where
    // the theme has none.  Smallest first: GDK stops at the first icon that would pass the X server's
    // request size (an X server without big requests takes no 256-pixel icon).
    void set_window_icons() {
        GList* icons = nullptr;
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        const std::string name(APP_IDENTIFIER);
        if (gint* sizes = gtk_icon_theme_get_icon_sizes(theme, name.c_str())) {
            for (gint* size = sizes; *size != 0; ++size) {
                if (*size <= 0)
                    continue;  // a scalable icon
                if (GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(theme, name.c_str(), *size,
                                                                 GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
                    icons = g_list_append(icons, pixbuf);
            }
            g_free(sizes);
        }
        if (icons == nullptr) {
            icons = g_list_append(icons, gdk_pixbuf_new_from_data(
                                             m_context.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE,
                                             8, ICON_SIZE, ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr));
        }
        gtk_window_set_icon_list(GTK_WINDOW(m_window), icons);
        log::debug(log::TARGET_LIB, "Window icon in {} size(s)", g_list_length(icons));
        g_list_free_full(icons, g_object_unref);
    }
    void paint_page_background() {
        if (m_view == nullptr)
            return;
        const GdkRGBA background = page_background(prefers_dark());
        webkit_web_view_set_background_color(m_view, &background);
    }
    void handle_instance_message(const json& message, InstanceRespond respond);
    AppHandle& handle() { return m_app; }

  private:
    struct Press {
        bool held = false;
        guint button = 0;
        double x_root = 0, y_root = 0;
        guint32 time = 0;
    };

    guint32 focus_time() const {
        // A present without a user's time stamp may be refused by focus-stealing prevention; the
        // hand-over counts as the user's request.
        return GDK_CURRENT_TIME;
    }

    // With m_events_mutex held.
    void queue_event(std::string event, std::string payload) {
        m_events.emplace_back(std::move(event), std::move(payload));
        if (m_events_scheduled)
            return;
        m_events_scheduled = true;
        post_main([this] { deliver_events(); });
    }

    void deliver_events() {
        std::deque<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lock(m_events_mutex);
            batch.swap(m_events);
            m_events_scheduled = false;
        }
        if (m_view == nullptr)
            return;
        for (const auto& [name, payload] : batch) {
            // Both travel as JSON string literals, so user text in a payload can never become script.
            const std::string script =
                "window.__zulEvent && window.__zulEvent(" +
                json(name).dump(-1, ' ', false, json::error_handler_t::replace) + ", " +
                json(payload).dump(-1, ' ', false, json::error_handler_t::replace) + ");";
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer);

    AppContext m_context;
    const TestHookHandler* m_hooks;
    commands::TaskRuntime m_tasks;
    AppHandle m_app;
    ListenerBook m_listeners;
    std::unique_ptr<platform::UserVerifier> m_verifier = platform::make_polkit_verifier();
    VerificationMark m_verified;
    BridgeServices m_services;
    ExitPath m_exit;
    std::atomic<StartClaim> m_start_claim{StartClaim::None};
    std::unique_ptr<toolkit::SessionEndWatch> m_session_end;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    Press m_press;
    std::string m_startup_id;  // of the second start being handled
    Tint m_backdrop{0, 0, 0, 0};
    bool m_backdrop_connected = false;
    std::mutex m_events_mutex;
    std::deque<std::pair<std::string, std::string>> m_events;
    std::map<std::string, std::string> m_held_events;  // by name: the last payload
    bool m_events_scheduled = false;
};

void DesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_uri(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served =
        serve_embedded(self->m_context.assets, path != nullptr ? path : "/", self->m_context.page_csp);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "embedded file unavailable");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void DesktopApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    // The reply carries no frame: what the view shows now decides whether the caller is our own page
    // (every navigation away from it is refused, so every frame of it is ours too).
    const Origin origin = self->m_view != nullptr && is_own_uri(webkit_web_view_get_uri(self->m_view))
                              ? Origin::Local
                              : Origin::Remote;
    JSCContext* jsc = jsc_value_get_context(value);
    g_object_ref(jsc);
    webkit_script_message_reply_ref(reply);
    auto answer = [jsc, reply](std::string text) {
        post_main([jsc, reply, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(jsc, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(jsc);
        });
    };
    if (!jsc_value_is_string(value))
        return answer(err_text("Invalid bridge message: expected the JSON text of {\"cmd\", \"args\"}"));
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    handle_page_message(self->m_services, message, origin, std::move(answer));
}

gboolean DesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (target.rfind("mailto:", 0) == 0) {
        g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
        return TRUE;
    }
    log::info(log::TARGET_LIB, "Refused navigation to {}", target);
    return TRUE;
}

gboolean DesktopApp::on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    switch (event->type) {
        case GDK_BUTTON_PRESS:
            self->m_press = Press{true, event->button.button, event->button.x_root, event->button.y_root,
                                  event->button.time};
            break;
        case GDK_BUTTON_RELEASE:
            self->m_press.held = false;
            break;
        case GDK_KEY_PRESS: {
            const guint key = event->key.keyval;
            // Ctrl+Q quits as the tray's Quit does (the only way out on a desktop without a tray).
            if ((event->key.state & GDK_CONTROL_MASK) != 0 && (key == GDK_KEY_q || key == GDK_KEY_Q)) {
                on_quit_shortcut(self->m_app);
                return TRUE;
            }
            // No keyboard zoom.
            if ((event->key.state & GDK_CONTROL_MASK) != 0 &&
                (key == GDK_KEY_plus || key == GDK_KEY_minus || key == GDK_KEY_equal || key == GDK_KEY_0 ||
                 key == GDK_KEY_KP_Add || key == GDK_KEY_KP_Subtract || key == GDK_KEY_KP_0))
                return TRUE;
            break;
        }
        case GDK_SCROLL:
            if ((event->scroll.state & GDK_CONTROL_MASK) != 0)
                return TRUE;
            break;
        default:
            break;
    }
    return FALSE;
}

gboolean DesktopApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    return self->m_exit.close_requested() ? FALSE : TRUE;
}

void DesktopApp::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->m_exit.last_window_closed();
}

void DesktopApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A page loaded afresh has no listeners yet.
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<DesktopApp*>(data)->m_listeners.clear();
}

void DesktopApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                           : "it was ended";
    log::error(log::TARGET_LIB, "The page's web process ended ({}); loading the page again", why);
    // The page starts afresh, as at start: with a PIN stored, on the lock screen.
    post_main([self] {
        if (self->m_view != nullptr)
            webkit_web_view_load_uri(self->m_view, std::string(APP_PAGE_URL).c_str());
    });
}

gboolean DesktopApp::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer) {
    // No browser menu (its Reload would drop the user onto the lock screen); a text field keeps its
    // editing items.
    if (!webkit_hit_test_result_context_is_editable(hit))
        return TRUE;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i != nullptr; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                break;
            default:
                webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    // Separators left at either end, or two in a row, go too.
    GList* left = webkit_context_menu_get_items(menu);
    WebKitContextMenuItem* previous = nullptr;
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* i = left; i != nullptr; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator &&
            (previous == nullptr || webkit_context_menu_item_is_separator(previous) || i->next == nullptr))
            drop.push_back(item);
        else
            previous = item;
    }
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void DesktopApp::open_picker(const PickerOptions& options, OpDone done) {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title =
        options.title ? options.title->c_str() : (options.directory ? "Select Folder" : "Open");
    // The toolkit's own dialog, in this process, rather than a portal's: a portal's picker runs in another
    // process and lists what it returns among the recent files, out of this program's reach.
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        title, m_window != nullptr ? GTK_WINDOW(m_window) : nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
        options.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    struct Pending {
        OpDone done;
        bool multiple;
    };
    auto* pending = new Pending{std::move(done), options.multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
                             std::vector<std::string> picked;
                             for (GSList* u = uris; u != nullptr; u = u->next)
                                 picked.emplace_back(static_cast<const char*>(u->data));
                             g_slist_free_full(uris, g_free);
                             toolkit::keep_out_of_recent_files(picked);
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             json paths = json::array();
                             for (GSList* f = files; f != nullptr; f = f->next)
                                 paths.push_back(static_cast<const char*>(f->data));
                             g_slist_free_full(files, g_free);
                             if (p->multiple)
                                 answer = paths;
                             else if (!paths.empty())
                                 answer = paths[0];
                         }
                         p->done(answer);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     pending);
    gtk_widget_show(chooser);
}

void DesktopApp::evaluate(const std::string& body, OpDone done) {
    if (m_view == nullptr)
        return done(std::unexpected(std::string("window main does not exist")));
    auto* boxed = new OpDone(std::move(done));
    webkit_web_view_call_async_javascript_function(
        m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<OpDone> done(static_cast<OpDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value == nullptr) {
                std::string text = error != nullptr ? error->message : "script failed";
                g_clear_error(&error);
                return (*done)(std::unexpected(text));
            }
            json answer = nullptr;
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                if (text != nullptr) {
                    answer = json::parse(text, nullptr, false);
                    g_free(text);
                }
            }
            g_object_unref(value);
            (*done)(answer);
        },
        boxed);
}

void DesktopApp::create_window() {
    // The page stores nothing of its own: no cookies, storage, caches or HSTS list on disk.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web_context, std::string(APP_SCHEME).c_str(), on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::zul", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zul", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    // Until the page draws its first frame (a few seconds on a slow machine) the view shows its own
    // background: the page's, in the appearance in force, rather than the dark backdrop.
    paint_page_background();
    for (const char* setting : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
        g_signal_connect_swapped(gtk_settings_get_default(), setting,
                                 G_CALLBACK(+[](DesktopApp* self) { self->paint_page_background(); }), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "event", G_CALLBACK(on_view_event), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), m_context.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_context.window.width, m_context.window.height);
    GdkGeometry limits{};
    limits.min_width = m_context.window.min_width;
    limits.min_height = m_context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_role(GTK_WINDOW(m_window), m_context.window.label.c_str());
    if (m_context.window.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(m_window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(m_window, rgba);
        gtk_widget_set_app_paintable(m_window, TRUE);
    }
    set_window_icons();
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    // Keyboard zoom keys reach the window before the view.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_view_event), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // What a Wayland compositor keeps to itself, said once so that a user's report of it can be read.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(m_window)))
        log::info(log::TARGET_LIB, "{}", WAYLAND_LIMITS);
    gtk_widget_show_all(m_window);
    webkit_web_view_load_uri(m_view, std::string(APP_PAGE_URL).c_str());
}

// The desktop's light or dark preference (the Settings portal's color-scheme: 1 dark, 2 light, 0 none),
// applied as GTK's prefer-dark setting, which the page's prefers-color-scheme follows.  Without a portal
// GTK's own setting stays.
void apply_color_scheme(GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value == nullptr)
        return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(value);
        if (scheme == 1 || scheme == 2) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         scheme == 1 ? TRUE : FALSE, nullptr);
            log::debug(log::TARGET_LIB, "Desktop appearance: {}", scheme == 1 ? "dark" : "light");
        }
    }
    g_variant_unref(value);
}

void read_portal(GDBusConnection* bus, const char* method) {
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method,
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const bool read_one = data != nullptr;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                const bool unknown_method =
                    error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
                g_clear_error(&error);
                // An older portal knows only Read.
                if (read_one && unknown_method)
                    read_portal(G_DBUS_CONNECTION(source), "Read");
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            g_variant_unref(reply);
            apply_color_scheme(value);
        },
        std::string_view(method) == "ReadOne" ? GINT_TO_POINTER(1) : nullptr);
}

void DesktopApp::follow_desktop_appearance() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return;
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer) {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (std::string_view(ns) == "org.freedesktop.appearance" &&
                std::string_view(key) == "color-scheme")
                apply_color_scheme(value);
            else if (value != nullptr)
                g_variant_unref(value);
        },
        nullptr, nullptr);
    read_portal(bus, "ReadOne");
}

void display_lost(const std::string& why) {
    if (g_app != nullptr)
        g_app->display_lost(why);
}

void DesktopApp::handle_instance_message(const json& message, InstanceRespond respond) {
    if (auto hand_over = read_hand_over(message)) {
        m_startup_id = hand_over->startup_id;
        if (!m_startup_id.empty())
            log::info(log::TARGET_LIB, "Second start: presenting the window with the startup id {}",
                      m_startup_id);
        // An instance on its way out says so, and the second start waits for it to end.
        const bool shown = on_second_instance(m_app, hand_over->args, hand_over->cwd);
        m_startup_id.clear();
        if (!shown)
            return respond(json{{"ok", SECOND_START_EXITING}});
        return respond(json{{"ok", nullptr}});
    }
    if (m_hooks != nullptr && (*m_hooks)(message, *this, respond))
        return;
    respond(json{{"err", INSTANCE_REQUEST_REFUSED}});
}

}  // namespace

[[noreturn]] void run(int argc, const char* const* argv, const TestHookHandler* hooks) {
    // From the first moment a logout's SIGTERM is an exit request (which relocks), never the default end.
    toolkit::catch_early_exit_signals();
    // The configuration, on a thread of its own while this one waits.
    auto context = build_context_on_thread(CONTEXT_THREAD_STACK);
    if (!context) {
        if (context.error().rfind("thread: ", 0) == 0) {
            std::fprintf(stderr, "failed to spawn the configuration thread: %s\n",
                         context.error().c_str() + 8);
            std::abort();
        }
        std::fprintf(stderr, "the built-in configuration failed during its creation: %s\n",
                     context.error().c_str());
        std::fflush(stderr);
        ::_exit(BUILD_FAILURE_EXIT);
    }

    // The single-instance guard comes first: a second start hands over and ends before the log is touched.
    auto& platform = platform::linux_platform();
    auto places = program_places(platform);
    if (!places)
        build_failure(places.error());
    const auto& app_dir = places->instance_dir;
    if (!make_private_dir(app_dir.parent_path()) || !make_private_dir(app_dir))
        build_failure("cannot create " + app_dir.string());
    auto guard = acquire_instance(app_dir);
    if (!guard)
        build_failure(guard.error());
    if (!guard->primary) {
        HandOver hand_over;
        for (int i = 0; i < argc; ++i)
            hand_over.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        hand_over.startup_id = startup_id_of_environment();
        std::error_code ec;
        hand_over.cwd = std::filesystem::current_path(ec).string();
        auto answer = send_to_instance(app_dir, json::parse(encode_hand_over(hand_over)));
        // Handed over: the running instance shows its window.  An instance that is exiting (it says so, or
        // its exit relock keeps it from answering) is waited for, and this start then goes on as the
        // only one, so the user is not left without the program.
        if (answer && answer->value("ok", json()) != json(SECOND_START_EXITING)) {
            std::fflush(stderr);
            ::_exit(0);
        }
        const bool ended = lifecycle::wait_for_first_instance_exit(lifecycle::steady_clock(), [&] {
            guard = acquire_instance(app_dir);
            return guard && !guard->primary;
        });
        if (!ended || !guard) {
            std::fprintf(stderr, "ZUL is already running, but the hand-over failed: %s\n",
                         answer ? "the running instance did not end" : answer.error().c_str());
            std::fflush(stderr);
            ::_exit(0);
        }
    }

    if (guard->primary)
        g_instance_socket = guard->socket_path;

    // Logging.
    const auto& log_dir = places->log_dir;
    remove_legacy_log_dir(platform);
    if (!make_private_dir(log_dir))
        build_failure("cannot create the log folder " + log_dir.string());
    const auto log_file = log_dir / LOG_FILE_NAME;
    log::init_desktop_logging(log_file);
    // The log holds folder names and paths: only a regular file of ours, readable by the user alone.
    struct stat log_stat {};
    if (::lstat(log_file.c_str(), &log_stat) != 0 || !S_ISREG(log_stat.st_mode) ||
        ::chmod(log_file.c_str(), 0600) != 0)
        build_failure("cannot open the log file " + log_file.string());

    g_log_set_writer_func(write_library_record, nullptr, nullptr);

    // The window system.
    g_set_prgname(std::string(APP_IDENTIFIER).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        build_failure(std::string("cannot open the display") +
                      (display != nullptr ? std::string(" ") + display : ""));
    }
    gdk_set_program_class(std::string(APP_IDENTIFIER).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    auto* app = new DesktopApp(std::move(*context), hooks);  // lives until the process ends
    g_app = app;
    // The X server ends (it crashed, the session closed it): the exit relock runs before the process ends.
    toolkit::on_display_lost([](const std::string& why) { display_lost(why); });
    app->follow_desktop_appearance();
    serve_instance(guard->listen_fd, [app](const json& message, InstanceRespond respond) {
        app->handle_instance_message(message, respond);
    });

    // A logout, `kill` or Ctrl+C ends the program through the exit handler, which relocks.
    toolkit::install_exit_signals([app] { app->request_exit(0); });
    post_main([app] {
        // An exit asked for first ends the program without the window.
        if (!app->claim_start(DesktopApp::StartClaim::Setup))
            return;
        app->create_window();
        if (auto setup = setup_app(app->handle()); !setup) {
            std::fprintf(stderr, "error while setting up ZUL: %s\n", setup.error().c_str());
            log::error(log::TARGET_LIB, "error while setting up ZUL: {}", setup.error());
            end_process(BUILD_FAILURE_EXIT);
        }
        app->watch_session_end();
        log::info(log::TARGET_LIB, "Window main is shown");
    });
    gtk_main();
    end_process(0);
}

}  // namespace zul::app
