#pragma once
// The steps of a lock, unlock or repair, in one vocabulary with one text each: the step a running lock
// or unlock records in its folder's row (a FolderPhase, a subset), the step a failure record names, and
// the stage a run's timing line names.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/manifest/stored_value.hpp"

namespace zul::core::manifest {

// Every step; the stored (and logged) text beside each.
enum class Phase {
    RenameFiles,      // "rename_files"
    FlipHeaders,      // "flip_headers"
    RenameDirs,       // "rename_dirs"
    RenameRoot,       // "rename_root"
    SetHidden,        // "set_hidden"
    RemoveHidden,     // "remove_hidden"
    RecoveryFile,     // "recovery_file"
    Flush,            // "flush"
    WalkFiles,        // "walk_files"
    LocateFolder,     // "locate_folder"
    RootAndHidden,    // "root_and_hidden": a run's stage of its root's name, hidden mark and recovery file
    UnflipAndDecode,  // "unflip_and_decode": the unlock's stage of its files
};
inline constexpr std::size_t PHASE_COUNT = 12;

// The phase's text.
std::string_view to_text(Phase phase);
// The phase of an exact phase text, or nothing.
std::optional<Phase> parse_phase(std::string_view text);

// A phase as a failure record read back from the manifest names it: a repair's record names the kind of
// the finding it repaired there instead, and another version's may name a phase this one does not know.
using StoredPhase = StoredValue<Phase, parse_phase>;

// The phases a running lock or unlock records in its folder's row before each step: the first six of
// Phase, by the same values.
enum class FolderPhase {
    RenameFiles = std::to_underlying(Phase::RenameFiles),
    FlipHeaders = std::to_underlying(Phase::FlipHeaders),
    RenameDirs = std::to_underlying(Phase::RenameDirs),
    RenameRoot = std::to_underlying(Phase::RenameRoot),
    SetHidden = std::to_underlying(Phase::SetHidden),
    RemoveHidden = std::to_underlying(Phase::RemoveHidden),
};

constexpr Phase phase_of(FolderPhase phase) {
    return static_cast<Phase>(std::to_underlying(phase));
}

// The phase's stored text, the same as its Phase's.
inline std::string_view to_text(FolderPhase phase) {
    return to_text(phase_of(phase));
}

}  // namespace zul::core::manifest
