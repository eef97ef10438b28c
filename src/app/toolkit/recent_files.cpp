#include "app/toolkit/recent_files.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <map>

namespace zul::app::toolkit {

namespace {

// How long an entry is watched for: the chooser's own addition comes within moments, and an entry that
// shows up later is someone else's.
constexpr std::chrono::seconds WATCH_FOR{60};

std::map<std::string, std::chrono::steady_clock::time_point>& watched() {
    static std::map<std::string, std::chrono::steady_clock::time_point> uris;
    return uris;
}

bool g_installed = false;
void (*g_save_or_reload)(GtkRecentManager*) = nullptr;

// Runs in place of the manager's own handler of its "changed" signal, which saves the list (or reads it
// again): the watched entries leave the list first, so they never reach the file.  A signal handler
// would run only after the save.
void changed_without_watched(GtkRecentManager* manager) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = watched().begin(); it != watched().end();) {
        if (now >= it->second) {
            it = watched().erase(it);
        } else if (gtk_recent_manager_has_item(manager, it->first.c_str())) {
            gtk_recent_manager_remove_item(manager, it->first.c_str(), nullptr);
            it = watched().erase(it);
        } else {
            ++it;
        }
    }
    if (g_save_or_reload != nullptr)
        g_save_or_reload(manager);
}

}  // namespace

void keep_out_of_recent_files(const std::vector<std::string>& uris) {
    if (!g_installed) {
        g_installed = true;
        auto* klass = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
        g_save_or_reload = klass->changed;
        klass->changed = changed_without_watched;
    }
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    const auto until = std::chrono::steady_clock::now() + WATCH_FOR;
    for (const auto& uri : uris) {
        if (!gtk_recent_manager_has_item(manager, uri.c_str()))
            watched()[uri] = until;
    }
}

}  // namespace zul::app::toolkit
