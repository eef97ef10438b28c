#pragma once
// The relock loop: every interval (sleeping first) it relocks the folders whose unlock has expired and those
// left unlocked with no session, tells the page when it did, and runs the auto-heal sweep.

#include <optional>
#include <stop_token>
#include <string>

#include "app/lifecycle/context.hpp"

namespace zul::app::lifecycle {

enum class PassResult {
    Ran,                  // the relock and the sweep ran
    NoManifest,           // the data folder or manifest does not exist (after an uninstall): nothing done
    ManifestUnavailable,  // the manifest could not be opened: nothing done, tried again next time
};

// What the folders read like after the last pass, so that a change made in the background (a relock, a
// repair, a volume that went or came back, a folder deleted by hand) reaches the page at once.
class FolderStateWatch {
  public:
    // Records `folders` (the folder views as JSON text) and answers whether they differ from those recorded
    // last; the first look answers true, as nothing tells what the page drew before it.
    bool changed(std::string folders);

  private:
    std::optional<std::string> m_last;
};

// One pass: opens the manifest (never creating a missing data folder), relocks expired unlocks and the
// folders left unlocked with no session (logging each outcome and sending "folder-relocked" when there was
// any), runs the "InApp" sweep, and, given a `watch`, sends "folder-state-changed" when the folders read
// otherwise than at the watch's last look and no "folder-relocked" went out; closes the manifest.  Never
// fails.
PassResult relock_loop_pass(const LifecycleContext& ctx, FolderStateWatch* watch = nullptr);

// The body of the relock-loop thread: sleeps ctx.timings.relock_interval on ctx.clock, runs a pass, and
// again, until `stop` is requested or an exit is (exit_in_progress; the pass then running stops at its
// sweep's next safe point).  A pass that cannot open the manifest does not end the loop.
void in_app_relock_loop(const LifecycleContext& ctx, std::stop_token stop = {});

}  // namespace zul::app::lifecycle
