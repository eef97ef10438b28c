/*
 * Pins down what recovery findings and repair results turn into: their JSON, their failure records
 * and their kind names. One table holds a sample finding for each kind with both expected forms,
 * and a single test runs every row through the converters and through the name lookup and back.
 * The other tests cover what the table does not: which path stands for a finding, paths whose
 * bytes are not UTF-8, and the reports of repairs that worked, failed or were skipped. JSON is
 * compared as dumped text, so the order of the fields and the presence of null ones count as much
 * as the values.
 */
#include "core/recovery/finding_kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zul::core::recovery {
namespace {

namespace f = findings;
namespace fs = std::filesystem;
using manifest::FailureOperation;
using manifest::Phase;

// Leaves the inode, the directory count and the total bytes unset, so the OrphanRecoveryFile row
// can require that they appear as null and are not dropped. The version is not set either and must
// come out as 1, its default.
sidecar::RecoveryMetadata sample_metadata() {
    sidecar::RecoveryMetadata m;
    m.canary = "ZUL";
    m.original_path = "/home/ann/Taxes";
    m.display_name = "Taxes";
    m.locked_conceal_bytes = 4096;
    m.locked_at = "2024-05-01T10:00:00+00:00";
    m.locked_file_count = 3;
    return m;
}

// A finding with the two forms expected of it. A failure of nullopt means that the kind makes no
// failure record at all, as with StatusMismatch and TargetAmbiguous, which carry only text and no
// path.
struct KindCase {
    Finding finding;
    std::string json;  // the compact JSON text
    std::optional<FailureRecord> failure;
};

// The order of the rows matters: the test requires each row's index to equal the numeric value of
// its kind, so DirtyFile, in the second row, must have the value 1. A new kind needs its row at
// the same position as its enumerator. The operation and phase are part of the contract too: a
// "~~" file is charged to Lock, a "~" file to Unlock, both in FlipHeaders.
std::vector<KindCase> kind_cases() {
    const char* em = "\u2014";
    return {
        {Finding{f::EncodedFileNoSuffix{"/r/QUJD", "abc"}},
         R"({"kind":"EncodedFileNoSuffix","path":"/r/QUJD","deciphered_name":"abc"})",
         FailureRecord{"/r/QUJD",
                       "File encoded but header never flipped (lock interrupted between phases 1 and 2)",
                       FailureOperation::Lock, Phase::FlipHeaders}},
        {Finding{f::DirtyFile{"/r/x~~", "x"}}, R"({"kind":"DirtyFile","path":"/r/x~~","base_name":"x"})",
         FailureRecord{"/r/x~~", "Flip operation interrupted mid-write (dirty `~~` suffix)",
                       FailureOperation::Lock, Phase::FlipHeaders}},
        {Finding{f::CleanFlippedFile{"/r/x~", "x"}},
         R"({"kind":"CleanFlippedFile","path":"/r/x~","base_name":"x"})",
         FailureRecord{
             "/r/x~",
             std::string("Header still flipped ") + em + " unlock did not complete (clean `~` suffix)",
             FailureOperation::Unlock, Phase::FlipHeaders}},
        {Finding{f::EncodedDir{"/r/d", "docs"}},
         R"({"kind":"EncodedDir","path":"/r/d","deciphered_name":"docs"})",
         FailureRecord{"/r/d", "Directory name still encoded", FailureOperation::Unlock, Phase::RenameDirs}},
        {Finding{f::EncodedRoot{"/.e.noindex", "Taxes"}},
         R"({"kind":"EncodedRoot","path":"/.e.noindex","deciphered_name":"Taxes"})",
         FailureRecord{"/.e.noindex", "Locked `.noindex` root still present in an unlocked tree",
                       FailureOperation::Unlock, Phase::RenameRoot}},
        {Finding{f::UndecodableFile{"/r/ABCD_123", "Base64 decode failed: x"}},
         R"({"kind":"UndecodableFile","path":"/r/ABCD_123","reason":"Base64 decode failed: x"})",
         FailureRecord{"/r/ABCD_123", "Filename can't be decoded with current PIN: Base64 decode failed: x",
                       FailureOperation::Unlock, Phase::RenameFiles}},
        {Finding{f::MissingRecoveryFile{"/h"}}, R"({"kind":"MissingRecoveryFile","root":"/h"})",
         FailureRecord{"/h", "Locked folder is missing its `.zul-recovery` sidecar", FailureOperation::Lock,
                       Phase::RenameRoot}},
        {Finding{f::StaleRecoveryFile{"/p"}}, R"({"kind":"StaleRecoveryFile","root":"/p"})",
         FailureRecord{"/p", "Recovery sidecar leftover from an incomplete unlock", FailureOperation::Unlock,
                       Phase::RenameRoot}},
        {Finding{f::OrphanRecoveryFile{"/o", sample_metadata()}},
         R"({"kind":"OrphanRecoveryFile","root":"/o","metadata":{"version":1,"canary":"ZUL",)"
         R"("original_path":"/home/ann/Taxes","display_name":"Taxes","inode":null,"locked_conceal_bytes":4096,)"
         R"("locked_at":"2024-05-01T10:00:00+00:00","locked_file_count":3,"locked_dir_count":null,)"
         R"("locked_total_bytes":null}})",
         FailureRecord{"/o", "Recovery sidecar with no matching manifest record", FailureOperation::Lock,
                       Phase::RenameRoot}},
        {Finding{f::HiddenFlagSet{"/p"}}, R"({"kind":"HiddenFlagSet","root":"/p"})",
         FailureRecord{"/p", "Hidden flag still set on an unlocked folder", FailureOperation::Unlock,
                       Phase::SetHidden}},
        {Finding{f::CorruptRecoveryFile{"/h", "file too small"}},
         R"({"kind":"CorruptRecoveryFile","root":"/h","reason":"file too small"})",
         FailureRecord{"/h", "Recovery sidecar exists but can't be parsed: file too small",
                       FailureOperation::Lock, Phase::RenameRoot}},
        {Finding{f::UndecodableDir{"/r/ABCD_123", "why"}},
         R"({"kind":"UndecodableDir","path":"/r/ABCD_123","reason":"why"})",
         FailureRecord{"/r/ABCD_123", "Directory name can't be decoded: why", FailureOperation::Unlock,
                       Phase::RenameDirs}},
        {Finding{f::StatusMismatch{"locked", "plain folder exists at /a, no ciphered root at /b"}},
         R"({"kind":"StatusMismatch","manifest_status":"locked",)"
         R"("disk_evidence":"plain folder exists at /a, no ciphered root at /b"})",
         std::nullopt},
        {Finding{
             f::TargetAmbiguous{"record status 'x' and disk evidence do not determine a direction for /a"}},
         R"({"kind":"TargetAmbiguous","evidence":"record status 'x' and disk evidence do not determine a direction for /a"})",
         std::nullopt},
        {Finding{f::UnencodedFile{"/h/sub/notes.txt", "notes.txt"}},
         R"({"kind":"UnencodedFile","path":"/h/sub/notes.txt","filename":"notes.txt"})",
         FailureRecord{
             "/h/sub/notes.txt",
             std::string("File 'notes.txt' was not locked ") + em +
                 " either phase 1 of lock failed for it or it was added to the folder after lock completed",
             FailureOperation::Lock, Phase::RenameFiles}},
        {Finding{f::TraversalError{"/h", "/h/sub", "IO error for operation on /h/sub: denied"}},
         R"({"kind":"TraversalError","root":"/h","path":"/h/sub","reason":"IO error for operation on /h/sub: denied"})",
         FailureRecord{"/h/sub", "Could not inspect this path: IO error for operation on /h/sub: denied",
                       FailureOperation::Retry, Phase::WalkFiles}},
    };
}

TEST(FindingKinds, EveryKindHasItsJsonFormAndFailureRecord) {
    auto cases = kind_cases();
    // As many rows as there are kinds, each standing at its own kind's position, means that
    // neither a forgotten kind nor a repeated one can pass. A wrong count ends the test here,
    // before the loop compares anything.
    ASSERT_EQ(cases.size(), FINDING_KIND_COUNT);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.json);
        EXPECT_EQ(static_cast<std::size_t>(c.finding.kind()), i);
        auto json = finding_to_json(c.finding);
        ASSERT_TRUE(json);
        EXPECT_EQ(json->dump(), c.json);
        // Compares whole optionals, so a kind that should make no record fails the test if it
        // makes one.
        EXPECT_EQ(finding_to_failure(c.finding), c.failure);
        // Going from kind to name and back must end at the same kind, which breaks if two kinds
        // share a name or if the lookup does not know one.
        EXPECT_EQ(finding_kind_from_name(finding_kind_name(c.finding.kind())), c.finding.kind());
    }
    // The lookup is case sensitive: "DirtyFile" is a kind's name, its lower-case spelling matches
    // nothing.
    EXPECT_FALSE(finding_kind_from_name("dirtyfile"));
}

TEST(FindingKinds, SubjectPathIsThePathOrElseTheRoot) {
    // A TraversalError has both a root and a path. The path wins, because it names the entry that
    // could not be inspected, while the root only names the folder being walked.
    EXPECT_EQ(subject_path(Finding{f::TraversalError{"/root", "/root/inner", "r"}}), fs::path("/root/inner"));
    EXPECT_EQ(subject_path(Finding{f::CorruptRecoveryFile{"/root", "r"}}), fs::path("/root"));
    // Kinds that hold only text answer nullopt, so a caller has to allow for a finding without a
    // subject path.
    EXPECT_EQ(subject_path(Finding{f::StatusMismatch{"locked", "e"}}), std::nullopt);
    EXPECT_EQ(subject_path(Finding{f::TargetAmbiguous{"e"}}), std::nullopt);
}

TEST(FindingKinds, APathThatIsNotUtf8FailsJsonButNotTheFailureRecord) {
    // The byte 0xff cannot occur in UTF-8, yet a Linux file name may contain it, so a scan can
    // meet such a path.
    const fs::path bad(std::string("/r/bad\xff~~"));
    Finding finding{f::DirtyFile{bad, std::string("bad\xff")}};
    auto json = finding_to_json(finding);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
    auto record = finding_to_failure(finding);
    ASSERT_TRUE(record);
    // The failure record takes a lossy copy of the path: the one bad byte becomes U+FFFD. That
    // keeps the failure recordable, but the text no longer names the file on disk and cannot be
    // used to open it.
    EXPECT_EQ(record->path, "/r/bad\uFFFD~~");

    // A repair that succeeded still has no JSON form if its path is not UTF-8: the item as a whole
    // is refused, and its outcome is lost with it.
    auto item = healed_item_to_json(HealedItem{"DirtyFile", bad, HealOutcome::healed()});
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), "path contains invalid UTF-8 characters");
}

TEST(FindingKinds, HealReportsHaveTheirJsonAndFailureForms) {
    EXPECT_EQ(heal_outcome_to_json(HealOutcome::healed()).dump(), R"({"outcome":"Healed"})");
    EXPECT_EQ(heal_outcome_to_json(HealOutcome::failed("no")).dump(),
              R"({"outcome":"Failed","reason":"no"})");
    // Skipped carries its reason just as Failed does; Healed is the one outcome written without a
    // "reason" key.
    EXPECT_EQ(heal_outcome_to_json(HealOutcome{HealOutcome::Kind::Skipped, "later"}).dump(),
              R"({"outcome":"Skipped","reason":"later"})");

    auto item = healed_item_to_json(HealedItem{"StaleRecoveryFile", fs::path("/p"), HealOutcome::healed()});
    ASSERT_TRUE(item);
    // The outcome stays an object of its own inside the item, hence the "outcome" key within
    // "outcome".
    EXPECT_EQ(item->dump(),
              R"({"finding_kind":"StaleRecoveryFile","path":"/p","outcome":{"outcome":"Healed"}})");

    // A repair can fail without a path to name; the JSON then keeps the "path" key and gives it
    // null.
    const HealError without_path{"MissingRecoveryFile", std::nullopt, "record has none"};
    auto error = heal_error_to_json(without_path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->dump(),
              R"({"finding_kind":"MissingRecoveryFile","path":null,"reason":"record has none"})");
    // The finding's kind name stands where a phase would, parsed as a stored phase, so code that
    // reads stored phases must cope with these names as well. The operation is Retry for both
    // errors here, whatever run left the damage behind.
    EXPECT_EQ(heal_error_to_failure(without_path),
              FailureRecord::as_stored("", "record has none", FailureOperation::Retry,
                                       manifest::StoredPhase::parse("MissingRecoveryFile")));
    EXPECT_EQ(heal_error_to_failure(HealError{"DirtyFile", fs::path("/r/x~~"), "flip_header /r/x~~: EIO"}),
              FailureRecord::as_stored("/r/x~~", "flip_header /r/x~~: EIO", FailureOperation::Retry,
                                       manifest::StoredPhase::parse("DirtyFile")));
}

}  // namespace
}  // namespace zul::core::recovery
