#pragma once
// Taking a file back out of the flip window after a step inside it failed, so that it is never left
// there in a state that nobody can tell.

#include <filesystem>

#include "core/encode/flip_journal.hpp"
#include "core/encode/flip_length.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// A file inside the window, and what tells how it entered.
struct WindowRollback {
    const std::filesystem::path& dirty;   // its name in the window
    const std::filesystem::path& before;  // its name on entering
    const FlipEvidence* evidence;         // of its header on entering; may be null
    HeaderEvidence before_state;          // its header on entering: Plain or Flipped
    bool header_changed = false;          // without evidence: this run's flip of it completed
};

// Takes the file back out of the window.  With evidence the header of the file it was taken of is
// compared and, when it is the other way round, flipped once more (by `length`), checked as the flip of a
// file found in the window is: in the file compared only, while it is still the bytes found; with evidence
// of an empty span, which no flip changed, nothing is flipped; without evidence it is flipped once more
// only when `header_changed` says this run's flip completed; a header flipped back is flushed to the disk.
// Then the file is moved back to `before` with one plain rename.  A header that matches neither state, or
// another file at `dirty`, or a header that cannot be flipped back (or changed after the look, logged with
// why), keeps the file in the window, where the evidence tells its state.  Returns true when the file is
// back.
bool roll_back_window(platform::Platform& platform, FlipLength length, const WindowRollback& file);

}  // namespace zul::core::encode
