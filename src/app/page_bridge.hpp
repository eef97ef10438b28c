#pragma once
// The page bridge without the toolkit: one message of the page ({"cmd", "args"} as JSON text) in, one
// answer ({"ok": value} or {"err": text} as JSON text) out; the listener bookkeeping that decides which
// events reach the page.  The window and the loopback bridge both run every message through this.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/permissions.hpp"
#include "commands/runtime.hpp"
#include "commands/shell.hpp"
#include "commands/task_runtime.hpp"
#include "platform/platform.hpp"
#include "platform/user_verifier.hpp"

namespace zul::app {

using OpResult = std::expected<nlohmann::json, std::string>;
using OpDone = std::function<void(OpResult)>;

// Options of the folder and file picker.
struct PickerOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
};

// The window's side of the shell operations; every call arrives on the main thread.
class WindowOps {
  public:
    virtual ~WindowOps() = default;
    virtual OpResult focus_window() = 0;
    virtual OpResult start_dragging() = 0;
    virtual OpResult toggle_maximize() = 0;
    // Opens `url` with the system's handler.
    virtual OpResult open_url(const std::string& url) = 0;
};

// The folder and file picker; a test program puts one of its own in place of the window's.
class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // Shows the picker without blocking, on the main thread; `done` gets the path (or paths), or null when
    // cancelled.
    virtual void open_picker(const PickerOptions& options, OpDone done) = 0;
};

// Which events the page listens to; thread-safe.
class ListenerBook {
  public:
    // Registers a listener for `event` and returns its id (1, 2, …).
    std::int64_t listen(const std::string& event);
    // Removes the listener; an unknown id is no error.
    void unlisten(const std::string& event, std::int64_t id);
    bool has_listener(std::string_view event) const;
    // Forgets every listener (the page was loaded again).
    void clear();
    // Called, outside the book's lock, after each listen() with the event's name.
    void on_listen(std::function<void(const std::string& event)> listened);

  private:
    std::function<void(const std::string& event)> m_listened;
    mutable std::mutex m_mutex;
    std::int64_t m_next = 1;
    std::map<std::string, std::map<std::int64_t, bool>, std::less<>> m_listeners;
};

inline constexpr std::string_view BIOMETRIC_UNAVAILABLE_TEXT = platform::VERIFIER_UNAVAILABLE_TEXT;
// The biometric type the status query reports while the system's check can be asked (the type 1 of a
// user-consent verifier that can verify the user).
inline constexpr int SYSTEM_CHECK_TYPE = 1;

// How long a passed check of the user lets the stored PIN be read: the page asks for it at once.
inline constexpr std::chrono::seconds USER_VERIFICATION_WINDOW{5};

// When the shell's own check of the user last passed; thread-safe.
class VerificationMark {
  public:
    void mark();
    // True only within USER_VERIFICATION_WINDOW of the last mark.
    bool recent() const;

  private:
    std::atomic<std::int64_t> m_passed_ns{0};  // steady clock; 0: never
};
inline constexpr std::string_view FOREIGN_CONTENT_TEXT =
    "Calls are accepted only from the application's own page";

// Everything one message needs; the references outlive the bridge.
struct BridgeServices {
    platform::Platform& platform;
    commands::ShellHost& shell;
    commands::TaskRuntime& tasks;
    std::atomic<commands::AppRuntime*>& runtime;
    const PermissionTable& permissions;
    ListenerBook& listeners;
    WindowOps& window;
    FolderPicker* picker;  // never null
    std::string version;
    // The system's check of the user behind the biometric operations; null: none on this system.
    platform::UserVerifier* verifier = nullptr;
    // Marked whenever a check passes; null: not kept.
    VerificationMark* verified = nullptr;
};

// {"ok": value} as JSON text.
std::string ok_text(const nlohmann::json& value);
// {"err": text} as JSON text.
std::string err_text(std::string_view text);

// One page message as the page sent it: the command or shell operation, and its arguments (an object;
// absent or null arguments are an empty one).
struct PageMessage {
    std::string cmd;
    nlohmann::json args;
};

// Reads the JSON text of one page message, or gives the error text its answer carries.  Runs nothing.
std::expected<PageMessage, std::string> parse_page_message(std::string_view message);

// Runs one page message on the main thread: a shell operation passes the permission check for window
// "main" and `origin` first; a program command goes to the dispatcher (an asynchronous one answers from its
// task).  `answer` gets exactly one JSON text and may be called on any thread.
void handle_page_message(BridgeServices& services, std::string_view message, Origin origin,
                         std::function<void(std::string)> answer);

// Runs one granted shell operation (no permission check here).
void run_shell_operation(BridgeServices& services, const std::string& op, const nlohmann::json& args,
                         const CommandScope* scope, OpDone done);

}  // namespace zul::app
