#pragma once
// Showing a file in the desktop's file manager, in this process: org.freedesktop.FileManager1.ShowItems
// over the session bus (GIO's D-Bus), else the default application for the file's folder.

#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace zul::platform {

// The file:// URI of an absolute path, every byte other than A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const Path& absolute_path);

// The file:// URI of the folder that holds `absolute_path` (its parent, never the entry itself).
std::string parent_folder_uri(const Path& absolute_path);

// Where the file manager is asked; tests point it at a bus of their own and a stand-in for the folder's
// default application.
struct FileManagerAccess {
    std::string bus_address;  // empty: the session bus
    // Opens a folder by its URI; empty: the default application for folders (g_app_info).
    std::function<IoStatus(const std::string& folder_uri)> open_folder;
};

}  // namespace zul::platform
