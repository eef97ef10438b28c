#include "platform/linux/file_manager.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/try.hpp"

namespace zul::platform {

namespace {

// How long the file manager gets to answer (a first call may start it) before the folder is opened instead.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 8000;

// The entry itself, without the empty name that a trailing "/" leaves.
Path entry_path(const Path& path) {
    Path normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

std::string take_message(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// The bus the file manager is asked on: the session's, or the one at `address`.
std::expected<GDBusConnection*, std::string> connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus =
        address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
            : g_dbus_connection_new_for_address_sync(
                  address.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    if (bus == nullptr)
        return std::unexpected(take_message(error, "no session bus"));
    return bus;
}

// Asks the file manager to show the entry selected in its folder; waits for its answer.
std::expected<void, std::string> show_items(const std::string& bus_address, const Path& path) {
    GDBusConnection* bus = ZUL_TRY(connect(bus_address));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(entry_path(path)).c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        SHOW_ITEMS_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr)
        return std::unexpected(take_message(error, "no answer"));
    g_variant_unref(reply);
    return {};
}

IoStatus open_with_default_application(const std::string& folder_uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, &error))
        return std::unexpected(
            IoError::custom(IoKind::Other, take_message(error, "no application for folders")));
    return {};
}

// Runs on a thread of its own: the file manager's answer decides whether the folder is opened instead.
void reveal(const FileManagerAccess& access, const Path& path) {
    auto shown = show_items(access.bus_address, path);
    if (shown)
        return;
    log::debug(log::TARGET_PLATFORM, "The file manager did not show {}: {}; opening its folder",
               path_text(path), shown.error());
    const std::string folder = parent_folder_uri(path);
    auto opened = access.open_folder ? access.open_folder(folder) : open_with_default_application(folder);
    if (!opened) {
        log::warn(log::TARGET_PLATFORM, "Could not open the folder of {}: {}", path_text(path),
                  opened.error().to_string());
    }
}

}  // namespace

std::string file_uri(const Path& absolute_path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute_path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

std::string parent_folder_uri(const Path& absolute_path) {
    return file_uri(entry_path(absolute_path).parent_path());
}

IoStatus LinuxPlatform::reveal_in_file_manager(const Path& path) {
    if (path.empty() || !path.is_absolute()) {
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "path is not absolute"));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return last_os_error();
    // The call waits for the file manager, which may first have to start: never on the caller's thread.
    try {
        std::thread([access = m_file_manager, path] { reveal(access, path); }).detach();
    } catch (const std::system_error&) {
        reveal(m_file_manager, path);  // no thread to spare: wait here instead
    }
    return {};
}

}  // namespace zul::platform
