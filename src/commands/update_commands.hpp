#pragma once
// The update commands: check whether a newer version is published, and download its installer.

#include "commands/dispatcher.hpp"

namespace zul::commands {

// Registers check_for_update (no arguments) and download_update (`url`, `expectedSha256`), both run as
// tasks, with the program's own download location and the system's root certificates.
void register_update_commands(CommandRegistry& registry);

}  // namespace zul::commands
