/*
 * Serves the embedded page to a WebKit view and carries traffic both ways between that page and
 * the program. A page message arrives as a script message, gets its origin from the address the
 * view shows, runs through handle_page_message and is answered on the main loop. Events go the
 * other way: send_event queues them under a mutex from any thread, and one posted deliver_events
 * runs them as scripts. The view pointer is borrowed from the widget tree, so create() comes
 * first, and after forget() the methods that use the view find it null and do nothing or report
 * its absence.
 */
#include "app/page_view.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "app/embedded.hpp"
#include "app/main_loop.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

// The slash added to the origin makes the comparison end at a host boundary: an address whose host
// merely begins with the origin's text does not match, and neither does the bare origin without a
// slash.
bool is_own_uri(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view u(uri);
    const std::string prefix = std::string(APP_ORIGIN) + "/";
    return u.substr(0, prefix.size()) == prefix;
}

namespace {

// The program's own scheme: the embedded files, the page with its content security policy; any other
// host is not found.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const AppContext*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_uri(uri)) {
        // WebKit keeps its own copy of the error, so it is freed here once the request is
        // finished. Each path through this function finishes the request once; an unfinished one
        // would leave the load hanging.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_embedded(context.assets, path != nullptr ? path : "/", context.page_csp);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "embedded file unavailable");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    // g_bytes_new copies the body, because `served` is gone when this function returns while
    // WebKit may still be reading the stream. The stream then holds its own reference to the
    // bytes, and the response one to the stream, so the local references are dropped at once.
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
    // The response takes ownership of the headers, which is why they are not released here, unlike
    // the response itself.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Only the program's own page is navigated to; a mail link goes to the system's handler, anything else
// is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // This case has to come first: a response decision is not a navigation decision, so the cast
    // below would not hold for it. The navigation that led to the response has been decided by
    // then.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // A request for a new window is refused even for an address of our own, since only a
    // navigation action passes this test.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The decision is settled before the mail link is launched, so the view stays on its page
    // whether or not a handler starts. Returning TRUE keeps WebKit's default handling from
    // deciding a second time.
    webkit_policy_decision_ignore(decision);
    if (target.rfind("mailto:", 0) == 0) {
        g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
        return TRUE;
    }
    log::info(log::TARGET_LIB, "Refused navigation to {}", target);
    return TRUE;
}

// The page opens no window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    // No browser menu (its Reload would drop the user onto the lock screen); a text field keeps its
    // editing items.
    if (!webkit_hit_test_result_context_is_editable(hit))
        return TRUE;
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. The copy
    // holds the same item pointers, and only its links are freed afterwards.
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
                // The list above names what stays; an item WebKit adds under some other action is
                // removed without a change here.
                webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    // Separators left at either end, or two in a row, go too.
    GList* left = webkit_context_menu_get_items(menu);
    WebKitContextMenuItem* previous = nullptr;
    // Collected first and removed after the loop, because this loop walks the menu's own list.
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
    // TRUE suppresses the menu, so a field left with no items shows none instead of an empty
    // popup.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// One message of the page, run through the bridge; the answer goes back on the main loop.
void on_page_message(BridgeServices& bridge, Origin origin, JSCValue* value,
                     WebKitScriptMessageReply* reply) {
    JSCContext* jsc = jsc_value_get_context(value);
    // Both objects have to survive until the answer, which may come long after this signal handler
    // returns. The two references taken here are released in the posted task, so `answer` must run
    // exactly once: a second call would release them too often, no call would leak them.
    g_object_ref(jsc);
    webkit_script_message_reply_ref(reply);
    auto answer = [jsc, reply](std::string text) {
        // The answer may be given on any thread, while the script value and the reply are touched
        // only on the main loop.
        post_main([jsc, reply, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(jsc, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(jsc);
        });
    };
    // The page has to send JSON text, not an object: a message {cmd: "x"} posted as an object ends
    // here with an error, through the same answer path that releases the references.
    if (!jsc_value_is_string(value))
        return answer(err_text("Invalid bridge message: expected the JSON text of {\"cmd\", \"args\"}"));
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    handle_page_message(bridge, message, origin, std::move(answer));
}

}  // namespace

PageView::PageView(const AppContext& context, BridgeServices& bridge, ListenerBook& listeners)
    : m_context(context), m_bridge(bridge), m_listeners(listeners) {}

GtkWidget* PageView::create() {
    // The page stores nothing of its own: no cookies, storage, caches or HSTS list on disk.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    // The handler gets the address of m_context as its data and reads it on each request, so the
    // context must stay where it is for as long as pages are served. The cast only fits the
    // untyped pointer; on_scheme_request turns it back into a const reference.
    webkit_web_context_register_uri_scheme(web_context, std::string(APP_SCHEME).c_str(), on_scheme_request,
                                           const_cast<AppContext*>(&m_context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail after "::" must equal the handler name registered below. The signal is connected
    // before that registration so that no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::zul",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
                         auto* self = static_cast<PageView*>(data);
                         // The reply carries no frame: what the view shows now decides whether the caller
                         // is our own page (every navigation away from it is refused, so every frame of it
                         // is ours too).
                         const Origin origin =
                             is_own_uri(self->uri().c_str()) ? Origin::Local : Origin::Remote;
                         on_page_message(self->m_bridge, origin, value, reply);
                     }),
                     this);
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

    // The context and the content manager can be given only at construction, hence g_object_new
    // with properties. The new widget's reference is floating and is taken over by the container,
    // so m_view owns nothing.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content, "settings", settings, nullptr));
    // The view holds references of its own to both objects by now.
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    // A page loaded afresh has no listeners yet.
    g_signal_connect(m_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // Cleared at the start of a load, not at its end: scripts of the new page
                         // call listen() while it is still loading, and a later clear would lose
                         // those listeners.
                         if (event == WEBKIT_LOAD_STARTED)
                             static_cast<PageView*>(data)->m_listeners.clear();
                     }),
                     this);
    g_signal_connect(m_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto* self = static_cast<PageView*>(data);
                         const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? "it exceeded its memory limit"
                                               : "it was ended";
                         log::error(log::TARGET_LIB,
                                    "The page's web process ended ({}); loading the page again", why);
                         // The page starts afresh, as at start: with a PIN stored, on the lock screen.
                         post_main([self] { self->load(); });
                     }),
                     this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
    return GTK_WIDGET(m_view);
}

void PageView::load() {
    if (m_view != nullptr)
        webkit_web_view_load_uri(m_view, std::string(APP_PAGE_URL).c_str());
}

void PageView::forget() {
    m_view = nullptr;
}

void PageView::set_background(const GdkRGBA& colour) {
    if (m_view != nullptr)
        webkit_web_view_set_background_color(m_view, &colour);
}

std::string PageView::background() const {
    if (m_view == nullptr)
        return "";
    GdkRGBA c{};
    webkit_web_view_get_background_color(m_view, &c);
    // Nine characters and the terminating zero fit exactly. Channels run from 0 to 1, and adding
    // 0.5 rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128, written "80", and opaque white
    // is "#ffffffff".
    char text[10];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", static_cast<unsigned>(c.red * 255 + 0.5),
                  static_cast<unsigned>(c.green * 255 + 0.5), static_cast<unsigned>(c.blue * 255 + 0.5),
                  static_cast<unsigned>(c.alpha * 255 + 0.5));
    return text;
}

std::string PageView::uri() const {
    // WebKit gives null until a first load has begun; the empty text then fails is_own_uri, so a
    // message at that point would count as remote.
    const char* uri = m_view != nullptr ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri != nullptr ? uri : "";
}

void PageView::send_event(std::string event, std::string payload) {
    std::lock_guard lock(m_events_mutex);
    m_events.emplace_back(std::move(event), std::move(payload));
    // One posted task empties the whole queue, so an event that finds a delivery pending only
    // joins it. Three events sent before the main loop turns cost one task and reach the page in
    // the order sent.
    if (m_events_scheduled)
        return;
    m_events_scheduled = true;
    post_main([this] { deliver_events(); });
}

void PageView::deliver_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(m_events_mutex);
        // Taking the batch and clearing the flag happen under one lock. An event sent before it is
        // in this batch, and one sent after it sees the flag cleared and posts a new delivery, so
        // none is left waiting. The scripts then run without the lock, so senders are not held up.
        batch.swap(m_events);
        m_events_scheduled = false;
    }
    if (m_view == nullptr)
        return;
    for (const auto& [name, payload] : batch) {
        // The guard skips a page that has not defined its receiver yet; that event is lost, not
        // kept. A payload {"a":1} is dumped again as the string "{\"a\":1}", which the receiver
        // has to parse. Invalid UTF-8 is replaced, where the default handler would throw.
        const std::string script = "window.__zulEvent && window.__zulEvent(" +
                                   json(name).dump(-1, ' ', false, json::error_handler_t::replace) + ", " +
                                   json(payload).dump(-1, ' ', false, json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

void PageView::evaluate(const std::string& body, OpDone done) {
    if (m_view == nullptr)
        return done(std::unexpected(std::string("window main does not exist")));
    // The C callback carries one pointer, so `done` moves to the heap. The callback's unique_ptr
    // takes it back and frees it on each way out.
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
            // A script that returns nothing yields null, as does a value that has no JSON form.
            // Parsing runs with exceptions off, so none can pass through the C caller.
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

}  // namespace zul::app
