// The list of command areas that fill the registry: the registry is the program's one list of commands,
// each with its mode and the argument keys it reads (`zul-bridge commands` prints it).

#include "commands/dispatcher.hpp"

namespace zul::commands {

// Every command area: one line each, naming the registration function defined in the area's own file.
// clang-format off
#define ZUL_COMMAND_AREAS(AREA) \
    AREA(register_pin_settings_commands) \
    AREA(register_recovery_commands) \
    AREA(register_update_commands) \
    AREA(register_exit_commands) \
    AREA(register_state_commands) \
    AREA(register_misc_commands) \
    AREA(register_uninstall_commands) \
    AREA(register_folder_commands) \
    AREA(register_lock_commands) \
    AREA(register_batch_commands) \
    // end of the area list
// clang-format on

#define ZUL_DECLARE_AREA(fn) void fn(CommandRegistry& registry);
ZUL_COMMAND_AREAS(ZUL_DECLARE_AREA)
#undef ZUL_DECLARE_AREA

void register_builtin_commands(CommandRegistry& registry) {
#define ZUL_REGISTER_AREA(fn) fn(registry);
    ZUL_COMMAND_AREAS(ZUL_REGISTER_AREA)
#undef ZUL_REGISTER_AREA
}

}  // namespace zul::commands
