#include "app/window.hpp"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>
#include <vector>

#include "app/toolkit/recent_files.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

namespace {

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

guint32 focus_time() {
    // A present without a user's time stamp may be refused by focus-stealing prevention; the hand-over
    // counts as the user's request.
    return GDK_CURRENT_TIME;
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

}  // namespace

GtkMainWindow::GtkMainWindow(const AppContext& context, PageView& view, WindowHandlers handlers)
    : m_context(context), m_view(view), m_handlers(std::move(handlers)) {}

void GtkMainWindow::create() {
    GtkWidget* page = m_view.create();
    // Until the page draws its first frame (a few seconds on a slow machine) the view shows its own
    // background: the page's, in the appearance in force, rather than the dark backdrop.
    paint_page_background();
    for (const char* setting : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
        g_signal_connect_swapped(gtk_settings_get_default(), setting,
                                 G_CALLBACK(+[](GtkMainWindow* self) { self->paint_page_background(); }),
                                 this);
    // The presses a drag starts from, the quit key, and no zoom by keys or the wheel.
    auto* on_input = +[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
        auto* self = static_cast<GtkMainWindow*>(data);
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
                    self->m_handlers.quit_shortcut();
                    return TRUE;
                }
                // No keyboard zoom.
                if ((event->key.state & GDK_CONTROL_MASK) != 0 &&
                    (key == GDK_KEY_plus || key == GDK_KEY_minus || key == GDK_KEY_equal ||
                     key == GDK_KEY_0 || key == GDK_KEY_KP_Add || key == GDK_KEY_KP_Subtract ||
                     key == GDK_KEY_KP_0))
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
    };
    g_signal_connect(page, "event", G_CALLBACK(on_input), this);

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
    g_signal_connect(
        m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            return static_cast<GtkMainWindow*>(data)->m_handlers.close_requested() ? FALSE : TRUE;
        }),
        this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkMainWindow*>(data);
                         self->m_window = nullptr;
                         self->m_view.forget();
                         self->m_handlers.destroyed();
                     }),
                     this);
    // Keyboard zoom keys reach the window before the view.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_input), this);
    gtk_container_add(GTK_CONTAINER(m_window), page);
    // What a Wayland compositor keeps to itself, said once so that a user's report of it can be read.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(m_window)))
        log::info(log::TARGET_LIB, "{}", WAYLAND_LIMITS);
    gtk_widget_show_all(m_window);
    m_view.load();
}

// The window's icon in every size the icon theme has of the program's icon (installed, 32 to 256
// pixels), so that a task switcher need not scale up the small one; the built-in 32-pixel icon where the
// theme has none.  Smallest first: GDK stops at the first icon that would pass the X server's request
// size (an X server without big requests takes no 256-pixel icon).
void GtkMainWindow::set_window_icons() {
    GList* icons = nullptr;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    const std::string name(APP_IDENTIFIER);
    if (gint* sizes = gtk_icon_theme_get_icon_sizes(theme, name.c_str())) {
        for (gint* size = sizes; *size != 0; ++size) {
            if (*size <= 0)
                continue;  // a scalable icon
            if (GdkPixbuf* pixbuf =
                    gtk_icon_theme_load_icon(theme, name.c_str(), *size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
                icons = g_list_append(icons, pixbuf);
        }
        g_free(sizes);
    }
    if (icons == nullptr) {
        icons = g_list_append(
            icons, gdk_pixbuf_new_from_data(m_context.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                            ICON_SIZE, ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr));
    }
    gtk_window_set_icon_list(GTK_WINDOW(m_window), icons);
    log::debug(log::TARGET_LIB, "Window icon in {} size(s)", g_list_length(icons));
    g_list_free_full(icons, g_object_unref);
}

void GtkMainWindow::paint_page_background() {
    m_view.set_background(page_background(prefers_dark()));
}

bool GtkMainWindow::exists() {
    return m_window != nullptr;
}

void GtkMainWindow::show() {
    if (m_window != nullptr)
        gtk_widget_show(m_window);
}

void GtkMainWindow::hide() {
    if (m_window != nullptr)
        gtk_widget_hide(m_window);
}

void GtkMainWindow::unminimize() {
    if (m_window != nullptr)
        gtk_window_deiconify(GTK_WINDOW(m_window));
}

void GtkMainWindow::focus() {
    if (m_window == nullptr)
        return;
    // A second start's token: presenting with it completes that start's startup notification (X11) or
    // activates the window by the launcher's leave (Wayland).
    if (!m_startup_id.empty()) {
        gtk_window_set_startup_id(GTK_WINDOW(m_window), m_startup_id.c_str());
        m_startup_id.clear();
    }
    gtk_window_present_with_time(GTK_WINDOW(m_window), focus_time());
}

std::expected<void, std::string> GtkMainWindow::apply_backdrop(Tint tint) {
    if (m_window == nullptr)
        return std::unexpected(std::string("window main does not exist"));
    const bool composited =
        gdk_screen_is_composited(gtk_widget_get_screen(m_window)) != FALSE &&
        gtk_widget_get_visual(m_window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window));
    m_backdrop = tint;
    if (!composited)
        m_backdrop.alpha = 255;
    if (!m_backdrop_connected) {
        g_signal_connect(
            m_window, "draw", G_CALLBACK(+[](GtkWidget* window, cairo_t* cr, gpointer data) -> gboolean {
                const Tint t = static_cast<GtkMainWindow*>(data)->m_backdrop;
                cairo_save(cr);
                // Only behind the page: where GTK draws the frame itself (under Wayland), the
                // margin around it holds the frame's soft shadow.
                if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(window))) {
                    GtkAllocation a;
                    gtk_widget_get_allocation(page, &a);
                    cairo_rectangle(cr, a.x, a.y, a.width, a.height);
                    cairo_clip(cr);
                }
                cairo_set_source_rgba(cr, t.red / 255.0, t.green / 255.0, t.blue / 255.0, t.alpha / 255.0);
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

OpResult GtkMainWindow::focus_window() {
    focus();
    return json(nullptr);
}

OpResult GtkMainWindow::start_dragging() {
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

OpResult GtkMainWindow::toggle_maximize() {
    if (m_window == nullptr)
        return json(nullptr);
    log::debug(log::TARGET_LIB, "Toggling the maximized size of window main");
    if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
        gtk_window_unmaximize(GTK_WINDOW(m_window));
    else
        gtk_window_maximize(GTK_WINDOW(m_window));
    return json(nullptr);
}

OpResult GtkMainWindow::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return json(nullptr);
}

void GtkMainWindow::open_picker(const PickerOptions& options, OpDone done) {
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

void GtkMainWindow::set_startup_id(std::string id) {
    m_startup_id = std::move(id);
}

json GtkMainWindow::state() {
    if (m_window == nullptr)
        return json{{"exists", false}};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    const bool iconified = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return json{{"exists", true},
                {"visible", static_cast<bool>(gtk_widget_get_visible(m_window))},
                {"width", w},
                {"height", h},
                {"maximized", static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(m_window)))},
                {"minimized", iconified},
                {"title", gtk_window_get_title(GTK_WINDOW(m_window))},
                {"background", m_view.background()},
                {"uri", m_view.uri()}};
}

void GtkMainWindow::request_close() {
    if (m_window != nullptr)
        gtk_window_close(GTK_WINDOW(m_window));
}

void follow_desktop_appearance() {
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

}  // namespace zul::app
