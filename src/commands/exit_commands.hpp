#pragma once
// The close and quit commands and the AppRuntime flags they share with the shell: quitting with or
// without relocking every unlocked folder, quitting after an uninstall, relocking before the window is
// hidden, hiding it, and asking whether start-up recovery is done.
//
// The exit relock helpers below are also what the shell's own exit handler uses, so every exit waits for
// a running operation in the same way and reports the folders it leaves unlocked.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/session/relock.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

// How long an exit relock waits for another operation (a lock all, a repair, a resumed batch) to release
// the operation lock before it relocks anyway; quitting must not leave folders unlocked only because
// something else was busy for a moment, nor hang the exit for ever.
inline constexpr std::chrono::milliseconds EXIT_LOCK_WAIT{30000};
// The pause between two looks at the operation lock while waiting.
inline constexpr std::chrono::milliseconds EXIT_LOCK_POLL{100};

// The event an exit or a close relock sends while it waits for a running operation to let go of the
// operation lock: its payload is the text of what it waits for (the lock's busy text, which names the
// holder) when the wait begins, and null when it ends, so the page can say why it is still locking.
inline constexpr const char* LOCK_WAITING_EVENT = "lock-waiting";

// Told the busy text when a wait for the operation lock begins and nothing when it ends (only when it
// began); may be empty.
using LockWaitObserver = std::function<void(const std::optional<std::string>& waiting_for)>;

// An observer that sends LOCK_WAITING_EVENT through `shell`.
LockWaitObserver lock_wait_events(ShellHost& shell);

// Replaces EXIT_LOCK_WAIT for the rest of the process (tests and the desktop test runs use a short one) and
// gives the exit paths their whole shared wait again.
void set_exit_lock_wait(std::chrono::milliseconds wait);
// The wait in force.
std::chrono::milliseconds exit_lock_wait();

// True when the manifest file is known not to exist (after an uninstall's wipe, or before the first
// start), so an exit has nothing to relock and must not create the data folder again by opening it; the
// text of the failed look-up is put in `why`.
bool manifest_is_missing(platform::Platform& platform, std::string& why);

// When some folder is "unlocked" or "partial_failure" and a PIN is stored, waits up to exit_lock_wait()
// (sleeping through `platform`, EXIT_LOCK_POLL at a time) until the operation lock is free; returns at
// once otherwise.  False when the lock was still held at the end of the wait.  Never fails.
bool wait_for_operation_lock(core::manifest::Manifest& manifest, platform::Platform& platform,
                             const LockWaitObserver& observer = {});

// wait_for_operation_lock, then relock_all_unlocked on the open manifest; one outcome per folder tried.
std::vector<core::session::RelockOutcome> relock_for_exit(core::manifest::Manifest& manifest,
                                                          platform::Platform& platform,
                                                          const LockWaitObserver& observer = {});

// The wait of the exit relocks (proceed_exit with locking, the shell's exit handler): while
// the operation lock is held it waits when some folder is "locking" or "unlocking" (an engine is running
// and must not be cut mid-phase) or, when `relocking` and a PIN is stored, some folder is unlocked.  All
// these waits draw on one budget of exit_lock_wait() for the whole process, so an exit that passes through
// several of them is still bounded by a single wait.  False when the lock was still held when the wait
// gave up.  Never fails.
bool wait_for_exit_operation_lock(core::manifest::Manifest& manifest, platform::Platform& platform,
                                  bool relocking, const LockWaitObserver& observer = {});

// The folders that are "locking" or "unlocking"; an unreadable list counts as empty.
std::vector<core::manifest::FolderRecord> folders_in_progress(core::manifest::Manifest& manifest);

// Logs at error level, with `label` in front, every folder that is still "unlocked" or "partial_failure"
// and whose root is in plain view (its stored path is a directory: a relocked folder that ended part-way
// with its root hidden is not left unlocked), and every folder that awaits a repair ("recovery_required",
// "locking", "unlocking": an exit relock does not lock those, and the next start repairs them); the list
// cannot be read: logs that instead.  Returns how many unlocked folders were listed.
std::size_t log_folders_left_unlocked(core::manifest::Manifest& manifest, platform::Platform& platform,
                                      std::string_view label);

// Registers proceed_exit and relock_all_for_close (asynchronous: their wait for a running operation must
// not hold up the window), and quit_now, hide_main_window and is_startup_recovery_done (synchronous).
void register_exit_commands(CommandRegistry& registry);

}  // namespace zul::commands
