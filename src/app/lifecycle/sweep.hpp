#pragma once
// The auto-heal sweep: one repair pass over every managed folder on a reachable volume, whatever its
// status, each under the operation lock "recover", with every result logged by its summary.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/recovery/folder_recovery.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace zul::app::lifecycle {

inline constexpr std::string_view STARTUP_HEAL_LABEL = "Startup";
inline constexpr std::string_view IN_APP_HEAL_LABEL = "InApp";

// The log line the sweep writes for one folder's repair report, and whether the folder counts as healed
// without needing the user.
struct SweepLine {
    log::Level level;
    std::string text;
    bool silently_healed = false;
};

// The line for `outcome` of the folder `display_name`: debug "clean", info "silently healed ({n}
// residue(s))", warn "needs attention ({n} user-decision finding(s))" or warn "auto-heal failed ({n}
// error(s))", each after "{label}: folder {display_name} ".  Pure.
SweepLine sweep_summary_line(std::string_view label, std::string_view display_name,
                             const core::recovery::RetryOutcome& outcome);

// Runs folder recovery with the stored PIN on every folder of the open manifest (borrowed; neither opened
// nor closed here) whose volume answers, one after the other, and returns the display names of the
// folders healed silently, in folder-list order.  Without a PIN, or when the folder list cannot be read,
// it logs that and returns nothing.  Never fails.  Once `stop` (when given; the program passes its
// exit_in_progress flag) reads true, the sweep ends at its next safe point, between two folders or two
// repairs of one folder, and logs where it stopped; what it leaves is repaired by the next sweep.
std::vector<std::string> auto_heal_sweep(platform::Platform& platform, core::manifest::Manifest& manifest,
                                         std::string_view label, const std::atomic<bool>* stop = nullptr);

}  // namespace zul::app::lifecycle
