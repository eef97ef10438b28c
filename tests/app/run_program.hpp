#pragma once
// Runs one of the built programs as a child process with a chosen environment and collects its output.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zul::testing {

struct ProgramRun {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// The folder of the built programs, from ZUL_BIN_DIR (set by the test set-up).
inline std::filesystem::path bin_dir() {
    const char* dir = std::getenv("ZUL_BIN_DIR");
    if (dir == nullptr || *dir == '\0')
        throw std::runtime_error("ZUL_BIN_DIR is not set");
    return dir;
}

// Starts `program` with `args` (argv[0] is the program path) and exactly `env`, waits for it and returns
// its exit code and both output streams.
inline ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env)
        env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program.string());
    }

    ProgramRun run;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs `zul-bridge call <command> <args>` with a private home below `home_root` (home, data and config
// folders of its own), as the scripted front-end tests do: one process per call.
inline ProgramRun run_bridge(const std::filesystem::path& home_root, const std::string& command,
                             const std::string& args = "{}") {
    const std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (home_root / "home").string()},
        {"XDG_DATA_HOME", (home_root / "data").string()},
        {"XDG_CONFIG_HOME", (home_root / "config").string()},
    };
    return run_program(bin_dir() / "zul-bridge", {"call", command, args}, env);
}

}  // namespace zul::testing
