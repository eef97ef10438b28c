#pragma once
// Locking and unlocking one folder from the front end: the "lock-progress" reporter shared with the batch
// commands, the texts the user reads for engine errors, and the background walk that counts a freshly
// locked folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "core/encode/engine_types.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

inline constexpr std::string_view EVENT_FOLDER_STATS_UPDATED = "folder-stats-updated";
// Bounds "processing" events to about ten a second per folder operation, whatever the file count.
inline constexpr std::chrono::milliseconds PROGRESS_THROTTLE{100};
// Seven days: the longest unlock the command boundary accepts.
inline constexpr std::uint32_t MAX_UNLOCK_MINUTES = 10080;

// Turns one folder operation's progress values into "lock-progress" events.  Lent to an engine as its
// progress reporter for one run; the engine may call it from several threads at once.
class LockProgressEmitter {
  public:
    using Clock = std::chrono::steady_clock;

    // An emitter for `folder_id` that sends through `shell`, which must outlive it; no event sent yet.
    LockProgressEmitter(ShellHost& shell, std::int64_t folder_id) : m_shell(&shell), m_folder_id(folder_id) {}
    LockProgressEmitter(const LockProgressEmitter&) = delete;
    LockProgressEmitter& operator=(const LockProgressEmitter&) = delete;

    // Sends (or drops, see emit_lock_progress) the event for `progress`, timed by the steady clock.
    void operator()(const core::encode::OperationProgress& progress) const;

    std::int64_t folder_id() const { return m_folder_id; }

  private:
    friend void emit_lock_progress(const LockProgressEmitter&, const core::encode::OperationProgress&,
                                   Clock::time_point);

    ShellHost* m_shell;
    std::int64_t m_folder_id;
    mutable std::mutex m_mutex;
    mutable std::optional<Clock::time_point> m_last_emit;
};

// Emits "lock-progress" for `progress` as of time `now`: a "processing" value within PROGRESS_THROTTLE of
// the last one sent is dropped unless its index equals its total; every other value is always sent.  Only
// the emitter's folder id and the value's stage, index and total travel; never fails.
void emit_lock_progress(const LockProgressEmitter& emitter, const core::encode::OperationProgress& progress,
                        LockProgressEmitter::Clock::time_point now);

// emit_lock_progress at the steady clock's current time.
void emit_lock_progress(const LockProgressEmitter& emitter, const core::encode::OperationProgress& progress);

// The text the user reads for an engine error: its own display text except for a wrong PIN and an offline
// volume, which get wordings of their own.
std::string user_message(const core::encode::EngineError& error);

// The JSON answer of one folder operation: status, failures, files_processed, files_total, in that order.
Answer folder_op_result_json(const core::encode::FolderOpResult& result);

// "folder-stats-updated" with the folder id when a lock ended `status` "locked" or "partial_failure" (the
// lock engine stored the folder's counts from its own last look at the tree); nothing after any other
// outcome.  Call it once the operation lock is released.
void announce_locked_stats(const CommandContext& ctx, std::int64_t folder_id,
                           core::manifest::FolderStatus status);

// Locks one folder under the operation lock "lock" and answers its result; after a lock that ended
// "locked" or "partial_failure" it announces the folder's new counts (announce_locked_stats).
CommandResult lock_folder(const CommandContext& ctx, std::int64_t folder_id);

// Unlocks one folder for `minutes` (at most MAX_UNLOCK_MINUTES, checked first) under the operation lock
// "unlock" and answers its result.
CommandResult unlock_folder(const CommandContext& ctx, std::int64_t folder_id, std::uint32_t minutes);

// "Unlock duration exceeds 10080-minute cap".
std::string unlock_cap_text();

// Registers lock_folder and unlock_folder (both tasks).
void register_lock_commands(CommandRegistry& registry);

}  // namespace zul::commands
