#pragma once
// The one way the desktop program ends once it has started: its instance socket removed, its log and
// standard streams flushed.

#include <filesystem>

namespace zul::app {

// The instance socket of this process, which end_process removes (the instance lock goes with the
// process).  Set once, before anything may end the process from another thread.
void remove_at_process_end(std::filesystem::path socket);

// Removes the instance socket (when one was set), flushes every logger and the standard streams and ends
// the process with `code` at once (no destructors, no atexit handlers); any thread.
[[noreturn]] void end_process(int code);

}  // namespace zul::app
