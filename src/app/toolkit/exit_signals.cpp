#include "app/toolkit/exit_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <utility>

namespace zul::app::toolkit {

namespace {

constexpr int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t g_early_signal = 0;

void note_early_signal(int) {
    g_early_signal = 1;
}

gboolean on_signal(gpointer data) {
    const auto* request_exit = static_cast<const std::function<void()>*>(data);
    (*request_exit)();
    return G_SOURCE_CONTINUE;
}

gboolean on_early_signal(gpointer data) {
    on_signal(data);
    return G_SOURCE_REMOVE;
}

}  // namespace

void catch_early_exit_signals() {
    struct sigaction action {};
    action.sa_handler = note_early_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int signal : EXIT_SIGNALS) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&unblock, signal);
    }
    // A signal blocked by whoever started the program would never arrive; one already pending arrives
    // here and is noted.
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void install_exit_signals(std::function<void()> request_exit) {
    // Lives as long as the process: the sources are never removed.
    auto* callback = new std::function<void()>(std::move(request_exit));
    for (int signal : EXIT_SIGNALS)
        g_unix_signal_add(signal, on_signal, callback);
    // Read only after GLib has taken the signals over, so none falls between the two handlers.
    if (g_early_signal != 0)
        g_idle_add_full(G_PRIORITY_HIGH, on_early_signal, callback, nullptr);
}

}  // namespace zul::app::toolkit
