#pragma once
// The web view of window "main": the embedded page served on the program's own scheme, the page's
// messages to the bridge and the program's events to the page, the navigation and new-window policies,
// the trimmed context menu, and the page loaded again when its web process ends.  Main thread only,
// but for send_event.

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "app/app_config.hpp"
#include "app/page_bridge.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkRGBA GdkRGBA;
typedef struct _WebKitWebView WebKitWebView;

namespace zul::app {

// Whether `uri` lies under the program's own origin (null: no).
bool is_own_uri(const char* uri);

class PageView {
  public:
    // `context`, `bridge` and `listeners` outlive the view: the page's files and policy, the services its
    // messages run with, and the listeners that a fresh load of the page forgets.
    PageView(const AppContext& context, BridgeServices& bridge, ListenerBook& listeners);
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    // Makes the view, with a context that stores nothing on disk; once.  The widget belongs to the
    // container it is put in; forget() is called when that container goes.
    GtkWidget* create();
    // Loads the page at its start (APP_PAGE_URL); nothing without a view.
    void load();
    // The view went with its window: every later call does nothing and the events sent are dropped.
    void forget();

    // The background the view shows where the page draws nothing (until its first frame).
    void set_background(const GdkRGBA& colour);
    // That background as #rrggbbaa, "" without a view.
    std::string background() const;
    // The address the view shows, "" without a view or address.
    std::string uri() const;

    // Any thread: hands `event` with its payload (JSON text) to the page's __zulEvent, in the order
    // sent, from the main loop.  Both travel as JSON string literals, so no payload becomes script.
    void send_event(std::string event, std::string payload);
    // Runs `function_body` as the body of an async function in the page; `done` gets its JSON result,
    // or the script's error, or "window main does not exist" without a view.
    void evaluate(const std::string& function_body, OpDone done);

  private:
    void deliver_events();

    const AppContext& m_context;
    BridgeServices& m_bridge;
    ListenerBook& m_listeners;
    WebKitWebView* m_view = nullptr;
    std::mutex m_events_mutex;
    std::deque<std::pair<std::string, std::string>> m_events;
    bool m_events_scheduled = false;
};

}  // namespace zul::app
