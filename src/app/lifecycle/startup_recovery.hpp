#pragma once
// Start-up recovery: the one pass per process start that repairs what an earlier run left behind, reports
// orphaned locked folders, relocks unlocks that expired while the program was not running and finishes an
// interrupted lock all, then marks start-up recovery done and tells the page.

#include "app/lifecycle/context.hpp"

namespace zul::app::lifecycle {

// The operation names of a resumed batch.
inline constexpr const char* RESUME_LOCK_ALL_OPERATION = "resume_lock_all";
inline constexpr const char* RESUME_UNLOCK_ALL_OPERATION = "resume_unlock_all";

// The body of the start-up recovery thread, in order: the legacy level migration, stuck folders to
// "recovery_required", the "Startup" sweep (one "folder-healed" per healed folder), the orphan report,
// the expired relocks and the batch marker; then sets startup_recovery_done and sends
// "startup-recovery-complete".  No step stops the others; without a manifest only the last two run.
// An interrupted lock all is resumed; an interrupted unlock all is not (nobody has passed the lock
// screen yet): its marker is removed and nothing is unlocked.  Without a stored PIN the marker stays.
void run_startup_recovery(const LifecycleContext& ctx);

}  // namespace zul::app::lifecycle
