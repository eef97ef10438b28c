/*
 * Routes Xlib's I/O error callback to one stored function.
 */
#include "app/toolkit/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <utility>

namespace zul::app::toolkit {

namespace {
std::function<void(const std::string&)>* g_lost = nullptr;
}

void on_display_lost(std::function<void(const std::string& why)> lost) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        return;
    // Set before the handler is installed: Xlib takes a plain function pointer, which cannot
    // capture, so it reads this global.
    g_lost = new std::function<void(const std::string&)>(std::move(lost));  // for the process's life
    XSetIOErrorHandler(+[](Display*) -> int {
        (*g_lost)("the X server closed the connection");
        return 0;
    });
}

}  // namespace zul::app::toolkit
