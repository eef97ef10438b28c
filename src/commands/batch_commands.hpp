#pragma once
// Lock all and unlock all: one engine run per suitable folder under a single operation lock, recorded in
// the setting `pending_batch_op` while it works so that an interrupted batch can be resumed at the next
// start.

#include <cstdint>
#include <string>

#include "commands/dispatcher.hpp"

namespace zul::commands {

// The batch that the setting `pending_batch_op` records.
struct PendingBatchOp {
    enum class Kind { LockAll, UnlockAll };
    Kind kind = Kind::LockAll;
    std::uint32_t minutes = 0;  // UnlockAll only
};

// The setting's text for `op`: "lock", or "unlock:" and the minutes in plain decimal.
std::string pending_batch_op_text(const PendingBatchOp& op);

// Locks every "unlocked" and "partial_failure" folder, in list order, under the operation lock "lock_all";
// answers null, or an error text listing each folder that did not end cleanly.
CommandResult lock_all(const CommandContext& ctx);

// Unlocks every "locked" and "partial_failure" folder for `minutes` (at most MAX_UNLOCK_MINUTES, checked
// before anything else) under the operation lock "unlock_all"; answers as lock_all does.
CommandResult unlock_all(const CommandContext& ctx, std::uint32_t minutes);

// Registers lock_all and unlock_all (both tasks).
void register_batch_commands(CommandRegistry& registry);

}  // namespace zul::commands
