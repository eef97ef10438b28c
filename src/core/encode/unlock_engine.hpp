#pragma once
// The unlock engine: turns a locked folder back into its plain form (the root visible again under its
// original path, directory names decoded top-down, every file's header inverted back and its name
// decoded) and records the outcome in the manifest.
//
// Neither entry point takes the operation lock: every caller holds it.  The caller supplies the PIN.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/encode/engine_types.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

// Unlocks the folder `folder_id` of the open manifest with `pin`, without an unlock session, reporting
// progress to `reporter` (may be null).  Refuses a wrong PIN, an unknown folder, a folder not "locked" or
// "partial_failure", one without a recorded level, an offline volume, a path without a parent or last
// component, and a folder found at neither its path nor its hidden root, changing nothing; after that a
// manifest error or a failed root rename ends the run with the folder left "unlocking".
std::expected<FolderOpResult, EngineError> unlock_tree(manifest::Manifest& manifest,
                                                       platform::Platform& platform, std::int64_t folder_id,
                                                       std::string_view pin,
                                                       const ProgressReporter* reporter = nullptr);

// Opens the unlock session of a folder that unlock_tree answered `result` for: its session end (now +
// `minutes`, Unix seconds) is stored and true answered; false, nothing stored, when the run left the
// locked data hidden beside a new folder at the original path (no folder of the program's is open then).
std::expected<bool, EngineError> open_unlock_session(manifest::Manifest& manifest,
                                                     platform::Platform& platform, std::int64_t folder_id,
                                                     std::uint32_t minutes, const FolderOpResult& result);

// The unlock session that unlock_with_session opens, and who hears of the unlock's progress.
struct SessionUnlock {
    std::uint32_t minutes = 0;                   // the session's length; not checked here
    const ProgressReporter* reporter = nullptr;  // may be null
};

// unlock_tree, then stores the session end (now + the session's minutes, Unix seconds) of the folder; a
// failed store turns the finished unlock into the manifest error.
std::expected<FolderOpResult, EngineError> unlock_with_session(manifest::Manifest& manifest,
                                                               platform::Platform& platform,
                                                               std::int64_t folder_id, std::string_view pin,
                                                               const SessionUnlock& session);

}  // namespace zul::core::encode
