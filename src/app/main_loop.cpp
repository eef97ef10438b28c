/*
 * Queues a function on the GLib main loop by boxing it on the heap, since GLib carries only a
 * plain pointer.
 */
#include "app/main_loop.hpp"

#include <glib.h>

#include <utility>

namespace zul::app {

void post_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the source after one run; GLib then calls the delete below.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zul::app
