/*
 * Finds the current user's home, base and special folders for LinuxPlatform from the environment,
 * the password database and user-dirs.dirs. The data, config, state and cache folders come from
 * their own variable or else from a fixed path below profile_dir. The two methods for special
 * folders read user-dirs.dirs from the config folder, let parse_user_dirs expand it against the
 * home, and fall back to the usual English names. Nothing is kept between calls, so the answers
 * follow changes to the variables or the file. Folders are only named here, not created.
 */
#include "platform/linux/xdg_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_platform.hpp"

namespace zul::platform {

namespace {

// An environment value that is an absolute path; the environment is read at each call on purpose, so a
// change (a test's, or the desktop's) is seen at once.
std::optional<Path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset, so the callers go on to their fallback.
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return Path(value);
}

std::optional<Path> password_db_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (true) {
        int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the record did not fit. The buffer doubles until it holds at least 1 MiB
        // (16384 takes six doublings); a further ERANGE then ends as no home.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
            return std::nullopt;
        // pw_dir points into buf, so the path has to be copied out before buf is destroyed.
        return Path(pw.pw_dir);
    }
}

// stat follows links, so a link to a folder counts; a path that cannot be examined does not.
bool is_folder(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::map<std::string, Path> read_user_dirs(const std::optional<Path>& config_dir,
                                           const std::optional<Path>& home) {
    if (!config_dir)
        return {};
    std::ifstream in(*config_dir / "user-dirs.dirs", std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    // An empty path stands for an unknown home: entries based on $HOME are then dropped, absolute
    // ones kept.
    return parse_user_dirs(text.str(), home.value_or(Path()));
}

struct SpecialDir {
    const char* key;
    const char* default_name;
};

constexpr std::array<SpecialDir, 6> SPECIAL_DIRS{{
    {"XDG_DESKTOP_DIR", "Desktop"},
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_PICTURES_DIR", "Pictures"},
    {"XDG_MUSIC_DIR", "Music"},
    {"XDG_VIDEOS_DIR", "Videos"},
}};

}  // namespace

std::map<std::string, Path> parse_user_dirs(std::string_view text, const Path& home) {
    std::map<std::string, Path> dirs;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Stepping past the newline here lets every continue below move on to the next line. At
        // the end of the text it makes pos exceed the size, which ends the loop.
        pos = end + 1;

        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        line.remove_prefix(start);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        std::string name(line.substr(0, eq));
        // A space before the equals sign or a leading "export " also fails this test, and the line
        // is skipped.
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
            continue;
        std::string_view rest = line.substr(eq + 1);
        if (rest.empty() || rest[0] != '"')
            continue;

        std::string value;
        bool closed = false;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            char c = rest[i];
            // The escaped character is taken as it stands, so \" does not close the value. Text
            // after the closing quote is ignored.
            if (c == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        if (!closed)
            continue;

        Path path;
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            if (home.empty())
                continue;
            std::string tail = value.substr(5);
            // Appending an absolute path would replace home, so leading slashes go first:
            // "$HOME//Music" leaves "Music", and "$HOME/" leaves nothing and gives home itself.
            while (!tail.empty() && tail.front() == '/')
                tail.erase(0, 1);
            path = tail.empty() ? home : home / tail;
        } else if (value.starts_with("/")) {
            path = Path(value);
        } else {
            continue;  // only $HOME-relative and absolute values are defined
        }
        path = path.lexically_normal();
        // Normalizing keeps a trailing slash, as in "/data/Music/"; the parent path of that is
        // "/data/Music". The root stays as it is.
        if (!path.has_filename() && path != path.root_path())
            path = path.parent_path();
        // When a name occurs twice, the last valid line wins.
        dirs[name] = path;
    }
    return dirs;
}

std::optional<Path> LinuxPlatform::profile_dir() {
    if (auto home = absolute_env("HOME"))
        return home;
    return password_db_home();
}

std::optional<Path> LinuxPlatform::local_app_data_dir() {
    if (auto data_home = absolute_env("XDG_DATA_HOME"))
        return data_home;
    if (auto home = profile_dir())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<Path> LinuxPlatform::user_config_dir() {
    if (auto config_home = absolute_env("XDG_CONFIG_HOME"))
        return config_home;
    if (auto home = profile_dir())
        return *home / ".config";
    return std::nullopt;
}

std::optional<Path> LinuxPlatform::user_state_dir() {
    if (auto state_home = absolute_env("XDG_STATE_HOME"))
        return state_home;
    if (auto home = profile_dir())
        return *home / ".local" / "state";
    return std::nullopt;
}

std::optional<Path> LinuxPlatform::user_cache_dir() {
    if (auto cache_home = absolute_env("XDG_CACHE_HOME"))
        return cache_home;
    if (auto home = profile_dir())
        return *home / ".cache";
    return std::nullopt;
}

std::optional<Path> LinuxPlatform::user_runtime_dir() {
    return absolute_env("XDG_RUNTIME_DIR");
}

std::optional<Path> LinuxPlatform::downloads_dir() {
    auto home = profile_dir();
    auto dirs = read_user_dirs(user_config_dir(), home);
    // A configured folder that is not there (renamed, or a stale file) would make every download fail, so
    // it only counts when it exists; the usual folder and then the profile stand in for it.
    if (auto it = dirs.find("XDG_DOWNLOAD_DIR"); it != dirs.end() && is_folder(it->second))
        return it->second;
    if (!home)
        return std::nullopt;
    if (is_folder(*home / "Downloads"))
        return *home / "Downloads";
    // The home is returned without a check that it exists.
    return home;
}

// Results follow the order of SPECIAL_DIRS. Configured paths are not checked for existence, and
// without a home the unconfigured ones are left out, so the list can be shorter than the table.
std::vector<Path> LinuxPlatform::user_special_dirs() {
    auto home = profile_dir();
    auto dirs = read_user_dirs(user_config_dir(), home);
    std::vector<Path> result;
    for (const auto& special : SPECIAL_DIRS) {
        if (auto it = dirs.find(special.key); it != dirs.end()) {
            result.push_back(it->second);
        } else if (home) {
            result.push_back(*home / special.default_name);
        }
    }
    return result;
}

}  // namespace zul::platform
