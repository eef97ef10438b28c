#pragma once
// A private system bus with python-dbusmock's polkit in place of the system's: the program reaches it
// through DBUS_SYSTEM_BUS_ADDRESS.  Everything it starts is stopped by process id.

#include <string>
#include <vector>

#include "desktop_session.hpp"

namespace zul::testing {

class MockPolkit {
  public:
    static constexpr const char* NAME = "org.freedesktop.PolicyKit1";
    static constexpr const char* PATH = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr const char* INTERFACE = "org.freedesktop.PolicyKit1.Authority";

    MockPolkit() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_bus = spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                       "--print-address=" + std::to_string(fds[1])},
                      {{"PATH", "/usr/bin:/bin"}, {"HOME", m_tmp.path().string()}},
                      (m_tmp / "system-bus.out").string(), fds[1]);
        ::close(fds[1]);
        auto line = read_line(fds[0], 20s);
        ::close(fds[0]);
        if (!line)
            throw std::runtime_error("the private system bus did not report its address");
        m_address = *line;
        start_polkit();
    }
    ~MockPolkit() {
        m_polkit.stop();
        m_bus.stop();
    }

    const std::string& address() const { return m_address; }

    // Starts the mock (the template answers every action "not authorized" until told otherwise) and waits
    // until it owns polkit's name.
    void start_polkit() {
        // Debian's own Python, which has python-dbusmock, whatever else comes first on the PATH.
        m_polkit = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "polkitd"},
                         {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", m_address}},
                         (m_tmp / "polkitd.out").string());
        if (!wait_until([&] { return name_has_owner(); }, 20s))
            throw std::runtime_error("the mock polkit did not come up: " +
                                     DesktopSession::read_text(m_tmp / "polkitd.out"));
    }
    // Ends the mock: the bus stays, but nothing answers under polkit's name.
    void stop_polkit() {
        m_polkit.stop();
        wait_until([&] { return !name_has_owner(); }, 10s);
    }

    bool name_has_owner() const {
        return gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.NameHasOwner", quoted(NAME)})
                   .find("true") != std::string::npos;
    }

    // The actions the template answers "authorized" for.
    void set_allowed(const std::vector<std::string>& actions) {
        std::string list = "@as [";
        for (std::size_t i = 0; i < actions.size(); ++i)
            list += (i > 0 ? ", " : "") + quoted(actions[i]);
        mock("SetAllowed", {list + "]"});
    }
    // Replaces CheckAuthorization with Python code that sets `ret` or raises, as a real polkit answers.
    void answer_with(const std::string& python) {
        mock("AddMethod", {quoted(INTERFACE), quoted("CheckAuthorization"), quoted("(sa{sv})sa{ss}us"),
                           quoted("(bba{ss})"), quoted(python)});
    }
    // The CheckAuthorization calls the mock has seen, as gdbus prints them.
    std::string check_calls() const {
        return gdbus({"--dest", NAME, "--object-path", PATH, "--method",
                      "org.freedesktop.DBus.Mock.GetMethodCalls", quoted("CheckAuthorization")});
    }
    void clear_calls() { mock("ClearCalls", {}); }

  private:
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "'";
    }

    void mock(const std::string& method, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"--dest", NAME,       "--object-path",
                                      PATH,     "--method", "org.freedesktop.DBus.Mock." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        gdbus(argv);
    }

    std::string gdbus(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"gdbus", "call", "--address", m_address};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = m_tmp / "gdbus.out";
        std::filesystem::remove(out);
        Child c = spawn(argv, {{"PATH", "/usr/bin:/bin"}}, out.string());
        int status = 0;
        if (!c.wait_exit(20s, &status))
            c.stop();
        return DesktopSession::read_text(out);
    }

    TempDir m_tmp;
    Child m_bus, m_polkit;
    std::string m_address;
};

}  // namespace zul::testing
