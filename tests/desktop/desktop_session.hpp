#pragma once
// A private desktop for one test: an Xvfb display (-displayfd) or a headless Wayland compositor (weston's
// headless back end, rendering with pixman), a session bus of its own, fresh HOME and XDG folders, and the
// real program started in it.  Everything it starts is stopped by process id.  Waits are on state (log
// lines, window state, answers) with time-outs, never fixed sleeps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/instance.hpp"
#include "app/places.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline fs::path desktop_bin_dir() {
    const char* dir = std::getenv("ZUL_BIN_DIR");
    if (dir == nullptr || *dir == '\0')
        throw std::runtime_error("ZUL_BIN_DIR is not set");
    return dir;
}

// Screenshots are kept under the build folder: build/artifacts/desktop/<name>.png.
inline fs::path artifact_dir() {
    auto dir = desktop_bin_dir().parent_path() / "artifacts" / "desktop";
    fs::create_directories(dir);
    return dir;
}

// Polls `ready` every 50 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

struct Child {
    pid_t pid = -1;
    // Ends the child (TERM, then KILL after 5 s) and reaps it; returns its exit status.
    int stop() {
        if (pid <= 0)
            return -1;
        int status = 0;
        ::kill(pid, SIGTERM);
        if (!wait_exit(5s, &status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return status;
    }
    // Waits for the child to end by itself; false when it still runs after `timeout`.
    bool wait_exit(std::chrono::milliseconds timeout, int* status) {
        bool done = wait_until(
            [&] {
                int st = 0;
                pid_t r = ::waitpid(pid, &st, WNOHANG);
                if (r == pid) {
                    *status = st;
                    return true;
                }
                return false;
            },
            timeout);
        if (done)
            pid = -1;
        return done;
    }
};

// Starts `argv` with exactly `env`; stdout/stderr go to the files given (or /dev/null); `pass_fd` stays
// open in the child as itself; `blocked` signals start out blocked in the child.
inline Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& out_file = "/dev/null", int pass_fd = -1,
                   const sigset_t* blocked = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, pass_fd, pass_fd);  // clears close-on-exec
    std::vector<std::string> a = argv, e;
    for (const auto& [k, v] : env)
        e.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (blocked != nullptr) {
        posix_spawnattr_setsigmask(&attr, blocked);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    }
    Child c;
    int rc = ::posix_spawnp(&c.pid, av[0], &actions, &attr, av.data(), ev.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return c;
}

// Reads one line from `fd` within `timeout`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// The display server the program is shown on: X11 (Xvfb) or Wayland (weston), where GTK is made to use
// the Wayland back end (GDK_BACKEND=wayland) and no X display exists.
enum class DisplayKind { X11, Wayland };

// One top-level window as the Wayland compositor's scene graph lists it.
struct WaylandView {
    std::string title;
    std::string app_id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The mapped top-level windows in weston's scene-graph dump ("View 0 (role xdg_toplevel, ..., top-level
// window 'ZUL' of com.zul.app, ...):" followed by "position: (x, y) -> (x2, y2)").
inline std::vector<WaylandView> parse_scene_graph(const std::string& dump) {
    static const std::regex view_re(R"(role xdg_toplevel, .*top-level window '([^']*)'(?: of ([^,]+))?,)");
    static const std::regex pos_re(R"(position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\))");
    std::vector<WaylandView> views;
    std::optional<WaylandView> open;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, view_re)) {
            open = WaylandView{m[1].str(), m[2].str()};
        } else if (line.find("View ") != std::string::npos) {
            open.reset();  // a view of another role: a popup, the shell's panel
        } else if (open && std::regex_search(line, m, pos_re)) {
            open->x = std::stoi(m[1].str());
            open->y = std::stoi(m[2].str());
            open->width = std::stoi(m[3].str()) - open->x;
            open->height = std::stoi(m[4].str()) - open->y;
            views.push_back(*open);
            open.reset();
        }
    }
    return views;
}

class DesktopSession {
  public:
    // `dark`: GTK's own preference for dark (settings.ini), as a desktop without the portal sets it.
    explicit DesktopSession(bool dark = false, DisplayKind kind = DisplayKind::X11) : m_kind(kind) {
        fs::create_directories(m_tmp / "home");
        for (const char* d : {"data", "config", "cache", "state", "runtime"})
            fs::create_directories(m_tmp / d);
        fs::permissions(m_tmp / "runtime", fs::perms::owner_all);
        if (dark)
            m_tmp.write_file("config/gtk-3.0/settings.ini",
                             "[Settings]\ngtk-application-prefer-dark-theme=1\n");
        if (kind == DisplayKind::Wayland)
            start_compositor();
        else
            start_display();
        start_bus();
    }
    ~DesktopSession() {
        for (auto& c : m_apps)
            c.stop();
        for (auto& c : m_mocks)
            c.stop();
        m_bus.stop();
        m_xvfb.stop();
        m_weston.stop();
    }

    // The D-Bus mocks of the desktop tests (python-dbusmock templates beside this file).
    static fs::path mock_template(const std::string& name) {
        return fs::path(__FILE__).parent_path() / "mocks" / (name + ".py");
    }

    // Starts a mock of `bus_name` on this session's bus from the template `name` with `parameters`, and
    // waits until it owns the name.
    void start_mock(const std::string& name, const std::string& bus_name,
                    const json& parameters = json::object()) {
        m_mocks.push_back(spawn({"/usr/bin/python3", "-m", "dbusmock", "--template",
                                 mock_template(name).string(), "-p", parameters.dump()},
                                env(), (m_tmp / (name + ".out")).string()));
        if (!wait_until([&] { return has_owner(bus_name); }, 20s))
            throw std::runtime_error("the mock " + name +
                                     " did not take its name; output: " + read_text(m_tmp / (name + ".out")));
    }

    bool has_owner(const std::string& bus_name) const {
        return tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", bus_name})
                   .find("true") != std::string::npos;
    }

    // Ends the X server under the running program, as a crash of the display or the end of the session
    // does.
    void kill_display() {
        if (m_xvfb.pid > 0) {
            ::kill(m_xvfb.pid, SIGKILL);
            int status = 0;
            m_xvfb.wait_exit(10s, &status);
        }
    }

    const TempDir& tmp() const { return m_tmp; }
    // The user's data home ($XDG_DATA_HOME), which holds the data folder "ZUL"; a test may choose another
    // before it starts the program.
    fs::path data_home() const { return m_data_home; }
    void set_data_home(const fs::path& dir) {
        fs::create_directories(dir);
        m_data_home = dir;
    }
    fs::path runtime_dir() const { return m_tmp / "runtime"; }
    // Where the program's instance lock and socket are, for this session's data folder.
    fs::path instance_dir() const {
        return app::instance_dir_for(runtime_dir(), m_data_home / "ZUL", m_data_home / "com.zul.app");
    }
    fs::path log_file() const { return m_tmp / "state" / "com.zul.app" / "Zulvane.log"; }
    const std::string& display() const { return m_display; }
    DisplayKind kind() const { return m_kind; }

    // Variables added to the program's environment (e.g. the test program's shorter waits).
    std::map<std::string, std::string> extra_env;
    // Variables of the program alone, not of the tools the test runs (e.g. a PATH without them).
    std::map<std::string, std::string> program_env;

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> all = extra_env;
        all.merge(base_env());
        return all;
    }

    std::map<std::string, std::string> base_env() const {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (m_tmp / "home").string()},
            {"XDG_DATA_HOME", m_data_home.string()},
            {"XDG_STATE_HOME", (m_tmp / "state").string()},
            {"XDG_CONFIG_HOME", (m_tmp / "config").string()},
            {"XDG_CACHE_HOME", (m_tmp / "cache").string()},
            {"XDG_RUNTIME_DIR", (m_tmp / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", m_bus_address},
            // No system bus unless a test brings its own: the machine's polkit never answers a test.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (m_tmp / "no-system-bus").string()},
            {"LANG", "C.UTF-8"},
            {"NO_AT_BRIDGE", "1"}};
        if (m_kind == DisplayKind::Wayland) {
            env["WAYLAND_DISPLAY"] = m_display;
            env["GDK_BACKEND"] = "wayland";
        } else {
            env["DISPLAY"] = m_display;
        }
        return env;
    }

    // Starts `program` ("zul" or "zul-test") and waits until its window shows the page.
    Child& start(const std::string& program = "zul-test") {
        auto environment = program_env;
        environment.merge(env());
        m_apps.push_back(spawn({(desktop_bin_dir() / program).string()}, environment,
                               (m_tmp / (program + ".out")).string()));
        if (!wait_until([&] { return log_contains("Window main is shown") && !window_ids(true).empty(); },
                        60s))
            throw std::runtime_error("the window did not show; output: " +
                                     read_text(m_tmp / (program + ".out")));
        return m_apps.back();
    }

    // One request on the instance socket.  The bounds here and below guard against a hang; they are
    // generous because a window on two loaded processors can take tens of seconds to answer.
    json request(const json& message, std::chrono::milliseconds timeout = 90s) const {
        auto answer = app::send_to_instance(instance_dir(), message, timeout);
        if (!answer)
            throw std::runtime_error("instance request failed: " + answer.error());
        return *answer;
    }

    // Runs an async function body in the page once it has loaded; returns its result, throws on an error.
    json eval(const std::string& body, std::chrono::milliseconds timeout = 90s) const {
        wait_until(
            [&] {
                // Until our page has loaded the view holds an empty document of no origin.
                auto r = request(
                    json{{"kind", "eval"}, {"script", "return location.href + ' ' + document.readyState"}});
                return r.value("ok", json()) == "zul://localhost/index.html complete";
            },
            60s);
        auto r = request(json{{"kind", "eval"}, {"script", body}}, timeout);
        if (r.contains("err"))
            throw std::runtime_error("script failed: " + r["err"].dump());
        return r["ok"];
    }

    // What the page's own bridge answers for one call: {"ok": ...} or {"err": ...}.
    json invoke(const std::string& cmd, const json& args = json::object()) const {
        const json message{{"cmd", cmd}, {"args", args}};
        auto text = eval("return await window.webkit.messageHandlers.zul.postMessage(" +
                         json(message.dump()).dump() + ")");
        return json::parse(text.get<std::string>());
    }

    // Clicks the middle of the page's button that reads `label` in X window `window`, as the pointer would.
    // Throws when the page shows no such button.
    void click_button(const std::string& window, const std::string& label) const {
        auto rect = eval("const b = [...document.querySelectorAll('button')].find((e) => e.textContent === " +
                         json(label).dump() +
                         ");"
                         "if (!b) return null; const r = b.getBoundingClientRect();"
                         "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
        if (!rect.is_array())
            throw std::runtime_error("no button " + label);
        tool({"xdotool", "mousemove", "--window", window, "--sync", std::to_string(rect[0].get<int>()),
              std::to_string(rect[1].get<int>()), "click", "1"});
    }

    // Starts recording, in the page, every delivery of the named events (each registered with its own
    // listener); recorded_events() reads what has come so far.
    void record_events(const std::vector<std::string>& names) const {
        std::string listens;
        for (const auto& n : names)
            listens += "await send('event:listen', {event: " + json(n).dump() + "});\n";
        eval(R"(
      const send = (cmd, args) => window.webkit.messageHandlers.zul.postMessage(JSON.stringify({cmd, args}));
      if (!window.__recorded) {
        window.__recorded = [];
        const original = window.__zulEvent;
        window.__zulEvent = (name, payload) => { window.__recorded.push(name); if (original) original(name, payload); };
      }
    )" + listens +
             "return true;");
    }
    std::vector<std::string> recorded_events() const {
        return eval("return window.__recorded").get<std::vector<std::string>>();
    }
    // Waits up to 20 s for the page to have recorded `name`.
    bool wait_event_recorded(const std::string& name) const {
        return wait_until(
            [&] {
                const auto r = recorded_events();
                return std::find(r.begin(), r.end(), name) != r.end();
            },
            20s);
    }

    // Runs a tool on this display and returns its standard output.
    std::string tool(const std::vector<std::string>& argv) const {
        auto out = m_tmp / "tool.out";
        fs::remove(out);
        Child c = spawn(argv, env(), out.string());
        int status = 0;
        if (!c.wait_exit(20s, &status))
            c.stop();
        return read_text(out);
    }

    // The compositor's own view of the windows titled "ZUL" (Wayland sessions only): only mapped windows
    // are in its scene graph.
    std::vector<WaylandView> wayland_views() const {
        std::vector<WaylandView> views;
        for (auto& v : parse_scene_graph(tool({"weston-debug", "scene-graph"})))
            if (v.title == "ZUL")
                views.push_back(std::move(v));
        return views;
    }

    // The windows titled "ZUL": X11 window ids, or under Wayland one entry per mapped window (a window
    // that is hidden is not mapped, so `only_visible` changes nothing there).
    std::vector<std::string> window_ids(bool only_visible = false) const {
        if (m_kind == DisplayKind::Wayland) {
            std::vector<std::string> ids;
            for (const auto& v : wayland_views())
                ids.push_back(v.title);
            return ids;
        }
        std::vector<std::string> argv{"xdotool", "search"};
        if (only_visible)
            argv.push_back("--onlyvisible");
        argv.insert(argv.end(), {"--name", "^ZUL$"});
        // The search asks about every window in turn; one that a toolkit destroys meanwhile (as GTK's and
        // WebKit's do while a window comes up) ends it with BadWindow and a partial list, so it is asked
        // again.
        std::string out;
        for (int attempt = 0; attempt < 10; ++attempt) {
            out = tool(argv);
            if (out.find("X Error") == std::string::npos)
                break;
            std::this_thread::sleep_for(50ms);
        }
        std::vector<std::string> ids;
        std::string line;
        for (char c : out) {
            if (c == '\n') {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    ids.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return ids;
    }

    // The first visible window titled "ZUL", waited for up to 30 s; throws when none shows.
    std::string visible_window() const {
        std::vector<std::string> ids;
        if (!wait_until(
                [&] {
                    ids = window_ids(true);
                    return !ids.empty();
                },
                30s))
            throw std::runtime_error("no visible window titled ZUL");
        return ids.front();
    }

    // The program's bus name: the connection that serves the tray's menu ("" when none does in 20 s).
    std::string tray_owner() const {
        std::string owner;
        wait_until(
            [&] {
                const std::string names =
                    tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
                const std::regex unique("':[0-9]+\\.[0-9]+'");
                for (auto it = std::sregex_iterator(names.begin(), names.end(), unique);
                     it != std::sregex_iterator(); ++it) {
                    const std::string name = it->str().substr(1, it->str().size() - 2);
                    if (tray_menu_layout(name).find("Show Window") != std::string::npos) {
                        owner = name;
                        return true;
                    }
                }
                return false;
            },
            20s);
        return owner;
    }
    std::string tray_menu_layout(const std::string& owner) const {
        return tool({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                     "/org/ayatana/NotificationItem/com_zul_app/Menu", "--method",
                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
    }
    // Chooses the tray menu item with `label` as a tray host does: a dbusmenu "clicked" event.  Throws
    // when the menu has no such item or the call fails.
    void click_tray_item(const std::string& owner, const std::string& label) const {
        const std::string layout = tray_menu_layout(owner);
        const std::regex item("<\\(([0-9]+), \\{[^}]*'label': <'" + label + "'>");
        std::smatch m;
        if (!std::regex_search(layout, m, item))
            throw std::runtime_error("no tray item " + label + " in " + layout);
        const std::string out = tool({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                      "/org/ayatana/NotificationItem/com_zul_app/Menu", "--method",
                                      "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<0>", "0"});
        if (out.find("Error") != std::string::npos)
            throw std::runtime_error("tray item " + label + ": " + out);
    }

    // Keeps a screenshot of the window as build/artifacts/desktop/<name>.png; returns its path.
    fs::path screenshot(const std::string& name) const {
        if (m_kind == DisplayKind::Wayland)
            return wayland_screenshot(name);
        const auto window = visible_window();
        auto path = artifact_dir() / (name + ".png");
        fs::remove(path);
        tool({"import", "-window", window, path.string()});
        return path;
    }

    // A screenshot of what the page shows once it has settled: its first screen in place of "Loading...",
    // its pictures (the body's background included) decoded, its animations ended, and two captures in a
    // row the same.  False when the window kept changing for 10 s.
    bool settled_screenshot(const std::string& name) const {
        // The text caret blinks: it is hidden while the captures are taken, or a slow machine catches it in
        // two phases every time.
        eval(R"js(
          document.documentElement.style.caretColor = 'transparent';
          const deadline = performance.now() + 15000;
          while (document.querySelector('.loading-screen') && performance.now() < deadline)
            await new Promise((r) => setTimeout(r, 50));
          const urls = [...document.images].map((i) => i.src);
          for (const m of getComputedStyle(document.body).backgroundImage.matchAll(/url\("([^"]+)"\)/g))
            urls.push(m[1]);
          await Promise.all(urls.map((u) => { const i = new Image(); i.src = u; return i.decode().catch(() => null); }));
          const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
          await Promise.all(finite.map((a) => a.finished.catch(() => null)));
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          return true;
        )js",
             30s);
        std::string last;
        const bool steady = wait_until(
            [&] {
                auto now = read_text(screenshot(name));
                bool same = !now.empty() && now == last;
                last = now;
                return same;
            },
            10s);
        eval("document.documentElement.style.caretColor = ''; return true;");
        return steady;
    }

    // A settled screenshot (see above); its brightness spread.
    double painted_screenshot(const std::string& name) const {
        settled_screenshot(name);
        double spread = 0;
        wait_until([&] { return (spread = picture_spread(screenshot(name))) > 0.01; }, 10s);
        return spread;
    }

    // The picture's standard deviation of brightness (0 for a blank picture).
    static double picture_spread(const fs::path& png) {
        TempDir t;
        auto out = t / "spread";
        Child c = spawn({"/usr/bin/convert", png.string(), "-colorspace", "Gray", "-format",
                         "%[fx:standard_deviation]", "info:"},
                        {{"PATH", "/usr/bin:/bin"}}, out.string());
        int status = 0;
        c.wait_exit(20s, &status);
        try {
            return std::stod(read_text(out));
        } catch (...) {
            return 0;
        }
    }

    static std::string read_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string log_text() const { return read_text(log_file()); }
    bool log_contains(const std::string& needle) const {
        return log_text().find(needle) != std::string::npos;
    }
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
        return wait_until([&] { return log_contains(needle); }, timeout);
    }

  private:
    // Under Wayland no client may read another's pixels: weston's screenshooter (allowed by --debug)
    // captures the whole output, which is then cut to the window as the scene graph places it.
    fs::path wayland_screenshot(const std::string& name) const {
        const auto views = wayland_views();
        if (views.empty())
            throw std::runtime_error("no mapped window to take a picture of");
        const auto& v = views.front();
        const auto shots = m_tmp / "screenshots";
        fs::remove_all(shots);
        fs::create_directories(shots);
        // The screenshooter writes wayland-screenshot-<time>.png into its working folder.
        Child c = spawn({"/bin/sh", "-c", "cd \"$0\" && exec weston-screenshooter", shots.string()}, env(),
                        (m_tmp / "screenshooter.out").string());
        int status = 0;
        if (!c.wait_exit(20s, &status))
            c.stop();
        fs::path whole;
        for (const auto& e : fs::directory_iterator(shots))
            whole = e.path();
        if (whole.empty())
            throw std::runtime_error("weston-screenshooter made no picture: " +
                                     read_text(m_tmp / "screenshooter.out"));
        auto path = artifact_dir() / (name + ".png");
        fs::remove(path);
        Child crop = spawn({"/usr/bin/convert", whole.string(), "-crop",
                            std::to_string(v.width) + "x" + std::to_string(v.height) + "+" +
                                std::to_string(v.x) + "+" + std::to_string(v.y),
                            "+repage", path.string()},
                           {{"PATH", "/usr/bin:/bin"}}, (m_tmp / "crop.out").string());
        if (!crop.wait_exit(20s, &status))
            crop.stop();
        return path;
    }

    void start_compositor() {
        m_display = "wayland-zul";
        const auto socket = m_tmp / "runtime" / m_display;
        m_weston = spawn(
            {"weston", "--backend=headless-backend.so", "--use-pixman", "--width=1280", "--height=800",
             "--socket=" + m_display, "--idle-time=0", "--debug", "--shell=desktop-shell.so", "--no-config"},
            {{"PATH", "/usr/bin:/bin"},
             {"HOME", (m_tmp / "home").string()},
             {"XDG_RUNTIME_DIR", (m_tmp / "runtime").string()}},
            (m_tmp / "weston.out").string());
        // The shell's panel and background are clients of their own: once the scene graph can be read,
        // the compositor serves clients.
        if (!wait_until(
                [&] {
                    return fs::exists(socket) && !tool({"weston-debug", "scene-graph"}).empty();
                },
                20s))
            throw std::runtime_error("weston did not start: " + read_text(m_tmp / "weston.out"));
    }

    void start_display() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                        "-nolisten", "tcp", "-noreset"},
                       {{"PATH", "/usr/bin:/bin"}}, (m_tmp / "xvfb.out").string(), fds[1]);
        ::close(fds[1]);
        auto line = read_line(fds[0], 20s);
        ::close(fds[0]);
        if (!line)
            throw std::runtime_error("Xvfb did not report its display");
        m_display = ":" + *line;
    }
    void start_bus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_bus = spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                       "--print-address=" + std::to_string(fds[1])},
                      {{"PATH", "/usr/bin:/bin"}, {"HOME", (m_tmp / "home").string()}},
                      (m_tmp / "bus.out").string(), fds[1]);
        ::close(fds[1]);
        auto line = read_line(fds[0], 20s);
        ::close(fds[0]);
        if (!line)
            throw std::runtime_error("the session bus did not report its address");
        m_bus_address = *line;
    }

    DisplayKind m_kind;
    TempDir m_tmp;
    fs::path m_data_home = m_tmp / "data";
    Child m_xvfb, m_weston, m_bus;
    std::string m_display, m_bus_address;
    std::deque<Child> m_apps;
    std::deque<Child> m_mocks;
};

}  // namespace zul::testing
