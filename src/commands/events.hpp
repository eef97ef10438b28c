#pragma once
// Every event the program sends to the page, by name.  The front end's table of events is checked against
// this list, so an event added on one side only fails a test.

#include <array>
#include <string_view>

namespace zul::commands {

// Sent when a background pass (the relock loop's relock or its sweep, or a volume that went or came back)
// left any folder reading otherwise than the pass before saw it; the page loads its state again.
inline constexpr std::string_view FOLDER_STATE_CHANGED_EVENT = "folder-state-changed";

inline constexpr std::array<std::string_view, 11> PROGRAM_EVENTS = {
    "close-requested",    "window-close-warning", "startup-recovery-complete", "folder-relocked",
    "tray-lock-all",      "lock-progress",        "folder-stats-updated",      "folder-healed",
    "uninstall-progress", "lock-waiting",         FOLDER_STATE_CHANGED_EVENT,
};

}  // namespace zul::commands
