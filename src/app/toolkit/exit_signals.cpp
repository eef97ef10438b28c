#include "app/toolkit/exit_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <utility>

namespace zul::app::toolkit {

namespace {

gboolean on_signal(gpointer data) {
    const auto* request_exit = static_cast<const std::function<void()>*>(data);
    (*request_exit)();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void install_exit_signals(std::function<void()> request_exit) {
    // Lives as long as the process: the sources are never removed.
    auto* callback = new std::function<void()>(std::move(request_exit));
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, on_signal, callback);
}

}  // namespace zul::app::toolkit
