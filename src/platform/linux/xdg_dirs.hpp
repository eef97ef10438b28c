#pragma once
// The XDG user directories file (user-dirs.dirs) of the desktop.

#include <map>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace zul::platform {

// Parses the text of user-dirs.dirs: lines NAME="value" where the value is "$HOME/..." or an absolute
// path (backslash escapes inside the quotes); comments and malformed or relative values are skipped.
// The result maps each name (XDG_DOWNLOAD_DIR, ...) to its path with $HOME replaced by `home`.
std::map<std::string, Path> parse_user_dirs(std::string_view text, const Path& home);

}  // namespace zul::platform
