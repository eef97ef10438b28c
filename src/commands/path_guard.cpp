#include "commands/path_guard.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/config/data_dir.hpp"

namespace zul::commands {
namespace {

using platform::Path;

// True when `inner` is `outer` or lies below it, compared component by component.
bool is_within(const Path& inner, const Path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;  // a trailing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// Canonical form of a folder that exists, or nothing (links resolved).
std::optional<Path> canonical_if_exists(const Path& p) {
    std::error_code ec;
    Path c = std::filesystem::canonical(p, ec);
    if (ec)
        return std::nullopt;
    return c;
}

// Canonical form of a path that may not exist yet: its nearest existing ancestor resolved, the rest
// appended as given.
Path canonical_best_effort(const Path& p) {
    std::error_code ec;
    Path c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// The folder that holds the running program's executable.
std::optional<Path> program_dir() {
    std::error_code ec;
    Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute())
        return std::nullopt;
    return exe.parent_path();
}

std::string relative_to_home(const Path& dir, const Path& home) {
    return platform::path_text(dir.lexically_relative(home));
}

}  // namespace

std::optional<std::string> refuse_unanchored_path(const std::string& path) {
    // A NUL would silently cut the path short in every system call: it names nothing that exists.
    if (path.find('\0') != std::string::npos)
        return "Cannot resolve path: " + platform::IoError::from_errno(ENOENT).to_string();
    if (!Path(path).is_absolute()) {
        return "Cannot resolve path: " +
               platform::IoError::custom(platform::IoKind::InvalidInput, "path is not absolute").to_string();
    }
    return std::nullopt;
}

std::optional<Path> resolve_lockable_path(const std::string& path, std::string& refusal,
                                          bool allow_missing_last) {
    if (auto refused = refuse_unanchored_path(path)) {
        refusal = std::move(*refused);
        return std::nullopt;
    }
    Path p(path);
    std::error_code ec;
    Path resolved = std::filesystem::canonical(p, ec);
    if (ec && allow_missing_last && ec.value() == ENOENT) {
        Path leaf = p.lexically_normal().filename();
        if (!leaf.empty() && leaf != "." && leaf != "..") {
            std::error_code parent_ec;
            Path parent = std::filesystem::canonical(p.lexically_normal().parent_path(), parent_ec);
            if (!parent_ec)
                return parent / leaf;
        }
    }
    if (ec) {
        refusal = "Cannot resolve path: " + platform::IoError::from_errno(ec.value()).to_string();
        return std::nullopt;
    }
    return resolved;
}

std::optional<std::string> check_lockable_path(platform::Platform& platform, const std::string& path,
                                               const std::vector<OccupiedFolder>& occupied,
                                               bool allow_missing_last) {
    std::string refusal;
    auto resolved_opt = resolve_lockable_path(path, refusal, allow_missing_last);
    if (!resolved_opt)
        return refusal;
    const Path& resolved = *resolved_opt;
    const std::string text = platform::path_text(resolved);

    // System folders: the folder itself and everything below it; "/" is refused as a root below.
    for (const char* dir : PROTECTED_SYSTEM_DIRS) {
        Path entry(dir);
        if (is_within(resolved, entry))
            return "Cannot lock system directory: " + std::string(dir);
        // A folder that contains a system folder contains the system: only "/" does, refused below.
    }

    // Roots of file systems, in place of drive roots.
    if (resolved == Path("/"))
        return "Cannot lock drive root: " + text;
    // The mount table holds resolved mount points already; resolving them again would block on a dead
    // network mount.
    for (const auto& m : platform.mounts()) {
        if (resolved == m.mount_point)
            return "Cannot lock drive root: " + text;
    }

    // The session's runtime folder (its sockets and the desktop's other live state), wherever it is, and
    // every folder that contains it: locking it would rename them under the running session.  The refusal
    // names the protected folder the candidate lies in, or the candidate that contains it.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && Path(runtime).is_absolute()) {
        if (auto dir = canonical_if_exists(Path(runtime))) {
            if (is_within(resolved, *dir))
                return "Cannot lock system directory: " + platform::path_text(*dir);
            if (is_within(*dir, resolved))
                return "Cannot lock system directory: " + text;
        }
    }

    auto home_opt = platform.profile_dir();
    std::optional<Path> home = home_opt ? canonical_if_exists(*home_opt) : std::nullopt;
    if (home) {
        std::vector<Path> tops;
        for (const auto& d : platform.user_special_dirs()) {
            if (auto c = canonical_if_exists(d))
                tops.push_back(*c);
        }
        for (const char* hidden : {".config", ".local"})
            tops.push_back(*home / hidden);
        // ~/.cache is refused whole below when it is the cache home, which the web view keeps its data in.
        if (platform.user_cache_dir() != Path(*home_opt / ".cache"))
            tops.push_back(*home / ".cache");
        for (const auto& top : tops) {
            if (resolved == top && top != *home) {
                return "Cannot lock ~/" + relative_to_home(top, *home) + ". Add subfolders instead.";
            }
        }
        // The profile itself and every folder that contains it (locking /home would take other users'
        // files and the program's own state with it).
        if (is_within(*home, resolved))
            return std::string("Cannot lock your home directory");
    }

    // The program's own data, log and key folders, the web view's cache, the folder that holds the
    // program itself, and every folder that contains one of them.
    std::vector<Path> own_dirs;
    if (auto data = core::config::data_dir(platform))
        own_dirs.push_back(*data);
    if (auto app_data = platform.local_app_data_dir())
        own_dirs.push_back(*app_data / APP_IDENTIFIER);
    // Hiding the PIN key would make every command read as if no PIN were set.
    if (auto key_dir = platform.protection_key_dir())
        own_dirs.push_back(*key_dir);
    // The web view keeps its data in the user's cache folder.
    if (auto cache = platform.user_cache_dir())
        own_dirs.push_back(*cache);
    // Hiding it would break the program's next start.
    if (auto program = program_dir())
        own_dirs.push_back(*program);
    {
        for (const Path& own : own_dirs) {
            Path c = canonical_best_effort(own);
            if (is_within(resolved, c) || is_within(c, resolved)) {
                return std::string("Cannot lock the app's own data directory");
            }
        }
    }

    // Overlap with a folder that is already managed, in its plain or its hidden form: one folder's lock
    // would rename the other's files behind its record.
    for (const auto& f : occupied) {
        std::vector<Path> forms{canonical_best_effort(Path(f.original_path))};
        if (f.hidden_root)
            forms.push_back(canonical_best_effort(*f.hidden_root));
        for (const auto& form : forms) {
            if (is_within(resolved, form) || is_within(form, resolved)) {
                return "Folder overlaps the managed folder " + f.original_path;
            }
        }
    }
    return std::nullopt;
}

}  // namespace zul::commands
