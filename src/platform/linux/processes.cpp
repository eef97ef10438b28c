// Which other processes hold given files open: every process's descriptor table under /proc.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/linux/linux_platform.hpp"
#include "platform/try.hpp"

namespace zul::platform {

namespace {

std::optional<int> parse_pid(const char* name) {
    if (name[0] == '\0')
        return std::nullopt;
    long value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return std::nullopt;
    }
    return static_cast<int>(value);
}

// True when some descriptor of the process under /proc/<pid>/fd names one of `wanted`.  A process whose
// table cannot be read (another user's, or one that just ended) holds nothing that we can see.
bool holds_any(int proc_fd, const char* pid_name, const std::set<std::string>& wanted) {
    std::string fd_dir = std::string(pid_name) + "/fd";
    int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return false;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return false;
    }
    bool found = false;
    char target[PATH_MAX];
    while (!found) {
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] == '.')
            continue;
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
            continue;
        found = wanted.contains(std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(dir);
    return found;
}

std::optional<std::string> process_name(int proc_fd, const char* pid_name) {
    std::string comm_path = std::string(pid_name) + "/comm";
    int fd = ::openat(proc_fd, comm_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    std::string name(buf, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return path_text(Path(name));
}

// The access mode of a process's descriptor, from the octal "flags:" line of /proc/<pid>/fdinfo/<fd>.
std::optional<int> descriptor_flags(int fdinfo_dir, const char* fd_name) {
    int fd = ::openat(fdinfo_dir, fd_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "flags:");
    if (line == nullptr)
        return std::nullopt;
    char* end = nullptr;
    long flags = std::strtol(line + 6, &end, 8);
    if (end == line + 6)
        return std::nullopt;
    return static_cast<int>(flags);
}

// The regular files the process holds open with write access.  A process whose table cannot be read
// (another user's, or one that just ended) holds nothing that we can see.
void collect_writers(int proc_fd, const char* pid_name, int pid, std::vector<FileWriter>& out) {
    const std::string fd_dir_name = std::string(pid_name) + "/fd";
    const std::string info_dir_name = std::string(pid_name) + "/fdinfo";
    int fd_dir = ::openat(proc_fd, fd_dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0)
        return;
    int info_dir = ::openat(proc_fd, info_dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (info_dir < 0) {
        ::close(fd_dir);
        return;
    }
    DIR* dir = ::fdopendir(fd_dir);
    if (dir == nullptr) {
        ::close(fd_dir);
        ::close(info_dir);
        return;
    }
    std::optional<std::string> name;
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        auto flags = descriptor_flags(info_dir, entry->d_name);
        if (!flags || (*flags & O_ACCMODE) == O_RDONLY)
            continue;
        struct stat st {};
        // Following the descriptor's link reaches the open file itself, whatever it is called now.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!name)
            name = process_name(proc_fd, pid_name).value_or(std::string(pid_name));
        out.push_back(FileWriter{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 pid, *name});
    }
    ::closedir(dir);
    ::close(info_dir);
}

// Calls `visit(proc_fd, pid_name, pid)` for every process under /proc but this one; the error of opening
// /proc otherwise.
template <typename Visit>
IoStatus each_other_process(Visit&& visit) {
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0)
        return std::unexpected(IoError::from_errno(errno));
    DIR* proc = ::fdopendir(proc_fd);
    if (proc == nullptr) {
        const int e = errno;
        ::close(proc_fd);
        return std::unexpected(IoError::from_errno(e));
    }
    const int self = static_cast<int>(::getpid());
    while (struct dirent* entry = ::readdir(proc)) {
        auto pid = parse_pid(entry->d_name);
        if (pid && *pid != self)
            visit(::dirfd(proc), entry->d_name, *pid);
    }
    ::closedir(proc);
    return {};
}

}  // namespace

IoResult<std::vector<FileWriter>> LinuxPlatform::files_open_for_writing() {
    std::vector<FileWriter> writers;
    ZUL_TRY(each_other_process([&](int proc_fd, const char* pid_name, int pid) {
        collect_writers(proc_fd, pid_name, pid, writers);
    }));
    return writers;
}

IoResult<std::vector<FileHolder>> LinuxPlatform::open_file_holders(const std::vector<Path>& files) {
    // /proc shows each descriptor's target as the kernel's resolved absolute path, so compare against the
    // canonical form of each file.
    std::set<std::string> wanted;
    for (const auto& file : files) {
        std::error_code ec;
        Path canonical = std::filesystem::weakly_canonical(file, ec);
        wanted.insert(ec ? file.native() : canonical.native());
    }
    if (wanted.empty())
        return std::vector<FileHolder>{};

    std::map<int, std::string> holders;
    ZUL_TRY(each_other_process([&](int proc_fd, const char* pid_name, int pid) {
        if (!holds_any(proc_fd, pid_name, wanted))
            return;
        if (auto name = process_name(proc_fd, pid_name))
            holders[pid] = std::move(*name);
    }));

    std::vector<FileHolder> result;
    result.reserve(holders.size());
    for (auto& [pid, name] : holders)
        result.push_back(FileHolder{pid, std::move(name)});
    return result;
}

}  // namespace zul::platform
