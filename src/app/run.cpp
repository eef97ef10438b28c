#include "app/run.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_config.hpp"
#include "app/desktop_app.hpp"
#include "app/instance.hpp"
#include "app/lifecycle/handlers.hpp"
#include "app/main_loop.hpp"
#include "app/places.hpp"
#include "app/process_end.hpp"
#include "app/shell_hooks.hpp"
#include "app/toolkit/display_loss.hpp"
#include "app/toolkit/exit_signals.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

namespace {

[[noreturn]] void build_failure(const std::string& details) {
    std::fprintf(stderr, "error while building ZUL: %s\n", details.c_str());
    log::error(log::TARGET_LIB, "error while building ZUL: {}", details);
    end_process(BUILD_FAILURE_EXIT);
}

// The one application, for the callbacks of the window system that carry no data of their own.
DesktopApp* g_app = nullptr;

// The window system is gone: the application's exit relock runs before the process ends (nothing happens
// before the application is made).
void display_lost(const std::string& why) {
    if (g_app != nullptr)
        g_app->display_lost(why);
}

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

}  // namespace

[[noreturn]] void run(int argc, const char* const* argv, const TestHookHandler* hooks) {
    // From the first moment a logout's SIGTERM is an exit request (which relocks), never the default end.
    toolkit::catch_early_exit_signals();
    // The configuration, on a thread of its own while this one waits.
    auto context = build_context_on_thread(CONTEXT_THREAD_STACK);
    if (!context) {
        if (context.error().kind == ContextFailure::Kind::ThreadStart) {
            std::fprintf(stderr, "failed to spawn the configuration thread: %s\n",
                         context.error().text.c_str());
            std::abort();
        }
        std::fprintf(stderr, "the built-in configuration failed during its creation: %s\n",
                     context.error().text.c_str());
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
        remove_at_process_end(guard->socket_path);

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
    follow_desktop_appearance();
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
        if (auto setup = setup_app(app->app()); !setup) {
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
