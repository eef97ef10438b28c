#pragma once
// The PIN and settings commands: set the PIN once, check a typed PIN, show the stored PIN to its verified
// owner, and read and change the unlock duration, the biometric switch and the concealment level.

#include <string_view>

#include "commands/command_errors.hpp"
#include "commands/dispatcher.hpp"

namespace zul::commands {

inline constexpr std::string_view PIN_FORMAT_ERROR = "PIN must be 4-6 digits";
inline constexpr std::string_view PIN_ALREADY_SET = "PIN already set";
// The stored PIN is handed out only after the shell's own check of the user; the page's word is not enough.
inline constexpr std::string_view PIN_REVEAL_NEEDS_VERIFICATION =
    "Device verification required to show the PIN";
inline constexpr std::string_view CONCEAL_CHANGE_BLOCKED =
    "Unlock all folders before changing concealment level";

// Registers setup_pin, verify_pin, get_stored_pin, save_settings, enable_touchid, disable_touchid,
// is_touchid_enabled, get_conceal_bytes and set_conceal_bytes (synchronous) and get_conceal_estimate (a
// task: its walk of every managed folder must not hold the window).
void register_pin_settings_commands(CommandRegistry& registry);

}  // namespace zul::commands
