#pragma once
// The argument lists that show a file in the desktop's file manager.

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace zul::platform {

// The file:// URI of an absolute path, every byte other than A-Z a-z 0-9 - . _ ~ / percent-encoded (so
// the URI holds no quote or space that could change the call it is placed in).
std::string file_uri(const Path& absolute_path);

// argv for `gdbus call` of org.freedesktop.FileManager1.ShowItems selecting `absolute_path`.
std::vector<std::string> show_items_argv(const std::string& program, const Path& absolute_path);

// argv that opens the folder holding `absolute_path` (its parent, never the entry itself).
std::vector<std::string> open_parent_argv(const std::string& program, const Path& absolute_path);

}  // namespace zul::platform
