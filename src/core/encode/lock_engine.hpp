#pragma once
// The lock engine: conceals one managed folder in place (file names, headers, directory names, the
// root's hidden name and attributes, the recovery file) and records the outcome in the manifest.
//
// The engine never takes the operation lock: every caller holds it for the whole call.  It runs on the
// caller's thread; only the two per-file passes fan out to the engine pool.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/encode/engine_types.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// The refusal of a lock whose stored path holds a folder other than the one it locked, which is still
// hidden beside it: {0} the stored path, {1} the hidden root.
inline constexpr std::string_view FOLDER_BESIDE_HIDDEN_ROOT_REFUSAL =
    "Cannot lock {0}: the folder there is not the one ZUL locked, which is still hidden beside it at {1}. "
    "Move or rename the folder at {0} (ZUL never locked its files), then unlock to bring the locked one "
    "back.";

// Locks the folder `folder_id` of the open manifest with `pin`, reporting progress to `reporter` (may be
// null).  Refuses a wrong PIN, an unknown folder, a status other than "unlocked" or "partial_failure",
// an offline volume, a folder that cannot be found and a folder at the stored path that is not the one
// locked while the locked one is hidden beside it (FOLDER_BESIDE_HIDDEN_ROOT_REFUSAL), changing nothing;
// otherwise runs every phase and answers the run's result, its per-file problems as failure records.  A
// manifest error after the preparation ends the run with the folder left "locking".
// Only a lock the user asked for (`asked`) settles a folder its journal records that is in the tree no
// more, recording it gone: the user has been shown it missing.  A lock the program starts on its own (the
// relock at the end of a session, the resumption at startup) keeps waiting for it, since a folder another
// program has moved away for a moment would otherwise be given up while its files are still concealed.
enum class LockAsked { ByProgram, ByUser };
std::expected<FolderOpResult, EngineError> lock_tree(manifest::Manifest& manifest,
                                                     platform::Platform& platform, std::int64_t folder_id,
                                                     std::string_view pin,
                                                     const ProgressReporter* reporter = nullptr,
                                                     LockAsked asked = LockAsked::ByProgram);

}  // namespace zul::core::encode
