#pragma once
// The modification times of a locked folder's directories.  Every rename in a directory is a change of its
// entries, so a lock and its unlock would leave every directory of the tree reading as modified at the
// unlock: the lock records each directory's time in the folder's journal before it changes anything, and
// the unlock gives each one its time back once its entries have their plain names again.

#include <cstddef>
#include <string>
#include <vector>

#include "core/encode/flip_journal.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// Records in `journal`, with one write, the modification time of every directory of `dirs` for whose
// identity `earlier` (may be null) holds none yet: a relock of a folder still locked part-way keeps the
// times from before its first lock.  Call before the run's first change.  A directory whose identity or
// time cannot be read is left out, and a failed write is logged: a time not recorded costs only that time
// stamp, never a name or a byte.
// With `earlier`, `dirs` is the whole tree of a relock (`whole`: the walk read every directory, and met
// the links `links`): the relock goes by the tree as it is, so every folder `earlier` records
// (is_recorded_folder) whose identity is not among them is recorded gone, under the time it had, and one
// recorded gone that is among them is recorded again as found.  Not `whole`, or a directory whose identity
// cannot be read, marks none gone; nor is a folder marked gone while a link stands under a name the
// journal records for it (it may stand in the folder's place).
void record_folder_times(platform::Platform& platform, FlipJournal& journal,
                         const std::vector<std::string>& dirs, const FlipEvidenceIndex* earlier,
                         bool whole = false, const std::vector<std::string>& links = {});

// Gives every directory of `dirs` the modification time that `evidence` records for its identity (links
// not followed); a directory without a record keeps its time.  A time that cannot be set is logged.
// Answers how many were set.
std::size_t restore_folder_times(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                 const std::vector<std::string>& dirs);

}  // namespace zul::core::encode
