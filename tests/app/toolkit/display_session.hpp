#pragma once
// A private X display (Xvfb) and session bus for one test program, started by the test and stopped by
// process id when it ends.  The environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS) points at them meanwhile.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zul::testing {

class DisplaySession {
  public:
    DisplaySession() {
        // Keeps GTK from starting the accessibility bus, which would outlive the test's own bus.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);
        m_display = ":" + start_reading_line({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24",
                                              "-nolisten", "tcp"},
                                             m_xvfb);
        ::setenv("DISPLAY", m_display.c_str(), 1);
        m_bus = start_reading_line(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, m_dbus);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
    }
    ~DisplaySession() {
        stop(m_dbus);
        stop(m_xvfb);
    }
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    const std::string& display() const { return m_display; }
    const std::string& bus_address() const { return m_bus; }

  private:
    // Starts the program with "{fd}" in its arguments replaced by the write end of a pipe and returns the
    // first line it writes there (at most 20 s).
    static std::string start_reading_line(std::vector<std::string> args, pid_t& pid) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        for (auto& a : args) {
            if (auto at = a.find("{fd}"); at != std::string::npos)
                a.replace(at, 4, std::to_string(fds[1]));
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("could not start " + args[0]);
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            line += c;
        }
        ::close(fds[0]);
        if (line.empty()) {
            stop(pid);
            throw std::runtime_error(args[0] + " did not start");
        }
        return line;
    }

    static void stop(pid_t& pid) {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    pid_t m_xvfb = -1;
    pid_t m_dbus = -1;
    std::string m_display;
    std::string m_bus;
};

}  // namespace zul::testing
