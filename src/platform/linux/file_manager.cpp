#include "platform/linux/file_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "log/log.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/try.hpp"

extern char** environ;

namespace zul::platform {

namespace {

// How long the file manager gets to answer before the folder is opened instead.
constexpr std::chrono::seconds SHOW_ITEMS_WAIT{10};
constexpr const char* SHOW_ITEMS_TIMEOUT_SECONDS = "8";

// The entry itself, without the empty name that a trailing "/" leaves.
Path entry_path(const Path& path) {
    Path normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// Starts `argv` with no shell, its standard streams on /dev/null and default signal handling.
IoResult<pid_t> spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const std::string& program = argv.front();
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    return pid;
}

// Waits for our child `pid` at most `limit` (ending it when it takes longer); true when it exited with 0.
bool wait_success(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return errno == ECHILD;  // reaped elsewhere: assume it worked
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

IoStatus open_parent(const FileManagerPrograms& programs, const Path& path, bool wait) {
    const pid_t pid = ZUL_TRY(spawn(open_parent_argv(programs.open_folder, path)));
    if (wait) {
        reap(pid);
        return {};
    }
    try {
        std::thread(reap, pid).detach();
    } catch (const std::system_error&) {
        reap(pid);
    }
    return {};
}

// Runs on a background thread: the file manager's answer decides whether the folder is opened instead.
void finish_reveal(FileManagerPrograms programs, Path path, pid_t show_pid) {
    if (wait_success(show_pid, SHOW_ITEMS_WAIT))
        return;
    if (auto opened = open_parent(programs, path, true); !opened) {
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

std::vector<std::string> show_items_argv(const std::string& program, const Path& absolute_path) {
    return {program,
            "call",
            "--session",
            "--timeout",
            SHOW_ITEMS_TIMEOUT_SECONDS,
            "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",
            "/org/freedesktop/FileManager1",
            "--method",
            "org.freedesktop.FileManager1.ShowItems",
            "['" + file_uri(entry_path(absolute_path)) + "']",
            "''"};
}

std::vector<std::string> open_parent_argv(const std::string& program, const Path& absolute_path) {
    return {program, entry_path(absolute_path).parent_path().native()};
}

IoStatus LinuxPlatform::reveal_in_file_manager(const Path& path) {
    if (path.empty() || !path.is_absolute()) {
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "path is not absolute"));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return last_os_error();

    auto show = spawn(show_items_argv(m_programs.dbus_call, path));
    if (!show) {
        log::debug(log::TARGET_PLATFORM, "File manager call could not start: {}", show.error().to_string());
        return open_parent(m_programs, path, false);
    }
    try {
        std::thread(finish_reveal, m_programs, path, *show).detach();
    } catch (const std::system_error&) {
        finish_reveal(m_programs, path, *show);  // no thread to spare: wait here instead
    }
    return {};
}

}  // namespace zul::platform
