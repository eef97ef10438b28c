#pragma once
// The findings scan: every trace of interrupted or inconsistent lock or unlock work in one managed folder,
// found by a fixed sequence of detectors and returned in the order in which folder recovery repairs it.
//
// The scan only inspects: it changes nothing on disk or in the manifest, logs nothing, takes no lock and
// runs on the caller's thread.  Every file-system error is absorbed (a path that cannot be examined counts
// as absent; walk errors become TraversalError findings).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/encode/flip_journal.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/unlock_steps.hpp"
#include "core/manifest/folders.hpp"
#include "core/recovery/finding_kinds.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

// File names that the scan of a locked tree never reports as unencoded (besides names ending in
// ":Zone.Identifier" and the program's own reserved files).
inline constexpr std::string_view LOCKED_TREE_IGNORED_NAMES[] = {".DS_Store", "Thumbs.db", "desktop.ini",
                                                                 ".zul-recovery"};
inline constexpr std::string_view ZONE_IDENTIFIER_SUFFIX = ":Zone.Identifier";

// The reasons of a folder the journal records that a scan of the visible tree met nowhere, the unlock's
// own for such a folder: by its names (plain, then encoded) when the journal has them.
using encode::FOLDER_OUT_OF_SIGHT;
using encode::FOLDER_OUT_OF_SIGHT_NAMED;

// The engines' tests of their own "~" / "~~" files serve the scan too.
using encode::evidence_naming;
using encode::is_flip_leftover;

// The journal of the folder on disk: the one of its hidden root when that is a directory, else the one of
// its plain folder; nothing when neither is there or its identity cannot be read.
std::optional<std::filesystem::path> folder_journal_path(platform::Platform& platform,
                                                         const std::filesystem::path& manifest_path,
                                                         const manifest::FolderRecord& record,
                                                         std::string_view pin);

// The folder's evidence as its journal beside the manifest at `manifest_path` holds it; an empty index
// when there is none or it cannot be read (every "~~" header then counts as unknown).  When the folder
// is to be brought to its unlocked form, the index counts records only if the folder is cleanly
// "unlocked" or the journal holds anything: names it does not record are then the user's.
encode::FlipEvidenceIndex load_folder_evidence(platform::Platform& platform,
                                               const std::filesystem::path& manifest_path,
                                               const manifest::FolderRecord& record, std::string_view pin);

// Every finding of the folder in repair order: TargetAmbiguous alone for an Ambiguous target; otherwise
// the status mismatch, then the detectors of the target's branch.  The branch's tests of the entries
// below the root share one walk of the tree and report test by test; in the visible tree, a link that
// stands in place of a folder or file the journal records as concealed, and a folder the journal records
// that the walk met nowhere (FOLDER_OUT_OF_SIGHT), are TraversalErrors: what the walk could not look into
// may still hold concealed files.  Reads `status` and
// `original_path` of the record only; the PIN serves to compute and decode names and is never checked
// here.  Never fails.
std::vector<Finding> scan_folder_findings(platform::Platform& platform, const manifest::FolderRecord& record,
                                          std::string_view pin, const encode::FlipEvidenceIndex& evidence);

// While one lives, the scans of this thread end their walks early once `stop` reads true (their findings
// are then incomplete, which the caller, who set the flag, knows); the scans are read-only, so stopping
// one leaves nothing behind.
class ScanStopScope {
  public:
    explicit ScanStopScope(const std::atomic<bool>* stop);
    ~ScanStopScope();
    ScanStopScope(const ScanStopScope&) = delete;
    ScanStopScope& operator=(const ScanStopScope&) = delete;

  private:
    const std::atomic<bool>* m_previous;
};

// ---- the detectors of a folder's root (the tests of the entries below it run in the scan's one walk) ---

// "unlocked" with only the hidden root on disk, or "locked" with only the plain folder: one StatusMismatch.
std::vector<Finding> detect_status_mismatch(platform::Platform& platform,
                                            const manifest::FolderRecord& record, std::string_view pin);
// The hidden root of `original_path` is a directory: one EncodedRoot naming the folder's plain name.
std::vector<Finding> detect_encoded_root(platform::Platform& platform,
                                         const std::filesystem::path& original_path, std::string_view pin);
// The root exists and holds this folder's own recovery file or temporary one
// (sidecar::own_recovery_entries, with the record's original path and inode), or an entry there that
// cannot be examined: StaleRecoveryFile.  A foreign entry at those names is the user's: no finding.
std::vector<Finding> detect_stale_recovery_file(platform::Platform& platform,
                                                const std::filesystem::path& root, std::string_view pin,
                                                const manifest::FolderRecord& record);
// The root's hidden attribute is set (a failed query gives nothing): HiddenFlagSet.
std::vector<Finding> detect_hidden_flag(platform::Platform& platform, const std::filesystem::path& root);
// The root exists and holds no recovery file: MissingRecoveryFile.
std::vector<Finding> detect_missing_recovery_file(platform::Platform& platform,
                                                  const std::filesystem::path& root);
// The root's recovery file exists and its content is refused: CorruptRecoveryFile with the bare reason.
std::vector<Finding> detect_corrupt_recovery_file(platform::Platform& platform,
                                                  const std::filesystem::path& root, std::string_view pin);

}  // namespace zul::core::recovery
