/*
 * Turns integrity findings and repair results into JSON and into the failure records the user
 * reads, without touching the disk. A kind's number does double duty: it is the index of the
 * finding's alternative in the variant and of its name in the table below. The finding functions
 * visit the variant and pick a branch by type at compile time. JSON is strict about paths, so a
 * path that is not valid UTF-8 turns the whole result into an error, whereas failure records take
 * the path through platform::path_text and have no error to return.
 */
#include "core/recovery/finding_kinds.hpp"

#include <fmt/format.h>

#include <array>

#include "core/codec/utf8.hpp"
#include "core/encode/flip_names.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "platform/platform.hpp"

namespace zul::core::recovery {

namespace {

using manifest::FailureOperation;
using manifest::Phase;
using nlohmann::ordered_json;
namespace f = findings;

// Looked up by position, so the names must stand in the order of FindingKind: DirtyFile has the
// value 1 and its name is at index 1. The texts go into JSON and are matched when a name is read
// back, so changing one changes the stored form.
constexpr auto KIND_NAMES = std::to_array<std::string_view>({
    "EncodedFileNoSuffix",
    "DirtyFile",
    "CleanFlippedFile",
    "EncodedDir",
    "EncodedRoot",
    "UndecodableFile",
    "MissingRecoveryFile",
    "StaleRecoveryFile",
    "OrphanRecoveryFile",
    "HiddenFlagSet",
    "CorruptRecoveryFile",
    "UndecodableDir",
    "StatusMismatch",
    "TargetAmbiguous",
    "UnencodedFile",
    "TraversalError",
});
// Ties the table's length, the last enumerator and FINDING_KIND_COUNT together, so a kind added in
// one place alone stops the build. It compares counts only; the order of the names has to be kept
// by hand.
static_assert(KIND_NAMES.size() == FINDING_KIND_COUNT &&
                  std::to_underlying(FindingKind::TraversalError) + 1 == FINDING_KIND_COUNT,
              "one name per finding kind");

// Builds one JSON object member by member, remembering the first value that JSON cannot carry.
class JsonBuilder {
  public:
    // Set in the constructor because ordered_json keeps insertion order, which puts "kind" ahead
    // of whatever the chained calls add.
    explicit JsonBuilder(FindingKind kind) { m_json["kind"] = std::string(finding_kind_name(kind)); }
    JsonBuilder& path(const char* key, const std::filesystem::path& value) {
        return text(key, value.native());
    }
    JsonBuilder& text(const char* key, const std::string& value) {
        // A bad text only lowers the flag, so the call chain can run on and done() reports the
        // failure once. The check is needed here because nlohmann's json accepts any bytes on
        // assignment and by default throws only when it is dumped.
        if (!codec::check_utf8(value))
            m_ok = false;
        m_json[key] = value;
        return *this;
    }
    // Takes a ready JSON value as it is, with no UTF-8 check, so it has no influence on what
    // done() returns.
    JsonBuilder& raw(const char* key, ordered_json value) {
        m_json[key] = std::move(value);
        return *this;
    }
    // Ends the chain and may be called once, since it moves the object out. The explicit move is
    // needed because a member is not moved implicitly on return.
    std::expected<ordered_json, std::string> done() {
        if (!m_ok)
            return std::unexpected(std::string(INVALID_PATH_JSON_TEXT));
        return std::move(m_json);
    }

  private:
    ordered_json m_json = ordered_json::object();
    // Goes from true to false and never back, so a good value after a bad one does not hide it.
    bool m_ok = true;
};

FailureRecord record_of(const std::filesystem::path& subject, std::string reason, FailureOperation operation,
                        Phase phase) {
    return FailureRecord{platform::path_text(subject), std::move(reason), operation, phase};
}

// Lowers `ok` for invalid UTF-8 but never raises it, so the caller must start it at true and test
// it afterwards. A missing path is no error: it gives nothing and leaves `ok` alone.
std::optional<ordered_json> optional_path_json(const std::optional<std::filesystem::path>& path, bool& ok) {
    if (!path)
        return std::nullopt;
    if (!codec::check_utf8(path->native()))
        ok = false;
    return ordered_json(path->native());
}

}  // namespace

std::string_view finding_kind_name(FindingKind kind) {
    // at() checks the range, so a number cast to FindingKind from outside 0 to 15 throws
    // std::out_of_range instead of reading past the table.
    return KIND_NAMES.at(static_cast<std::size_t>(kind));
}

std::optional<FindingKind> finding_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
        if (KIND_NAMES[i] == name)
            return static_cast<FindingKind>(i);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> subject_path(const Finding& finding) {
    return std::visit(
        [](const auto& v) -> std::optional<std::filesystem::path> {
            using T = std::decay_t<decltype(v)>;
            // These two have neither `path` nor `root` and must be caught first, or the last
            // branch would not compile for them.
            if constexpr (std::is_same_v<T, f::StatusMismatch> || std::is_same_v<T, f::TargetAmbiguous>) {
                return std::nullopt;
            } else if constexpr (requires { v.path; }) {
                // Tested before `root` because TraversalError has both, and the path that could
                // not be inspected is the one to name.
                return v.path;
            } else {
                return v.root;
            }
        },
        finding.value);
}

std::expected<ordered_json, std::string> finding_to_json(const Finding& finding) {
    JsonBuilder b(finding.kind());
    std::visit(
        [&b](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Kinds with the same fields share a branch, and the order of the calls is the order
            // of the members in the JSON.
            if constexpr (std::is_same_v<T, f::EncodedFileNoSuffix> || std::is_same_v<T, f::EncodedDir> ||
                          std::is_same_v<T, f::EncodedRoot>) {
                b.path("path", v.path).text("deciphered_name", v.deciphered_name);
            } else if constexpr (std::is_same_v<T, f::DirtyFile> || std::is_same_v<T, f::CleanFlippedFile>) {
                b.path("path", v.path).text("base_name", v.base_name);
            } else if constexpr (std::is_same_v<T, f::UndecodableFile> ||
                                 std::is_same_v<T, f::UndecodableDir>) {
                b.path("path", v.path).text("reason", v.reason);
            } else if constexpr (std::is_same_v<T, f::MissingRecoveryFile> ||
                                 std::is_same_v<T, f::StaleRecoveryFile> ||
                                 std::is_same_v<T, f::HiddenFlagSet>) {
                b.path("root", v.root);
            } else if constexpr (std::is_same_v<T, f::OrphanRecoveryFile>) {
                b.path("root", v.root).raw("metadata", sidecar::metadata_to_json(v.metadata));
            } else if constexpr (std::is_same_v<T, f::CorruptRecoveryFile>) {
                // newer_format is not written, so the object holds the kind, the root and the
                // reason.
                b.path("root", v.root).text("reason", v.reason);
            } else if constexpr (std::is_same_v<T, f::StatusMismatch>) {
                b.text("manifest_status", v.manifest_status).text("disk_evidence", v.disk_evidence);
            } else if constexpr (std::is_same_v<T, f::TargetAmbiguous>) {
                b.text("evidence", v.evidence);
            } else if constexpr (std::is_same_v<T, f::UnencodedFile>) {
                b.path("path", v.path).text("filename", v.filename);
            } else {
                // Makes the last branch stand for TraversalError alone: a new alternative without
                // its own branch fails to compile here instead of being written with the wrong
                // fields.
                static_assert(std::is_same_v<T, f::TraversalError>);
                b.path("root", v.root).path("path", v.path).text("reason", v.reason);
            }
        },
        finding.value);
    return b.done();
}

// The operation and phase name the step the finding points back to. A clean "~" suffix, for
// instance, gives Unlock with FlipHeaders, since unlocking should have flipped that header back.
std::optional<FailureRecord> finding_to_failure(const Finding& finding) {
    return std::visit(
        [](const auto& v) -> std::optional<FailureRecord> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, f::EncodedFileNoSuffix>) {
                return record_of(
                    v.path, "File encoded but header never flipped (lock interrupted between phases 1 and 2)",
                    FailureOperation::Lock, Phase::FlipHeaders);
            } else if constexpr (std::is_same_v<T, f::DirtyFile>) {
                // The text is the constant from the encode layer, so this record reads the same as
                // any other use of it.
                return record_of(v.path, std::string(encode::WINDOW_FILE_REASON), FailureOperation::Lock,
                                 Phase::FlipHeaders);
            } else if constexpr (std::is_same_v<T, f::CleanFlippedFile>) {
                return record_of(v.path,
                                 "Header still flipped \u2014 unlock did not complete (clean `~` suffix)",
                                 FailureOperation::Unlock, Phase::FlipHeaders);
            } else if constexpr (std::is_same_v<T, f::EncodedDir>) {
                return record_of(v.path, "Directory name still encoded", FailureOperation::Unlock,
                                 Phase::RenameDirs);
            } else if constexpr (std::is_same_v<T, f::EncodedRoot>) {
                return record_of(v.path, "Locked `.noindex` root still present in an unlocked tree",
                                 FailureOperation::Unlock, Phase::RenameRoot);
            } else if constexpr (std::is_same_v<T, f::UndecodableFile>) {
                return record_of(v.path,
                                 fmt::format("Filename can't be decoded with current PIN: {}", v.reason),
                                 FailureOperation::Unlock, Phase::RenameFiles);
            } else if constexpr (std::is_same_v<T, f::MissingRecoveryFile>) {
                return record_of(v.root, "Locked folder is missing its `.zul-recovery` sidecar",
                                 FailureOperation::Lock, Phase::RenameRoot);
            } else if constexpr (std::is_same_v<T, f::StaleRecoveryFile>) {
                return record_of(v.root, "Recovery sidecar leftover from an incomplete unlock",
                                 FailureOperation::Unlock, Phase::RenameRoot);
            } else if constexpr (std::is_same_v<T, f::OrphanRecoveryFile>) {
                return record_of(v.root, "Recovery sidecar with no matching manifest record",
                                 FailureOperation::Lock, Phase::RenameRoot);
            } else if constexpr (std::is_same_v<T, f::HiddenFlagSet>) {
                return record_of(v.root, "Hidden flag still set on an unlocked folder",
                                 FailureOperation::Unlock, Phase::SetHidden);
            } else if constexpr (std::is_same_v<T, f::CorruptRecoveryFile>) {
                return record_of(v.root,
                                 fmt::format("Recovery sidecar exists but can't be parsed: {}", v.reason),
                                 FailureOperation::Lock, Phase::RenameRoot);
            } else if constexpr (std::is_same_v<T, f::UndecodableDir>) {
                return record_of(v.path, fmt::format("Directory name can't be decoded: {}", v.reason),
                                 FailureOperation::Unlock, Phase::RenameDirs);
            } else if constexpr (std::is_same_v<T, f::StatusMismatch> ||
                                 std::is_same_v<T, f::TargetAmbiguous>) {
                // Both describe the folder's state as a whole and carry no path a record could
                // name, in step with subject_path() returning nothing for them.
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, f::UnencodedFile>) {
                return record_of(
                    v.path,
                    fmt::format("File '{}' was not locked \u2014 either phase 1 of lock failed for it or "
                                "it was added to the folder after lock completed",
                                v.filename),
                    FailureOperation::Lock, Phase::RenameFiles);
            } else {
                static_assert(std::is_same_v<T, f::TraversalError>);
                // Retry is used because a failed walk belongs to neither locking nor unlocking.
                // The record names the path that failed, not the root the walk began at.
                return record_of(v.path, fmt::format("Could not inspect this path: {}", v.reason),
                                 FailureOperation::Retry, Phase::WalkFiles);
            }
        },
        finding.value);
}

ordered_json heal_outcome_to_json(const HealOutcome& outcome) {
    ordered_json j = ordered_json::object();
    switch (outcome.kind) {
        case HealOutcome::Kind::Healed:
            // Returns at once so that a healed outcome has no "reason" member; the other two kinds
            // break out and get theirs after the switch.
            j["outcome"] = "Healed";
            return j;
        case HealOutcome::Kind::Skipped:
            j["outcome"] = "Skipped";
            break;
        case HealOutcome::Kind::Failed:
            j["outcome"] = "Failed";
            break;
    }
    j["reason"] = outcome.reason;
    return j;
}

std::expected<ordered_json, std::string> healed_item_to_json(const HealedItem& item) {
    bool ok = true;
    ordered_json j = ordered_json::object();
    j["finding_kind"] = item.finding_kind;
    auto path = optional_path_json(item.path, ok);
    // The key is written even without a path, as null, so readers can rely on it being there.
    j["path"] = path ? *path : ordered_json(nullptr);
    j["outcome"] = heal_outcome_to_json(item.outcome);
    // `ok` speaks for the path alone. Testing it after the object is built is harmless, as a
    // refused object is simply dropped.
    if (!ok)
        return std::unexpected(std::string(INVALID_PATH_JSON_TEXT));
    return j;
}

std::expected<ordered_json, std::string> heal_error_to_json(const HealError& error) {
    bool ok = true;
    ordered_json j = ordered_json::object();
    j["finding_kind"] = error.finding_kind;
    // Handled as in healed_item_to_json(): an absent path becomes null, an invalid one refuses the
    // whole object.
    auto path = optional_path_json(error.path, ok);
    j["path"] = path ? *path : ordered_json(nullptr);
    j["reason"] = error.reason;
    if (!ok)
        return std::unexpected(std::string(INVALID_PATH_JSON_TEXT));
    return j;
}

FailureRecord heal_error_to_failure(const HealError& error) {
    // Here an absent path becomes an empty string, not null as in the JSON, because the record's
    // path is plain text. The kind's name is passed on as the string the error already holds,
    // without being looked up in the table.
    return FailureRecord::of_repair(error.path ? platform::path_text(*error.path) : std::string(),
                                    error.reason, error.finding_kind);
}

}  // namespace zul::core::recovery
