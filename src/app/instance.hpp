#pragma once
// One running instance per user data home: an exclusive lock on a file in the application's folder and a
// Unix socket beside it, through which a second start hands over its arguments and working directory.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::app {

inline constexpr const char* INSTANCE_LOCK_NAME = "instance.lock";
inline constexpr const char* INSTANCE_SOCKET_NAME = "instance.sock";
// Largest message either side accepts, and the longest the first instance waits for one to arrive.
inline constexpr std::size_t INSTANCE_MESSAGE_MAX_BYTES = 64 * 1024;
inline constexpr std::chrono::milliseconds INSTANCE_READ_TIMEOUT{5000};
// How long a second start tries to reach a first instance that holds the lock but may not listen yet,
// and how long it waits for the answer.
inline constexpr std::chrono::milliseconds INSTANCE_CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds INSTANCE_ANSWER_TIMEOUT{10000};

// The answer ({"ok": this}) of a first instance that is exiting to a second start's hand-over.
inline constexpr const char* SECOND_START_EXITING = "exiting";

// The hand-over of a second start.  `startup_id` is the launcher's token for the window that start
// would have opened (DESKTOP_STARTUP_ID on X11, XDG_ACTIVATION_TOKEN on Wayland), empty when none was
// given; the running instance presents its window with it, which completes the launcher's startup
// notification.
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    std::string startup_id;
};

// The startup token this process was started with: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID, else "".
std::string startup_id_of_environment();

// One message: a JSON object on one line.  A hand-over is {"kind": "second-start", "args": [...],
// "cwd": "...", "startup_id": "..."} (startup_id only when there is one); test programs add kinds of
// their own.
std::string encode_message(const nlohmann::json& message);
std::string encode_hand_over(const HandOver& hand_over);

// Reads one message from the bytes received so far: nothing yet while no line feed has arrived, an error
// when the bytes pass INSTANCE_MESSAGE_MAX_BYTES or the line is no JSON object.
std::expected<std::optional<nlohmann::json>, std::string> decode_message(std::string_view received);

// The hand-over held by a decoded message, or an error naming what is wrong.
std::expected<HandOver, std::string> read_hand_over(const nlohmann::json& message);

// The result of taking the guard.
struct InstanceGuard {
    bool primary = false;  // false: another instance holds the lock
    int lock_fd = -1;      // kept open for the life of the process (primary only)
    int listen_fd = -1;    // listening socket, non-blocking (primary only)
    std::filesystem::path socket_path;
};

// Takes the lock in `dir` (which must exist); the winner binds and listens on the socket beside it.
std::expected<InstanceGuard, std::string> acquire_instance(const std::filesystem::path& dir);

// A second start: sends `message` to the instance listening in `dir`, waits for its one-line answer and
// returns it; only a peer of the same user is accepted.
std::expected<nlohmann::json, std::string> send_to_instance(
    const std::filesystem::path& dir, const nlohmann::json& message,
    std::chrono::milliseconds answer_timeout = INSTANCE_ANSWER_TIMEOUT);

// The user id of the peer of a connected Unix socket, or an error.
std::expected<unsigned, std::string> peer_uid(int fd);

// The first instance's side: accepts connections on the GLib main context, reads each message without
// blocking (size cap, time-out, same user only) and hands it to `on_message` on the main thread with a
// function that sends the one answer and closes the connection.
using InstanceRespond = std::function<void(const nlohmann::json& answer)>;
using InstanceHandler = std::function<void(const nlohmann::json& message, InstanceRespond respond)>;
void serve_instance(int listen_fd, InstanceHandler on_message);

}  // namespace zul::app
