#pragma once
// The relock loop: every interval (sleeping first) it relocks the folders whose unlock has expired and those
// left unlocked with no session, tells the page when it did, and runs the auto-heal sweep.

#include <stop_token>

#include "app/lifecycle/context.hpp"

namespace zul::app::lifecycle {

enum class PassResult {
    Ran,                  // the relock and the sweep ran
    NoManifest,           // the data folder or manifest does not exist (after an uninstall): nothing done
    ManifestUnavailable,  // the manifest could not be opened: nothing done, tried again next time
};

// One pass: opens the manifest (never creating a missing data folder), relocks expired unlocks and the
// folders left unlocked with no session (logging each outcome and sending "folder-relocked" when there was
// any), runs the "InApp" sweep, closes the manifest.  Never fails.
PassResult relock_loop_pass(const LifecycleContext& ctx);

// The body of the relock-loop thread: sleeps ctx.timings.relock_interval on ctx.clock, runs a pass, and
// again, until `stop` is requested or an exit is (exit_in_progress; the pass then running stops at its
// sweep's next safe point).  A pass that cannot open the manifest does not end the loop.
void in_app_relock_loop(const LifecycleContext& ctx, std::stop_token stop = {});

}  // namespace zul::app::lifecycle
