/*
 * Draws the tray picture, stores it as a PNG and ties it to an indicator with a three-item menu.
 * build() makes the menu first, then the file, then the indicator that looks the file up by name,
 * and returns an error at the first step that fails, with Impl's destructor releasing what was
 * made so far. The indicator stays passive until show(). A chosen item travels from GTK's activate
 * signal through Impl::activated, which finds the widget's id and hands it to the menu handler.
 */
#include "app/toolkit/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>
#include <vector>

#include "platform/try.hpp"

namespace zul::app::toolkit {

namespace {

// The id is what the menu handler receives, so it is part of the contract with the caller; the
// label is only shown.
struct MenuItem {
    const char* id;
    const char* label;
};
// In menu order; plain text, no separator, no shortcut.
constexpr MenuItem MENU_ITEMS[] = {{"show", "Show Window"}, {"lock_all", "Lock All"}, {"quit", "Quit"}};

// The logo on a dark rounded tile with a light edge: the logo's light half would fade into a light panel,
// its slate half into a dark one; the tile reads on the first, the edge and the logo on the second.
GdkPixbuf* tray_picture(const RgbaImage& icon) {
    // The tile is laid out from the width on both axes, so the icon is expected to be square.
    const int size = icon.width;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, icon.height);
    cairo_t* cr = cairo_create(surface);
    // The inset is half the 1.5 line width, so the outer side of the edge touches the border of
    // the picture without being cut off. For a 32-pixel icon the edge length is 30.5 and the
    // radius 7.04, which puts the corner centres at 7.79 and 24.21.
    const double inset = 0.75, radius = size * 0.22, edge = size - 2 * inset;
    cairo_new_sub_path(cr);
    // The four arcs run clockwise from the top right corner; cairo joins each to the one before
    // with a straight line, which makes the sides.
    cairo_arc(cr, inset + edge - radius, inset + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, inset + edge - radius, inset + edge - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, inset + radius, inset + edge - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, inset + radius, inset + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x1e / 255.0, 0x29 / 255.0, 0x3b / 255.0);
    // Keeps the path, because the stroke below draws the light edge along the same outline.
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1.5);
    cairo_set_source_rgb(cr, 0xe2 / 255.0, 0xe8 / 255.0, 0xf0 / 255.0);
    cairo_stroke(cr);
    // Wraps the caller's pixels without copying them, so they must stay valid until the logo has
    // been painted.
    GdkPixbuf* logo = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
    const double scale = 0.72;
    // Moves before scaling, so the offset counts in whole-picture pixels: at 32 pixels the logo is
    // 23.04 wide and starts at 4.48, which centres it.
    cairo_translate(cr, size * (1 - scale) / 2, icon.height * (1 - scale) / 2);
    cairo_scale(cr, scale, scale);
    gdk_cairo_set_source_pixbuf(cr, logo, 0, 0);
    cairo_paint(cr);
    g_object_unref(logo);
    cairo_destroy(cr);
    GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, size, icon.height);
    cairo_surface_destroy(surface);
    return picture;
}

std::expected<std::filesystem::path, std::string> write_icon(const RgbaImage& icon,
                                                             const std::filesystem::path& dir) {
    // GdkPixbuf gets a bare pointer and trusts the dimensions, so a span of the wrong length has
    // to be refused here. A 32 by 32 icon needs exactly 4096 bytes; the factors are widened first
    // so that the product is not computed in int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() !=
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        return std::unexpected(std::string(MISSING_ICON_ERROR));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected("Could not create the tray icon folder " + dir.string() + ": " + ec.message());
    GdkPixbuf* pixbuf = tray_picture(icon);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    // If encoding fails, the write below is skipped and error keeps the encoder's reason;
    // otherwise error is still null, as g_file_set_contents requires.
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    auto file = dir / TRAY_ICON_NAME;
    file += ".png";
    // Written whole under a temporary name and then renamed, so a host never reads half a file.
    if (encoded && g_file_set_contents(file.c_str(), buffer, static_cast<gssize>(size), &error)) {
        g_free(buffer);
        return file;
    }
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_free(buffer);
    return std::unexpected("Could not write the tray icon " + file.string() + ": " + reason);
}

}  // namespace

struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    MenuHandler on_menu;
    // The widgets are borrowed: the menu owns them, and they are used here only to find the id of
    // an activated item.
    std::vector<std::pair<GtkWidget*, std::string>> items;

    ~Impl() {
        if (indicator != nullptr)
            g_object_unref(indicator);
        if (menu != nullptr)
            g_object_unref(menu);
    }

    // The id passed on refers to the string stored in items, so a handler that keeps it beyond the
    // call must copy it.
    static void activated(GtkMenuItem* item, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        for (const auto& [widget, id] : impl->items) {
            if (widget == GTK_WIDGET(item) && impl->on_menu)
                impl->on_menu(id);
        }
    }
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(const std::optional<RgbaImage>& icon,
                                                              const std::filesystem::path& icon_dir,
                                                              MenuHandler on_menu) {
    if (!icon)
        return std::unexpected(std::string(MISSING_ICON_ERROR));
    auto impl = std::make_unique<Impl>();
    impl->on_menu = std::move(on_menu);
    impl->menu = gtk_menu_new();
    if (impl->menu == nullptr)
        return std::unexpected(std::string("Could not create the tray menu"));
    // A new menu has a floating reference; sinking it makes Impl an owner, which the unref in the
    // destructor relies on, also when build() returns early.
    g_object_ref_sink(impl->menu);
    for (const auto& item : MENU_ITEMS) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
        // The raw pointer stays good after build() returns, since moving the unique_ptr into the
        // Tray does not move the Impl itself.
        g_signal_connect(widget, "activate", G_CALLBACK(Impl::activated), impl.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
        gtk_widget_show(widget);
        // The order matters: the first entry becomes the target of the middle click below, so
        // "show" has to stay first in MENU_ITEMS.
        impl->items.emplace_back(widget, item.id);
    }

    auto file = ZUL_TRY(write_icon(*icon, icon_dir));
    impl->indicator = app_indicator_new_with_path(
        TRAY_ICON_ID, TRAY_ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (impl->indicator == nullptr)
        return std::unexpected(std::string("Could not create the tray icon"));
    app_indicator_set_title(impl->indicator, TRAY_TITLE);
    app_indicator_set_icon_full(impl->indicator, TRAY_ICON_NAME, TRAY_TITLE);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // The item protocol reports no double click; its secondary activation (a middle click) shows the
    // window, as the "Show Window" item does.
    app_indicator_set_secondary_activate_target(impl->indicator, impl->items.front().first);
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl), std::move(file)));
}

Tray::Tray(std::unique_ptr<Impl> impl, std::filesystem::path icon_file)
    : m_impl(std::move(impl)), m_icon_file(std::move(icon_file)) {}

Tray::~Tray() = default;

// The indicator is never null here, because build() creates a Tray only after the indicator was
// made.
void Tray::show() {
    app_indicator_set_status(m_impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Borrowed; the caller must take its own reference to keep the menu beyond this Tray.
GtkWidget* Tray::menu() const {
    return m_impl->menu;
}

}  // namespace zul::app::toolkit
