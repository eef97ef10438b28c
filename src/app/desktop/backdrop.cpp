/*
 * Gives a window a see-through tinted background when its screen can show one, and logs a warning
 * when it cannot. All checks come before the first change, so a failed one leaves the window as it
 * was.
 */
#include "app/desktop/backdrop.hpp"

#include <gtk/gtk.h>

#include "log/log.hpp"

namespace zul::app::desktop {

namespace {

gboolean draw_tint(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, ACRYLIC_TINT.red / 255.0, ACRYLIC_TINT.green / 255.0, ACRYLIC_TINT.blue / 255.0,
                          ACRYLIC_TINT.alpha / 255.0);
    // SOURCE replaces the pixels, alpha included, instead of blending over them, so 125 of 255
    // leaves the window about half transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the children draw over the tint
}

}  // namespace

std::expected<void, std::string> apply_translucent_backdrop(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (screen == nullptr)
        return std::unexpected(std::string("the window has no screen"));
    if (!gdk_screen_is_composited(screen))
        return std::unexpected(std::string("the screen does not composite windows"));
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual == nullptr)
        return std::unexpected(std::string("the screen has no RGBA visual"));
    gtk_widget_set_visual(window, visual);
    // Keeps GTK from painting the theme's own background, leaving that to draw_tint.
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw_tint), nullptr);
    return {};
}

void apply_window_backdrop(GtkWidget* window) {
    if (window == nullptr)
        return;
    if (auto applied = apply_translucent_backdrop(window); !applied)
        log::warn(log::TARGET_LIB, "Could not apply window vibrancy: {}", applied.error());
}

}  // namespace zul::app::desktop
