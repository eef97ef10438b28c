// The program's command table and the list of command areas that fill the registry.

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
// Expands the list into one declaration per area, so no area header is included here. A listed
// name without a matching definition still compiles and fails only at link time.
ZUL_COMMAND_AREAS(ZUL_DECLARE_AREA)
#undef ZUL_DECLARE_AREA

namespace {

constexpr auto S = CommandMode::Sync;
constexpr auto A = CommandMode::Async;

// The rows are written by hand, apart from the registrations, so a command added, renamed or given
// another mode in its area needs the same change here: lock_all is A in this table and is
// registered with CommandMode::Async.
constexpr CommandInfo COMMAND_TABLE[] = {
    {"setup_pin", S},
    {"verify_pin", S},
    {"get_stored_pin", S},
    {"save_settings", S},
    {"enable_touchid", S},
    {"disable_touchid", S},
    {"is_touchid_enabled", S},
    {"get_conceal_bytes", S},
    {"set_conceal_bytes", S},
    {"get_conceal_estimate", A},
    {"get_app_state", S},
    {"get_data_dir", S},
    {"get_unlocked_folder_count", S},
    {"proceed_exit", A},
    {"quit_now", S},
    {"relock_all_for_close", A},
    {"hide_main_window", S},
    {"is_startup_recovery_done", S},
    {"add_folder", S},
    {"remove_folder", S},
    {"has_subfolders", S},
    {"decode_filename", S},
    {"check_open_files", S},
    {"check_folder_open_files", S},
    {"reveal_in_finder", S},
    {"clear_volume_status_cache", S},
    {"describe_folder_failures", S},
    {"scan_for_orphaned_folders", S},
    {"adopt_orphaned_folder", S},
    {"lock_folder", A},
    {"unlock_folder", A},
    {"lock_all", A},
    {"unlock_all", A},
    {"retry_folder_failures", A},
    {"recover_orphan_file", A},
    {"scan_folder_for_orphan_files", A},
    {"uninstall_zul", A},
    {"check_for_update", A},
    {"download_update", A},
};

}  // namespace

// The span takes its length from the array and points at static storage, so it stays valid for the
// whole run.
std::span<const CommandInfo> command_table() {
    return COMMAND_TABLE;
}

// Expands the same list again, this time into calls, so each declared area is also registered, in
// list order.
void register_builtin_commands(CommandRegistry& registry) {
#define ZUL_REGISTER_AREA(fn) fn(registry);
    ZUL_COMMAND_AREAS(ZUL_REGISTER_AREA)
#undef ZUL_REGISTER_AREA
}

}  // namespace zul::commands
