#include "core/recovery/folder_recovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "core/fileops/flip.hpp"
#include "core/session/operation_lock.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "core/sidecar/sidecar.hpp"
#include "recovery_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

namespace f = findings;
using manifest::FailureOperation;
using manifest::Phase;
using Kinds = std::vector<std::string>;

class FolderRecoveryTest : public RecoveryTest {
  protected:
    fs::path m_root = m_parent / "Vault";

    // A small tree of every kind of file size, nested three levels deep.  The folder names are long
    // enough for their encoded forms to be told from plain names.
    Snapshot make_tree() {
        write_all(m_root / "empty.txt", "");
        write_all(m_root / "one.bin", "x");
        write_all(m_root / "albums" / "page.bin", bytes_of(4096, 1));
        write_all(m_root / "albums" / "summer" / "big.bin", bytes_of(70 * 1024, 2));
        write_all(m_root / "albums" / "summer" / "photos" / "odd.bin", bytes_of(4097, 3));
        write_all(m_root / "notes~", "an editor's backup");
        return snapshot(m_root);
    }

    std::int64_t add_locked_tree(Snapshot& before) {
        before = make_tree();
        const auto id = add_folder(m_root);
        if (auto index = m_platform.file_index(m_root)) {
            (void)mf::set_inode(db(), id, static_cast<std::int64_t>(*index));
        }
        lock(id);
        return id;
    }

    void write_sidecar_file(const fs::path& root, std::int64_t level, std::uint32_t record_version = 1) {
        sidecar::RecoveryMetadata m;
        m.version = record_version;
        m.original_path = m_root.string();
        m.display_name = "Vault";
        m.locked_conceal_bytes = level;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        auto json = sidecar::serialize_metadata(m);
        ASSERT_TRUE(json);
        write_all(root / ".zul-recovery", sidecar::build_sidecar_image(*json, PIN));
    }

    bool hidden(const fs::path& p) { return (attributes(p) & platform::FILE_ATTRIBUTE_HIDDEN) != 0; }
};

// Writes `bytes` over the start of the existing file at `path`, in place: the file keeps its identity.
void write_over(const fs::path& path, std::string_view bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << path;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Another program's change at `target` just before the first open of it for writing, by its path or
// through its folder's descriptor: with `replaced`, the file is moved to `away` and another file of the
// same size put at its name; else its first 3000 bytes are rewritten in place.
class ChangingPlatform : public testing::FaultPlatform {
  public:
    ChangingPlatform(fs::path target, fs::path away, bool replaced)
        : FaultPlatform(platform::linux_platform()),
          m_target(std::move(target)),
          m_away(std::move(away)),
          m_replaced(replaced) {}

    bool changed() const { return m_changed; }

    // Whether neither file was written since the change: `at` holds what the change left at the name and,
    // where another file took its place, the one moved away holds what was there before.
    ::testing::AssertionResult neither_written(const fs::path& at) const {
        if (!m_changed)
            return ::testing::AssertionFailure() << "nothing was changed";
        if (!fs::exists(at) || read_all(at) != m_left)
            return ::testing::AssertionFailure() << at << " is not what the change left there";
        if (m_replaced && read_all(m_away) != m_before)
            return ::testing::AssertionFailure() << m_away << " is not the file moved away";
        return ::testing::AssertionSuccess();
    }

    platform::IoResult<int> open_file(const platform::Path& path, const platform::OpenMode& mode) override {
        if (mode.write && path == m_target)
            change();
        return FaultPlatform::open_file(path, mode);
    }
    platform::IoResult<int> open_file_at(int dir, const std::string& name,
                                         const platform::OpenMode& mode) override {
        if (mode.write && name == m_target.filename().native())
            change();
        return FaultPlatform::open_file_at(dir, name, mode);
    }

  private:
    void change() {
        if (m_changed)
            return;
        m_changed = true;
        m_before = read_all(m_target);
        if (m_replaced) {
            fs::rename(m_target, m_away);
            m_left = bytes_of(m_before.size(), 31);
            write_all(m_target, m_left);
        } else {
            const std::string patch = bytes_of(3000, 32);
            write_over(m_target, patch);
            m_left = m_before;
            m_left.replace(0, patch.size(), patch);
        }
    }

    const fs::path m_target, m_away;
    const bool m_replaced;
    bool m_changed = false;
    std::string m_before, m_left;
};

// The reasons of failed repairs, in order.
Kinds reasons_of(const std::vector<HealError>& errors) {
    Kinds out;
    for (const auto& error : errors)
        out.push_back(error.reason);
    return out;
}

// What a flip checked against its look answers when the file it opened is another, or its header changed.
std::string flip_refusal(bool replaced, bool restoring) {
    if (!replaced)
        return std::string(encode::HEADER_CHANGED_AFTER_EVIDENCE);
    return std::string(restoring ? encode::FILE_REPLACED_BEFORE_RESTORE : encode::FILE_REPLACED_BEFORE_FLIP);
}

TEST_F(FolderRecoveryTest, APartialFailureFolderWithNothingLeftEndsLockedAndHiddenAgain) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    const fs::path hidden_path = hidden_root(m_root);
    ASSERT_TRUE(hidden(hidden_path));
    set_status(id, "partial_failure");
    ASSERT_TRUE(mf::set_phase(db(), id, "rename_root"));
    ASSERT_TRUE(mf::replace_failures(db(), id,
                                     {mf::FailureRecord{"p", "r", FailureOperation::Lock, Phase::RenameRoot}},
                                     std::chrono::system_clock::now()));
    ASSERT_TRUE(m_platform.set_attributes(hidden_path, platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_EQ(outcome.target_state, TargetState::Locked);
    const auto r = record(id);
    EXPECT_EQ(r.status, "locked");
    EXPECT_EQ(r.phase, std::nullopt);
    EXPECT_EQ(r.failure_count, 0);
    EXPECT_TRUE(failure_rows(id).empty());
    // A folder healed to "locked" is hidden again, as the lock left it.
    EXPECT_TRUE(hidden(hidden_path));

    unlock(id);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
}

// A folder of which neither form is on disk (its hidden root deleted, or moved elsewhere) reads as not
// found, whatever its status says: never "Clean", and the failure view says what happened and what to do.
// Put back, it is recovered as usual.
TEST_F(FolderRecoveryTest, AFolderWithNeitherFormOnDiskIsNotFoundAndSaysWhatToDo) {
    const fs::path away = m_parent / "elsewhere";
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "hidden root moved elsewhere" : "hidden root deleted");
        Snapshot before;
        const auto id = add_locked_tree(before);
        const fs::path hidden = hidden_root(m_root);
        ASSERT_TRUE(fs::is_directory(hidden));
        if (moved)
            fs::rename(hidden, away);
        else
            fs::remove_all(hidden);

        for (const std::string status : {"locked", "partial_failure", "recovery_required"}) {
            SCOPED_TRACE(status);
            set_status(id, status);
            for (const auto mode : {RecoveryMode::Automatic, RecoveryMode::UserInitiated}) {
                auto outcome = recover_folder(m_platform, db(), id, PIN, mode);
                ASSERT_TRUE(outcome) << outcome.error().to_string();
                EXPECT_EQ(outcome->summary, HealSummary::NotFound);
                EXPECT_EQ(heal_summary_name(outcome->summary), "NotFound");
                EXPECT_EQ(retry_outcome_to_json(*outcome)->at("summary"), "NotFound");
                const mf::FailureRecord expected{
                    m_root.string(),
                    fmt::format(
                        "Folder not found: neither {} nor its hidden form {} is there. If you moved or "
                        "renamed it, put it back where it was and retry, or adopt it from its new place with "
                        "\"Scan for orphaned folders\"; if it was deleted, remove it from ZUL (a folder that "
                        "was moved elsewhere stays concealed once removed).",
                        m_root.string(), hidden.string()),
                    FailureOperation::Retry, Phase::LocateFolder};
                EXPECT_EQ(outcome->standing_failures, std::vector<mf::FailureRecord>{expected});
                EXPECT_EQ(record(id).status, "partial_failure");
                EXPECT_EQ(record(id).failure_count, 1);
                EXPECT_EQ(failure_rows(id), std::vector<mf::FailureRecord>{expected});
            }
        }
        if (moved) {
            fs::rename(away, hidden);
            auto back = recover_folder(m_platform, db(), id, PIN, RecoveryMode::UserInitiated);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->summary, HealSummary::Clean);
            EXPECT_EQ(record(id).status, "locked");
            unlock(id);
            EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
        }
        ASSERT_TRUE(mf::delete_folder(db(), id));
        fs::remove_all(m_root);
    }
}

// Only what the system answers as missing is not found: a path that cannot be examined is no proof that
// the folder is gone, and an "unlocked" folder is the user's to move.
TEST_F(FolderRecoveryTest, APathThatCannotBeExaminedIsNoProofThatTheFolderIsGone) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    fs::remove_all(hidden_root(m_root));
    testing::FaultPlatform faulty(platform::linux_platform());
    faulty.fail(platform::FsOp::Stat, 1, EACCES, 1000, hidden_root(m_root).filename().string());
    EXPECT_FALSE(folder_not_found(faulty, db(), record(id), PIN));
    EXPECT_TRUE(folder_not_found(m_platform, db(), record(id), PIN));
    set_status(id, "unlocked");
    EXPECT_FALSE(folder_not_found(m_platform, db(), record(id), PIN));
}

TEST_F(FolderRecoveryTest, ALoneStatusMismatchNeedsTheUserAndKeepsTheFailureRows) {
    fs::create_directories(m_root);
    const auto id = add_folder(m_root, "locked", 4096);
    const std::vector<mf::FailureRecord> rows{
        {"kept", "as it was", FailureOperation::Lock, Phase::RenameFiles}};
    ASSERT_TRUE(mf::replace_failures(db(), id, rows, std::chrono::system_clock::now()));

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), Kinds{"StatusMismatch"});
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_EQ(record(id).failure_count, 1);
    EXPECT_EQ(failure_rows(id), rows);

    // The next run finds the folder by its disk and, with nothing else wrong, marks it unlocked.
    outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_EQ(record(id).status, "unlocked");
}

TEST_F(FolderRecoveryTest, DecisionsAndFailedRepairsAreCountedTogether) {
    struct Case {
        bool with_plain_file;
        HealSummary summary;
        std::int64_t count;
    };
    for (const auto& c :
         {Case{true, HealSummary::NeedsAttention, 2}, Case{false, HealSummary::HardFailure, 1}}) {
        SCOPED_TRACE(c.count);
        const fs::path root = m_parent / ("Counted" + std::to_string(c.count));
        fs::create_directories(hidden_root(root));
        if (c.with_plain_file)
            write_all(hidden_root(root) / "notes.txt", "added later");
        const auto id = add_folder(root, "locked");  // no level: the recovery file cannot be made

        auto outcome = recover_ok(id);
        EXPECT_EQ(outcome.summary, c.summary);
        ASSERT_EQ(outcome.heal_errors.size(), 1u);
        EXPECT_EQ(outcome.heal_errors[0].finding_kind, "MissingRecoveryFile");
        EXPECT_EQ(outcome.heal_errors[0].reason,
                  "record has no locked_conceal_bytes \u2014 cannot synthesize sidecar");
        EXPECT_EQ(record(id).status, "partial_failure");
        EXPECT_EQ(record(id).failure_count, c.count);
    }
}

TEST_F(FolderRecoveryTest, ADirtyFileIsCompletedFromWhatTheEvidenceSaysOfItsHeader) {
    struct Case {
        const char* name;
        bool locked_tree;
        bool inverted_now;
    };
    const std::string content = bytes_of(6000, 9);
    int n = 0;
    for (const auto& c :
         {Case{"to locked, plain header", true, false}, Case{"to locked, already flipped", true, true},
          Case{"to unlocked, flipped", false, true}, Case{"to unlocked, already plain", false, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_parent / ("Dirty" + std::to_string(n++));
        const fs::path tree = c.locked_tree ? hidden_root(root) : root;
        const std::string stem = enc("contract.pdf");
        const fs::path dirty = tree / (stem + "~~");
        write_all(dirty, c.inverted_now ? inverted(content, 4096) : content);
        const auto id = add_folder(root, "partial_failure", 4096);
        if (c.locked_tree)
            write_sidecar_file(tree, 4096);
        // The evidence keeps the time the file had; a run ended inside its header write left another.
        const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 300);
        fs::last_write_time(dirty, written);
        record_evidence(id, dirty, 4096, c.inverted_now);
        fs::last_write_time(dirty, fs::file_time_type::clock::now());

        auto outcome = recover_ok(id);
        EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
        EXPECT_FALSE(fs::exists(dirty));
        const fs::path done = c.locked_tree ? tree / (stem + "~") : tree / "contract.pdf";
        if (c.locked_tree) {
            EXPECT_EQ(read_all(done), inverted(content, 4096));
            EXPECT_EQ(record(id).status, "locked");
        } else {
            // Straight to the decoded name, as an unlock would have left it.
            EXPECT_EQ(read_all(done), content);
            EXPECT_EQ(record(id).status, "unlocked");
        }
        EXPECT_EQ(fs::last_write_time(done), written);
    }
}

TEST_F(FolderRecoveryTest, AFlipCutShortByTheEndOfTheProcessIsMendedFromTheEvidence) {
    // At level 65536 a 20000-byte header is one write of five pages; a process ended inside it leaves
    // the first pages inverted and the rest plain.
    const std::string content = bytes_of(20000, 10);
    const std::string stem = enc("movie.mov");
    const fs::path dirty = m_root / (stem + "~~");
    write_all(dirty, content);
    const auto id = add_folder(m_root, "recovery_required", 65536);
    record_evidence(id, dirty, 65536, false);
    std::string cut = content;
    for (std::size_t i = 0; i < 8192; ++i)
        cut[i] = static_cast<char>(~static_cast<unsigned char>(cut[i]));
    write_all(dirty, cut);

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_TRUE(outcome.needs_user_decision.empty());
    EXPECT_EQ(snapshot(m_root), (Snapshot{{"movie.mov", "F:" + content}}));
}

// The flip lengths a repair's check covers: a header within the flip's first read, and a whole file
// longer than that read, whose later bytes the flip has not read when it first writes.
struct RepairSpan {
    const char* name;
    std::int64_t level;
    std::size_t size;  // of the file
};
constexpr RepairSpan REPAIR_SPANS[] = {
    {"a header", 4096, 6000},
    {"a whole file longer than one read", -1, fileops::FLIP_CHUNK_SIZE + 6000},
};

TEST_F(FolderRecoveryTest, ADirtyFileIsFlippedOnlyWhileItIsTheFileAndTheHeaderItsLookJudged) {
    struct Case {
        const char* name;
        bool locked_tree;  // toward locked, its header plain; else toward unlocked, its header inverted
        bool replaced;     // another file is put at its name; else its first bytes are rewritten in place
    };
    const Case cases[] = {
        {"to locked, another file in its place", true, true},
        {"to locked, its first bytes rewritten in place", true, false},
        {"to unlocked, another file in its place", false, true},
        {"to unlocked, its first bytes rewritten in place", false, false},
    };
    for (const RepairSpan& span : REPAIR_SPANS) {
        const std::string content = bytes_of(span.size, 9);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", span.name, c.name));
            const auto n = fmt::format("{}-{}", &span - REPAIR_SPANS, &c - cases);
            const fs::path root = m_parent / fmt::format("Judged{}", n);
            const fs::path tree = c.locked_tree ? hidden_root(root) : root;
            const std::string stem = enc("contract.pdf");
            const fs::path dirty = tree / (stem + "~~");
            write_all(dirty, c.locked_tree ? content : inverted(content, span.level));
            const auto id = add_folder(root, "partial_failure", span.level);
            if (c.locked_tree)
                write_sidecar_file(tree, span.level);
            record_evidence(id, dirty, span.level, !c.locked_tree);
            // Between the look at its header and the flip, another program changes what is at its name.
            ChangingPlatform changing(dirty, m_tmp / fmt::format("away{}", n), c.replaced);

            auto outcome = recover_folder(changing, db(), id, PIN, RecoveryMode::Automatic);
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            EXPECT_EQ(outcome->summary, HealSummary::HardFailure);
            EXPECT_EQ(reasons_of(outcome->heal_errors),
                      Kinds{fmt::format("flip_header {}: {}", dirty.string(),
                                        flip_refusal(c.replaced, !c.locked_tree))});
            // Not one byte written, of either file, and the file stays in the window.
            EXPECT_TRUE(changing.neither_written(dirty));
            EXPECT_FALSE(fs::exists(c.locked_tree ? tree / (stem + "~") : tree / "contract.pdf"));
        }
    }
}

TEST_F(FolderRecoveryTest, AFlippedFileIsRestoredOnlyWhileItIsTheFileAndTheHeaderItsEvidenceRecorded) {
    const std::string stem = enc("letter.odt");
    for (const RepairSpan& span : REPAIR_SPANS) {
        const std::string content = bytes_of(span.size, 13);
        for (const bool replaced : {true, false}) {
            SCOPED_TRACE(
                fmt::format("{}, {}", span.name,
                            replaced ? "another file in its place" : "its first bytes rewritten in place"));
            const auto n = fmt::format("{}-{}", &span - REPAIR_SPANS, replaced);
            // In the window, between the evidence taken for the restore and the restore's write.
            const fs::path root = m_parent / fmt::format("Restored{}", n);
            const fs::path flipped = root / (stem + "~");
            const fs::path dirty = root / (stem + "~~");
            write_all(flipped, inverted(content, span.level));
            const auto id = add_folder(root, "recovery_required", span.level);
            record_flipped(id, flipped, span.level);
            ChangingPlatform changing(dirty, m_tmp / fmt::format("away-window{}", n), replaced);

            auto outcome = recover_folder(changing, db(), id, PIN, RecoveryMode::Automatic);
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            EXPECT_EQ(outcome->summary, HealSummary::HardFailure);
            EXPECT_EQ(reasons_of(outcome->heal_errors),
                      Kinds{fmt::format("flip_header {}: {}", dirty.string(), flip_refusal(replaced, true))});
            // Nothing written, and whatever was in the window goes back to the name it was found under.
            EXPECT_TRUE(changing.neither_written(flipped));
            EXPECT_FALSE(fs::exists(dirty));
            EXPECT_FALSE(fs::exists(root / "letter.odt"));

            // At its "~" name, between the caller's look at its header and the evidence taken for the
            // restore.
            const fs::path elsewhere = m_parent / fmt::format("Named{}", n);
            const fs::path named = elsewhere / (stem + "~");
            const fs::path away = m_tmp / fmt::format("away-name{}", n);
            write_all(named, inverted(content, span.level));
            auto judged = encode::capture_flip_evidence(m_platform, named, span.level, true, stem + "~~");
            ASSERT_TRUE(judged);
            const std::string other = bytes_of(span.size, 14);
            if (replaced) {
                fs::rename(named, away);
                write_all(named, other);
            } else {
                write_over(named, other.substr(0, 3000));
            }
            const std::string left = read_all(named);
            encode::FlipJournal journal(m_platform, m_tmp / fmt::format("journal{}.log", n));
            EXPECT_EQ(restore_flipped_file(m_platform, named, stem, span.level, PIN, journal, *judged),
                      HealOutcome::failed(fmt::format("flip evidence {}: {}", named.string(),
                                                      replaced ? encode::FILE_REPLACED_BEFORE_RESTORE
                                                               : encode::HEADER_CHANGED_AFTER_EVIDENCE)));
            EXPECT_TRUE(fs::exists(named) && read_all(named) == left);
            if (replaced) {
                EXPECT_TRUE(read_all(away) == inverted(content, span.level));
            }
            EXPECT_FALSE(fs::exists(elsewhere / (stem + "~~")));
            EXPECT_FALSE(fs::exists(elsewhere / "letter.odt"));
        }
    }
}

TEST_F(FolderRecoveryTest, ACutFlipIsMendedOnlyInTheFileRecordedAndAnotherInItsPlaceIsAFailedRepair) {
    const std::string content = bytes_of(20000, 15);
    const std::string stem = enc("movie.mov");
    const fs::path dirty = m_root / (stem + "~~");
    write_all(dirty, content);
    const auto id = add_folder(m_root, "recovery_required", 65536);
    record_evidence(id, dirty, 65536, false);
    write_all(dirty, inverted(content, 8192));
    // Between the look that found the flip cut short and the mend's write.
    ChangingPlatform changing(dirty, m_tmp / "away", true);

    auto outcome = recover_folder(changing, db(), id, PIN, RecoveryMode::Automatic);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->summary, HealSummary::HardFailure);
    EXPECT_EQ(reasons_of(outcome->heal_errors),
              Kinds{fmt::format("mend {}: {}", dirty.string(), encode::FILE_REPLACED_BEFORE_RESTORE)});
    EXPECT_TRUE(changing.neither_written(dirty));
    EXPECT_FALSE(fs::exists(m_root / "movie.mov"));
}

TEST_F(FolderRecoveryTest, AFlippedNameOverAPlainHeaderGetsItsNameBackAndKeepsItsBytes) {
    // A power cut kept the lock's rename out of the window but lost its header write.
    const std::string content = bytes_of(6000, 11);
    const std::string stem = enc("budget.ods");
    const fs::path dirty = m_root / (stem + "~~");
    write_all(dirty, content);
    const auto id = add_folder(m_root, "recovery_required", 4096);
    record_evidence(id, dirty, 4096, false);
    fs::rename(dirty, m_root / (stem + "~"));

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_TRUE(outcome.needs_user_decision.empty());
    EXPECT_EQ(snapshot(m_root), (Snapshot{{"budget.ods", "F:" + content}}));
}

TEST_F(FolderRecoveryTest, ADirtyFileWhoseHeaderStateIsUnknownIsLeftAsItIs) {
    const std::string stem = enc("contract.pdf");
    const fs::path dirty = m_root / (stem + "~~");
    write_all(dirty, bytes_of(5000, 4));
    const auto id = add_folder(m_root, "partial_failure", 4096);
    const fs::path changed = m_root / (enc("changed-file") + "~~");
    write_all(changed, bytes_of(5000, 5));
    record_evidence(id, changed, 4096, false);
    write_all(changed, bytes_of(5000, 6));  // neither the recorded header nor its inversion
    const auto before = snapshot(m_root);

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
    // The record-less "~~" file is no finding where the journal covers the folder (the program records
    // every file before it enters the window), and stays as it is all the same.
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), (Kinds{"DirtyFile"}));
    EXPECT_TRUE(outcome.healed.empty());
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_EQ(record(id).failure_count, 1);

    // With no journal at all nothing in the visible folder was concealed: the file is the user's.
    fs::remove(changed);
    fs::remove(journal_of(id));
    outcome = recover_ok(id);
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), Kinds{});
    EXPECT_EQ(read_all(dirty), bytes_of(5000, 4));
}

TEST_F(FolderRecoveryTest, ACleanFlippedFileIsRestoredStraightToItsDecodedName) {
    const std::string content = bytes_of(9000, 7);
    write_all(m_root / (enc("letter.odt") + "~"), inverted(content, 4096));
    write_all(m_root / (enc("Sub Folder") / fs::path(enc("inner.odt") + "~")), inverted(content, 4096));
    const auto id = add_folder(m_root, "recovery_required", 4096);
    record_flipped(id, m_root / (enc("letter.odt") + "~"), 4096);
    record_flipped(id, m_root / enc("Sub Folder") / (enc("inner.odt") + "~"), 4096);
    record_name(id, m_root / enc("Sub Folder"), "Sub Folder");

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
    // One repair per file: no file is left under its encoded name for a later rename.
    std::vector<std::string> repaired;
    for (const auto& item : outcome.healed)
        repaired.push_back(item.finding_kind);
    EXPECT_EQ(repaired, (Kinds{"CleanFlippedFile", "CleanFlippedFile", "EncodedDir"}));
    EXPECT_EQ(snapshot(m_root), (Snapshot{{"letter.odt", "F:" + content},
                                          {"Sub Folder", "D"},
                                          {"Sub Folder/inner.odt", "F:" + content}}));
    EXPECT_EQ(record(id).status, "unlocked");
    // With every file out of the dirty window the evidence of this folder is no longer kept.
    EXPECT_FALSE(fs::exists(journal_of(id)));

    // Running it again finds nothing to do.
    outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_EQ(snapshot(m_root).size(), 3u);
}

TEST_F(FolderRecoveryTest, ARepairedHeaderIsOnTheDeviceBeforeItsFileLeavesTheWindow) {
    const std::string content = bytes_of(5000, 9);
    const std::string stem = enc("letter.odt");
    write_all(m_root / (stem + "~"), inverted(content, 4096));
    const auto id = add_folder(m_root, "recovery_required", 4096);
    record_flipped(id, m_root / (stem + "~"), 4096);
    const std::string dirty = (m_root / (stem + "~~")).string();
    const std::string plain = (m_root / "letter.odt").string();

    m_platform.reset();
    EXPECT_EQ(recover_ok(id).summary, HealSummary::SilentlyHealed);
    std::ptrdiff_t flip = -1, flush = -1, out = -1;
    const auto calls = m_platform.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (c.op == platform::FsOp::Write && c.path == dirty)
            flip = at;
        if (c.op == platform::FsOp::Sync && c.path == dirty)
            flush = at;
        if (c.op == platform::FsOp::Rename && c.path == dirty && c.path2 == plain)
            out = at;
    }
    ASSERT_GE(flip, 0);
    EXPECT_GT(flush, flip);
    EXPECT_GT(out, flush);

    // A "~~" file whose header is already plain (an interrupted unlock restored it but had not flushed
    // it) is flushed before its plain name too.
    write_all(m_root / "other" / (stem + "~~"), content);
    record_evidence(id, m_root / "other" / (stem + "~~"), 4096, false);
    ASSERT_TRUE(mf::set_status(db(), id, "recovery_required"));
    m_platform.reset();
    EXPECT_EQ(recover_ok(id).summary, HealSummary::SilentlyHealed);
    const std::string other_dirty = (m_root / "other" / (stem + "~~")).string();
    std::ptrdiff_t other_flush = -1, other_out = -1;
    const auto later = m_platform.calls();
    for (std::size_t i = 0; i < later.size(); ++i) {
        if (later[i].op == platform::FsOp::Sync && later[i].path == other_dirty)
            other_flush = static_cast<std::ptrdiff_t>(i);
        if (later[i].op == platform::FsOp::Rename && later[i].path == other_dirty)
            other_out = static_cast<std::ptrdiff_t>(i);
    }
    ASSERT_GE(other_flush, 0);
    EXPECT_GT(other_out, other_flush);
    EXPECT_EQ(read_all(m_root / "other" / "letter.odt"), content);

    // A flush that fails keeps the file in the window, where the evidence still tells its state.
    write_all(m_root / (stem + "~"), inverted(content, 4096));
    fs::remove(m_root / "letter.odt");
    record_flipped(id, m_root / (stem + "~"), 4096);
    ASSERT_TRUE(mf::set_status(db(), id, "recovery_required"));
    m_platform.reset();
    m_platform.fail(platform::FsOp::Sync, 1, EIO, 1000, stem + "~~");
    auto failed = recover_ok(id);
    EXPECT_EQ(failed.summary, HealSummary::HardFailure);
    EXPECT_EQ(read_all(dirty), content);
    EXPECT_EQ(encode::read_flip_evidence(m_platform, journal_of(id), dirty), encode::HeaderEvidence::Plain);
}

TEST_F(FolderRecoveryTest, ARestoreThatFailsInsideTheDirtyWindowStaysDecidable) {
    const std::string content = bytes_of(5000, 8);
    const std::string stem = enc("letter.odt");
    write_all(m_root / (stem + "~"), inverted(content, 4096));
    const auto id = add_folder(m_root, "partial_failure", 4096);
    record_flipped(id, m_root / (stem + "~"), 4096);
    // The rename out of the window fails (after the header was inverted back).
    m_platform.fail(platform::FsOp::Rename, 1, EIO, 1, "/letter.odt");

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::HardFailure);
    ASSERT_EQ(outcome.heal_errors.size(), 1u);
    EXPECT_EQ(outcome.heal_errors[0].reason.rfind("base rename ", 0), 0u) << outcome.heal_errors[0].reason;
    const fs::path dirty = m_root / (stem + "~~");
    EXPECT_EQ(read_all(dirty), content);
    EXPECT_EQ(encode::read_flip_evidence(m_platform, journal_of(id), dirty), encode::HeaderEvidence::Plain);

    m_platform.reset();
    outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(snapshot(m_root), (Snapshot{{"letter.odt", "F:" + content}}));
}

TEST_F(FolderRecoveryTest, AnInterruptedFolderWithAnEmptyFileAndShortRecordedNamesComesBackInOneCall) {
    // A lock stopped part-way: names short enough to pass for plain ones were recorded before they were
    // given, and an empty file went through the window (nothing of it inverted) with its evidence.
    const std::string docs = enc("docs");
    const std::string tiny = enc("tiny");
    const std::string empty_stem = enc("empty.txt");
    const std::string content = bytes_of(5000, 12);
    const fs::path dir = m_root / docs;
    write_all(dir / tiny, content);
    write_all(dir / empty_stem, "");
    const auto id = add_folder(m_root, "recovery_required", 4096);
    {
        encode::FlipJournal journal(m_platform, journal_of(id));
        auto e = encode::capture_flip_evidence(m_platform, dir / empty_stem, 4096, false, empty_stem + "~~");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->span, 0u);
        ASSERT_TRUE(journal.append(std::span(&*e, 1)));
        auto dir_index = m_platform.file_index(dir);
        auto file_index = m_platform.file_index(dir / tiny);
        ASSERT_TRUE(dir_index && file_index);
        const std::vector<encode::NamePair> names{{*file_index, "tiny", tiny}, {*dir_index, "docs", docs}};
        ASSERT_TRUE(journal.append_names(names));
    }
    fs::rename(dir / empty_stem, dir / (empty_stem + "~"));

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed) << retry_outcome_to_json(outcome)->dump();
    EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
    EXPECT_TRUE(outcome.needs_user_decision.empty());
    EXPECT_TRUE(outcome.heal_errors.empty());
    std::vector<std::string> repaired;
    for (const auto& item : outcome.healed)
        repaired.push_back(item.finding_kind);
    EXPECT_EQ(repaired, (Kinds{"CleanFlippedFile", "EncodedFileNoSuffix", "EncodedDir"}));
    const Snapshot want{{"docs", "D"}, {"docs/tiny", "F:" + content}, {"docs/empty.txt", "F:"}};
    EXPECT_EQ(snapshot_diff(snapshot(m_root), want), "");
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_FALSE(fs::exists(journal_of(id)));

    EXPECT_EQ(recover_ok(id).summary, HealSummary::Clean);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), want), "");
}

TEST_F(FolderRecoveryTest, TheLevelComesFromTheRecordElseTheRecoveryFileAndIsNeverGuessed) {
    const std::string content = bytes_of(5000, 10);
    const std::string flipped_name = enc("budget.ods") + "~";

    // No level anywhere: the file is the user's decision, untouched.
    write_all(m_root / flipped_name, inverted(content, 8));
    const auto unknown = add_folder(m_root, "partial_failure");
    record_flipped(unknown, m_root / flipped_name, 8);
    auto outcome = recover_ok(unknown);
    EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), Kinds{"CleanFlippedFile"});
    EXPECT_EQ(read_all(m_root / flipped_name), inverted(content, 8));

    // The recovery file left in the folder knows the level (8, not the usual 4096).
    write_sidecar_file(m_root, 8);
    outcome = recover_ok(unknown);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(read_all(m_root / "budget.ods"), content);
    EXPECT_FALSE(fs::exists(m_root / ".zul-recovery"));
}

TEST_F(FolderRecoveryTest, ARecoveryFileOrItsTemporaryLeftInAFolderRestoredToViewIsRemoved) {
    // A power cut that loses the lock's rename of the root keeps what was made inside it, the recovery
    // file's temporary included; only the user's own files may remain.
    const std::vector<std::vector<std::string>> cases{
        {".zul-recovery"}, {".zul-recovery.tmp"}, {".zul-recovery", ".zul-recovery.tmp"}};
    int n = 0;
    for (const auto& left : cases) {
        SCOPED_TRACE(left.back());
        const fs::path root = m_parent / ("restored" + std::to_string(n++));
        write_all(root / "notes.txt", "the user's");
        // The lock's own recovery image for this folder; its temporary file holds the start of it.
        sidecar::RecoveryMetadata m;
        m.original_path = root.string();
        m.display_name = root.filename().string();
        m.locked_conceal_bytes = 4096;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        const std::string image = sidecar::build_sidecar_image(sidecar::serialize_metadata(m).value(), PIN);
        for (const auto& name : left)
            write_all(root / name, name == ".zul-recovery" ? image : image.substr(0, 24));
        const auto id = add_folder(root, "recovery_required");
        auto outcome = recover_ok(id);
        EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
        EXPECT_TRUE(outcome.needs_user_decision.empty());
        for (const auto& name : left)
            EXPECT_FALSE(fs::exists(root / name)) << name;
        EXPECT_EQ(read_all(root / "notes.txt"), "the user's");
    }
}

TEST_F(FolderRecoveryTest, TheAutomaticSweepLeavesAHealthyUnlockedFolderAlone) {
    // A user's own names that happen to decode or to look encoded.
    write_all(m_root / enc("Makefile.txt"), "all: build");
    fs::create_directories(m_root / enc("build-dir"));
    write_all(m_root / "IMG_2034X", "a camera's name");
    write_all(m_root / (enc("release-notes") + "~"), "a backup copy");
    const auto id = add_folder(m_root, "unlocked", 4096);
    const auto before = snapshot(m_root);

    auto outcome = recover_ok(id, RecoveryMode::Automatic);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_TRUE(outcome.needs_user_decision.empty());
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_EQ(record(id).status, "unlocked");

    // The user's own "Retry failures" does no more: nothing says the program gave these names, so they
    // are the user's, neither renamed nor reported.
    outcome = recover_ok(id, RecoveryMode::UserInitiated);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_TRUE(outcome.needs_user_decision.empty());
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_EQ(record(id).status, "unlocked");
    // With no journal there is no evidence to drop: the relock loop's pass does not flush the disk.
    EXPECT_EQ(m_platform.call_count(platform::FsOp::SyncFs), 0);

    // A journal left behind is dropped once the folder is flushed, as after a repair.
    write_all(journal_of(id), "");
    outcome = recover_ok(id, RecoveryMode::Automatic);
    EXPECT_EQ(outcome.summary, HealSummary::Clean);
    EXPECT_EQ(m_platform.call_count(platform::FsOp::SyncFs), 1);
    EXPECT_FALSE(fs::exists(journal_of(id)));
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
}

// Counts the renames that fail for real (not by an injected fault).
class RenameErrors : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        auto renamed = FaultPlatform::rename_noreplace(from, to);
        if (!renamed)
            ++failed_renames;
        return renamed;
    }
    int failed_renames = 0;
};

TEST_F(FolderRecoveryTest, ARunKilledInLockingOrUnlockingIsRepairedFromWhatIsOnDiskInOneRound) {
    // A run killed in "locking" or "unlocking" leaves that status: the disk alone tells how far it got.
    // The tree is deep (one encoded directory holding twenty, each holding one with a short name) and
    // its sub-directory names look encoded once they are plain again.
    struct Case {
        const char* status;
        bool root_hidden;  // the kill came after the lock's root rename (or before the unlock's)
        TargetState target;
    };
    const Case cases[] = {
        {"locking", false, TargetState::Unlocked},
        {"unlocking", false, TargetState::Unlocked},
        {"locking", true, TargetState::Locked},
        {"unlocking", true, TargetState::Locked},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.root_hidden ? " hidden" : " visible"));
        const fs::path root = m_parent / ("Deep" + std::to_string(n++));
        write_all(root / "top.txt", bytes_of(5000, 1));
        for (int i = 1; i <= 20; ++i) {
            write_all(root / "outer" / ("sub-directory-" + std::to_string(i)) / "inner" / "f.txt",
                      bytes_of(100, i));
        }
        const Snapshot before = snapshot(root);
        const auto id = add_folder(root);
        lock(id);
        ASSERT_EQ(record(id).status, "locked");
        if (!c.root_hidden)
            fs::rename(hidden_root(root), root);
        set_status(id, c.status);

        RenameErrors counting(platform::linux_platform());
        auto recovered = recover_folder(counting, db(), id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(recovered) << recovered.error().to_string();
        const RetryOutcome outcome = std::move(*recovered);
        // (The second call below also shows that plain names that look encoded are the user's.)
        EXPECT_EQ(outcome.target_state, c.target);
        EXPECT_TRUE(outcome.needs_user_decision.empty()) << retry_outcome_to_json(outcome)->dump();
        EXPECT_TRUE(outcome.heal_errors.empty()) << retry_outcome_to_json(outcome)->dump();
        // No repair waits on, or even tries, a path it made stale itself: one round does it all, and a
        // second finds nothing more.  A round is counted by the listings of the folder's root.
        EXPECT_TRUE(counting.sleeps().empty());
        EXPECT_EQ(counting.failed_renames, 0);
        auto root_listings = [&] {
            int n = 0;
            for (const auto& call : counting.calls()) {
                if (call.op == platform::FsOp::List &&
                    (call.path == root.string() || call.path == hidden_root(root).string()))
                    ++n;
            }
            return n;
        };
        const int listings = root_listings();
        counting.reset();
        auto again = recover_folder(counting, db(), id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->summary, HealSummary::Clean);
        const int per_round = root_listings();
        ASSERT_GT(per_round, 0);
        // Brought back to plain view, the folders then get their times back in one walk of their own.
        const int times_walk =
            c.target == TargetState::Unlocked && outcome.summary != HealSummary::Clean ? 1 : 0;
        EXPECT_EQ(listings, (outcome.summary == HealSummary::Clean ? 1 : 2) * per_round + times_walk);
        if (c.target == TargetState::Unlocked) {
            EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
            EXPECT_EQ(snapshot_diff(snapshot(root), before), "");
            EXPECT_EQ(record(id).status, "unlocked");
            lock(id);  // accepted again
        }
        EXPECT_EQ(record(id).status, "locked");
        unlock(id);
        EXPECT_EQ(record(id).status, "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(root), before), "");
    }
}

TEST_F(FolderRecoveryTest, AFileARelockTookThroughTheWindowTwiceIsLeftToTheUserNeverCalledClean) {
    // A relock made a record-less "E~~" into "E~~~"; the unlock gave it its stem "E~" and recorded it.
    // Which way its header is, no record says: the retry must neither guess nor call the folder clean.
    const std::string stem = enc("draft.txt");
    const fs::path file = m_root / (stem + "~");
    write_all(file, bytes_of(6000, 3));
    const auto id = add_folder(m_root, "partial_failure", 4096);
    auto e = encode::capture_flip_evidence(m_platform, file, 4096, false, stem + "~~~~");
    ASSERT_TRUE(e);
    {
        encode::FlipJournal journal(m_platform, journal_of(id));
        ASSERT_TRUE(journal.append(std::span(&*e, 1)));
    }

    auto outcome = recover_ok(id, RecoveryMode::UserInitiated);
    EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), Kinds{"CleanFlippedFile"});
    EXPECT_EQ(read_all(file), bytes_of(6000, 3));
    EXPECT_EQ(record(id).status, "partial_failure");
}

TEST_F(FolderRecoveryTest, ARetryOfAPartlyUnlockedFolderRenamesOnlyWhatTheProgramConcealed) {
    // An unlock that met a name conflict leaves the folder visible and "partial_failure"; the user's own
    // names that happen to decode, or to look encoded, must come through the retry as they are.
    const auto decodable = names_that_decode(3);
    ASSERT_EQ(decodable.size(), 3u);
    write_all(m_root / "report.odt", bytes_of(6000, 1));
    write_all(m_root / "sub-directory-14" / "x.txt", bytes_of(100, 2));
    const auto id = add_folder(m_root);
    lock(id);
    m_platform.fail(platform::FsOp::Rename, 1, EACCES, 1000, "/report.odt");
    auto unlocked = encode::unlock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(unlocked);
    ASSERT_EQ(to_text(unlocked->status), "partial_failure");
    m_platform.reset();
    for (const auto& name : decodable)
        write_all(m_root / name, "the user's own");
    fs::create_directories(m_root / "IMG-2034X_dir");

    auto outcome = recover_ok(id, RecoveryMode::UserInitiated);
    EXPECT_TRUE(outcome.needs_user_decision.empty()) << retry_outcome_to_json(outcome)->dump();
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(read_all(m_root / "report.odt"), bytes_of(6000, 1));
    for (const auto& name : decodable)
        EXPECT_EQ(read_all(m_root / name), "the user's own") << name;
    EXPECT_TRUE(fs::is_directory(m_root / "IMG-2034X_dir"));
    EXPECT_TRUE(fs::exists(m_root / "sub-directory-14" / "x.txt"));
    EXPECT_EQ(record(id).status, "unlocked");
}

TEST_F(FolderRecoveryTest, AVisibleFolderWithNoJournalHoldsOnlyTheUsersNames) {
    // A lock killed after marking the folder and before its first rename leaves the disk untouched and no
    // journal: the lock makes its records durable before it renames or flips anything, so nothing here is
    // the program's, however well the names decode.  The retry, the unlock and a relock of the folder as
    // it stands must all leave every name and byte as the user made them.
    const auto decodable = names_that_decode(4);
    ASSERT_EQ(decodable.size(), 4u);
    struct Case {
        const char* status;
        const char* what;
    };
    const Case cases[] = {
        {"locking", "a lock killed before its first rename"},
        {"unlocking", "an unlock killed with the folder already plain"},
        {"partial_failure", "a run that failed before it renamed anything"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + ": " + c.what);
        const fs::path root = m_parent / ("Plain" + std::to_string(n++));
        write_all(root / decodable[0], bytes_of(5000, 1));          // a plain name that decodes
        write_all(root / (decodable[1] + "~"), bytes_of(6000, 2));  // "X~" whose stem decodes
        write_all(root / decodable[2] / "readme.txt", "readme");    // a plain directory that decodes
        write_all(root / "IMG-2034X_dir" / "a.txt", "looks encoded, does not decode");
        write_all(root / (decodable[3] + "~~"), bytes_of(4096, 3));
        write_all(root / "plain.txt", "hello");
        const Snapshot before = snapshot(root);
        const auto id = add_folder(root, c.status, 4096);
        ASSERT_FALSE(fs::exists(journal_of(id)));

        EXPECT_EQ(kinds_of(scan(id)), Kinds{});
        auto outcome = recover_ok(id, RecoveryMode::UserInitiated);
        EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
        EXPECT_TRUE(outcome.needs_user_decision.empty()) << retry_outcome_to_json(outcome)->dump();
        EXPECT_TRUE(outcome.heal_errors.empty()) << retry_outcome_to_json(outcome)->dump();
        EXPECT_EQ(snapshot_diff(snapshot(root), before), "");
        EXPECT_EQ(record(id).status, "unlocked");
        EXPECT_EQ(record(id).failure_count, 0);

        // An unlock of the same folder left "partial_failure" decodes, strips and inverts nothing.
        set_status(id, "partial_failure");
        auto unlocked = encode::unlock_tree(db(), m_platform, id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(snapshot_diff(snapshot(root), before), "");

        // A relock of it conceals every entry, and its unlock gives every one back.
        set_status(id, "partial_failure");
        lock(id);
        EXPECT_EQ(record(id).status, "locked");
        EXPECT_FALSE(fs::exists(root));
        unlock(id);
        EXPECT_EQ(record(id).status, "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(root), before), "");
    }
}

TEST_F(FolderRecoveryTest, TheAutomaticSweepStillRepairsWhatTheEvidenceNamesInAnUnlockedFolder) {
    const std::string content = bytes_of(3000, 11);
    const fs::path dirty = m_root / (enc("photo.raw") + "~~");
    write_all(dirty, inverted(content, 4096));
    const auto id = add_folder(m_root, "unlocked", 4096);
    record_evidence(id, dirty, 4096, true);

    auto outcome = recover_ok(id, RecoveryMode::Automatic);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(read_all(m_root / "photo.raw"), content);
}

TEST_F(FolderRecoveryTest, ARecoveryRequiredFolderThatIsCleanIsMarkedByItsDisk) {
    Snapshot before;
    const auto locked = add_locked_tree(before);
    set_status(locked, "recovery_required");
    ASSERT_TRUE(m_platform.set_attributes(hidden_root(m_root), 0));
    EXPECT_EQ(recover_ok(locked).summary, HealSummary::Clean);
    EXPECT_EQ(record(locked).status, "locked");
    EXPECT_TRUE(hidden(hidden_root(m_root)));

    const fs::path plain = m_parent / "Plain";
    write_all(plain / "a.txt", "a");
    const auto unlocked = add_folder(plain, "recovery_required");
    EXPECT_EQ(recover_ok(unlocked).summary, HealSummary::Clean);
    EXPECT_EQ(record(unlocked).status, "unlocked");
}

TEST_F(FolderRecoveryTest, ARecoveryFileOfANewerFormatIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        bool kept;
    };
    const std::vector<Case> cases{
        {"version word 2",
         [](const fs::path& root) { write_all(root / ".zul-recovery", std::string("\x02\0\0\0{}", 6)); },
         true},
        {"record version 2", [this](const fs::path& root) { write_sidecar_file(root, 4096, 2); }, true},
        {"damaged", [](const fs::path& root) { write_all(root / ".zul-recovery", "xy"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_parent / ("Newer" + std::to_string(n++));
        const fs::path hidden_path = hidden_root(root);
        fs::create_directories(hidden_path);
        c.write(hidden_path);
        const std::string bytes = read_all(hidden_path / ".zul-recovery");
        const auto id = add_folder(root, "locked", 4096);

        auto outcome = recover_ok(id);
        if (c.kept) {
            EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
            EXPECT_EQ(kinds_of(outcome.needs_user_decision), Kinds{"CorruptRecoveryFile"});
            EXPECT_EQ(read_all(hidden_path / ".zul-recovery"), bytes);
        } else {
            EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
            EXPECT_TRUE(sidecar::read_sidecar(m_platform, hidden_path, PIN));
        }
    }
}

TEST_F(FolderRecoveryTest, AnUnlockedRecordWhoseFolderIsStillLockedComesBackInOneCall) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    // The manifest says unlocked (say, an old backup was restored) while the disk is locked, nested
    // encoded directories and all.
    set_status(id, "unlocked");

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
    EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_FALSE(fs::exists(hidden_root(m_root)));
    EXPECT_FALSE(hidden(m_root));
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(record(id).failure_count, 0);

    EXPECT_EQ(recover_ok(id).summary, HealSummary::Clean);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
}

TEST_F(FolderRecoveryTest, EntriesTheLockNeverConcealedInItsHiddenRootAreTheUsersToEveryRepair) {
    // Entries put into the hidden root after the lock, under names that decode (one in the window's
    // form): no record names them, so no repair takes them for the program's, toward locked or unlocked.
    Snapshot before;
    const auto id = add_locked_tree(before);
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    const fs::path hidden_at = hidden_root(m_root);
    const std::pair<std::string, std::string> theirs[] = {
        {decodable[0], bytes_of(5000, 21)},
        {decodable[0] + "~", bytes_of(5000, 22)},
        {decodable[1] + "~~", bytes_of(5000, 23)},
    };
    for (const auto& [name, bytes] : theirs) {
        write_all(hidden_at / name, bytes);
        before[name] = "F:" + bytes;
    }

    // Locked: the plain name is reported, the "~" and "~~" names are nothing of the program's.
    auto outcome = recover_ok(id);
    EXPECT_EQ(kinds_of(outcome.needs_user_decision), (Kinds{"UnencodedFile"}));
    EXPECT_TRUE(outcome.healed.empty());
    for (const auto& [name, bytes] : theirs)
        EXPECT_EQ(read_all(hidden_at / name), bytes) << name;

    // The record says unlocked: the folder comes back, its own entries restored and the user's as they are.
    set_status(id, "unlocked");
    outcome = recover_ok(id);
    EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "") << retry_outcome_to_json(outcome)->dump();
}

TEST_F(FolderRecoveryTest, AnUnlockThatFailedPartWayIsCompletedByRecovery) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    const std::string victim = enc("page.bin") + "~";
    m_platform.fail(platform::FsOp::Rename, 1, EIO, 100, victim);
    auto unlocked = encode::unlock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(unlocked);
    ASSERT_EQ(to_text(unlocked->status), "partial_failure");
    m_platform.reset();

    auto outcome = recover_ok(id);
    EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed) << retry_outcome_to_json(outcome)->dump();
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_EQ(record(id).status, "unlocked");
}

TEST_F(FolderRecoveryTest, AWrongPinOrABusyLockIsRefusedAndChangesNothing) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    set_status(id, "partial_failure");
    const auto on_disk = snapshot(hidden_root(m_root));

    auto wrong = recover(id, RecoveryMode::Automatic, OTHER_PIN);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "wrong PIN");

    {
        auto held = session::acquire_operation_lock(db(), "lock", id);
        ASSERT_TRUE(held);
        auto busy = recover(id);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().to_string().rfind("IO error: Another ZUL operation is already running. ", 0),
                  0u)
            << busy.error().to_string();
    }
    EXPECT_EQ(snapshot_diff(snapshot(hidden_root(m_root)), on_disk), "");
    EXPECT_EQ(record(id).status, "partial_failure");

    auto missing = recover(id + 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Folder " + std::to_string(id + 100) + " not found in manifest");
}

TEST_F(FolderRecoveryTest, RepairStepsRefuseATakenDestinationAndTouchNothing) {
    const std::string content = bytes_of(100, 12);
    const fs::path flipped = m_root / (enc("report.doc") + "~");
    write_all(flipped, inverted(content, 4096));
    write_all(m_root / "report.doc", "the user's newer copy");
    write_all(m_root / "taken", "x");
    write_all(m_root / "source", "y");
    fs::create_directories(m_parent / ".hidden.noindex");
    const auto before = snapshot(m_parent);
    encode::FlipJournal journal(m_platform, m_tmp / "journal.log");

    const std::string refusal = "Not renamed: " + (m_root / "report.doc").string() +
                                " already exists, and ZUL never overwrites anything.";
    auto judged =
        encode::capture_flip_evidence(m_platform, flipped, 4096, true, flipped.filename().string() + "~");
    ASSERT_TRUE(judged);
    EXPECT_EQ(restore_flipped_file(m_platform, flipped, enc("report.doc"), 4096, PIN, journal, *judged),
              HealOutcome::failed(refusal));
    EXPECT_TRUE(rename_back(m_platform, m_root / "source", "taken").is_failed());
    EXPECT_EQ(restore_hidden_folder(m_platform, m_parent / ".hidden.noindex", "Vault").reason,
              "Not renamed: " + m_root.string() + " already exists, and ZUL never overwrites anything.");
    EXPECT_TRUE(heal_dirty_file(m_platform, flipped, "x", TargetState::Ambiguous,
                                DirtyHeader{encode::HeaderEvidence::Plain, 8}, PIN)
                    .is_failed());
    EXPECT_EQ(snapshot_diff(snapshot(m_parent), before), "");

    // A recovery file that vanished before its removal needs nothing more.
    mf::FolderRecord vault;
    vault.original_path = m_root.string();
    EXPECT_TRUE(remove_recovery_sidecar(m_platform, m_root, PIN, vault).is_healed());
}

TEST_F(FolderRecoveryTest, InAnUnlockedFolderOnlyItsOwnRecoveryFileIsALeftoverToRemove) {
    const fs::path file = m_root / ".zul-recovery";
    const fs::path temp = m_root / ".zul-recovery.tmp";
    auto image = [&](const fs::path& original, std::string_view pin) {
        sidecar::RecoveryMetadata m;
        m.original_path = original.string();
        m.display_name = original.filename().string();
        m.locked_conceal_bytes = 4096;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        return sidecar::build_sidecar_image(sidecar::serialize_metadata(m).value(), pin);
    };
    struct Case {
        std::string name;
        fs::path entry;
        std::function<void()> plant;
        bool finding;
        bool removed;
        bool unreadable = false;  // opening the entry fails with EIO
    };
    const Case cases[] = {
        {"the user's file", file, [&] { write_all(file, "old"); }, false, false},
        {"the user's link", file,
         [&] {
             write_all(m_parent / "target.txt", "the user's");
             fs::create_symlink(m_parent / "target.txt", file);
         },
         false, false},
        {"the user's FIFO", file, [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false, false},
        {"the user's directory", file, [&] { write_all(file / "inside.txt", "kept"); }, false, false},
        {"another folder's recovery file", file, [&] { write_all(file, image(m_parent / "Other", PIN)); },
         false, false},
        {"a recovery file under another PIN", file, [&] { write_all(file, image(m_root, OTHER_PIN)); }, false,
         false},
        {"the user's file at the temporary name", temp, [&] { write_all(temp, "draft"); }, false, false},
        {"this folder's own", file, [&] { write_all(file, image(m_root, PIN)); }, true, true},
        {"this folder's own temporary file", temp, [&] { write_all(temp, image(m_root, PIN).substr(0, 24)); },
         true, true},
        {"an entry that cannot be examined", file, [&] { write_all(file, image(m_root, PIN)); }, true, false,
         true},
    };
    const auto id = add_folder(m_root, "unlocked", 4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::remove_all(m_parent / "target.txt");
        write_all(m_root / "notes.txt", "mine");
        c.plant();
        const auto type = fs::symlink_status(c.entry).type();
        const std::string bytes = type == fs::file_type::regular     ? read_all(c.entry)
                                  : type == fs::file_type::directory ? read_all(c.entry / "inside.txt")
                                  : type == fs::file_type::symlink   ? fs::read_symlink(c.entry).string()
                                                                     : "";
        if (c.unreadable)
            m_platform.fail(platform::FsOp::Open, 1, EIO, 1000, c.entry.filename().string());

        EXPECT_EQ(kinds_of(scan(id)), c.finding ? Kinds{"StaleRecoveryFile"} : Kinds{});
        const auto outcome = recover_ok(id);
        m_platform.reset();
        EXPECT_EQ(read_all(m_root / "notes.txt"), "mine");
        // A finding left to the user keeps the folder from reading as cleanly unlocked.
        EXPECT_EQ(record(id).status, c.unreadable ? "partial_failure" : "unlocked");
        set_status(id, "unlocked");
        if (c.removed) {
            EXPECT_EQ(outcome.summary, HealSummary::SilentlyHealed);
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.entry)));
            continue;
        }
        EXPECT_EQ(outcome.summary, c.unreadable ? HealSummary::NeedsAttention : HealSummary::Clean);
        EXPECT_EQ(kinds_of(outcome.needs_user_decision), c.unreadable ? Kinds{"StaleRecoveryFile"} : Kinds{});
        EXPECT_EQ(fs::symlink_status(c.entry).type(), type);
        if (fs::symlink_status(c.entry).type() != type)
            continue;
        if (type == fs::file_type::regular) {
            EXPECT_EQ(read_all(c.entry), bytes);
        }
        if (type == fs::file_type::directory) {
            EXPECT_EQ(read_all(c.entry / "inside.txt"), bytes);
        }
        if (type == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(c.entry).string(), bytes);
            EXPECT_EQ(read_all(m_parent / "target.txt"), "the user's");
        }
    }
}

// The lock leaves some files plain on purpose (a name too long to encode, a file with two names) and
// records why; a later repair finds nothing to mend in the first, yet it is still plain, so the folder
// keeps reporting it for as long as it is there, whatever path the encoded folders above it now have.  The
// scan itself names the second, which is counted once.
TEST_F(FolderRecoveryTest, FilesTheLockLeftPlainStayReportedUntilTheyAreGone) {
    const std::string long_name(200, 'n');
    write_all(m_root / "albums" / "summer" / long_name, "kept plain: its encoded name is too long");
    write_all(m_root / "albums" / "photo.bin", bytes_of(5000, 4));
    write_all(m_root / "notes.txt", "an ordinary file");
    ASSERT_EQ(::link((m_root / "albums" / "photo.bin").c_str(), (m_parent / "photo-link.bin").c_str()), 0);
    const auto id = add_folder(m_root);
    lock(id);
    const auto locked_rows = failure_rows(id);
    ASSERT_EQ(locked_rows.size(), 2u);
    ASSERT_EQ(record(id).status, "partial_failure");
    const auto long_row = std::find_if(locked_rows.begin(), locked_rows.end(),
                                       [&](const auto& row) { return row.path.ends_with(long_name); });
    ASSERT_NE(long_row, locked_rows.end());

    for (const auto mode : {RecoveryMode::Automatic, RecoveryMode::UserInitiated}) {
        auto outcome = recover_ok(id, mode);
        EXPECT_EQ(outcome.target_state, TargetState::Locked);
        ASSERT_EQ(outcome.needs_user_decision.size(), 1u);
        EXPECT_TRUE(finding_to_failure(outcome.needs_user_decision[0])->path.ends_with("photo.bin"));
        EXPECT_EQ(outcome.standing_failures, std::vector<mf::FailureRecord>{*long_row});
        const auto r = record(id);
        EXPECT_EQ(r.status, "partial_failure");
        EXPECT_EQ(r.failure_count, 2);
        EXPECT_EQ(failure_rows(id), locked_rows);
    }

    // Once the user takes the two files away, nothing plain is left: the folder is simply locked.
    const fs::path albums = hidden_root(m_root) / enc("albums");
    ASSERT_TRUE(fs::remove(albums / enc("summer") / long_name));
    ASSERT_TRUE(fs::remove(albums / "photo.bin"));
    auto outcome = recover_ok(id);
    EXPECT_TRUE(outcome.standing_failures.empty());
    const auto r = record(id);
    EXPECT_EQ(r.status, "locked");
    EXPECT_EQ(r.failure_count, 0);
    EXPECT_TRUE(failure_rows(id).empty());
}

// The user makes a new folder at a locked folder's path.  The unlock cannot bring the locked one back and
// opens no session; no lock or relock conceals the new folder; no repair calls the folder clean or
// locked.  Once the new folder is moved aside the locked one unlocks whole.
TEST_F(FolderRecoveryTest, ANewFolderAtALockedFoldersPathIsNeverConcealedNorCalledLocked) {
    Snapshot before;
    const auto id = add_locked_tree(before);
    const fs::path hidden_path = hidden_root(m_root);
    fs::create_directories(m_root);
    write_all(m_root / "new.txt", "made after the lock");
    write_all(m_root / "inner" / "page.bin", bytes_of(5000, 9));
    const Snapshot fresh = snapshot(m_root);
    const Snapshot hidden_before = snapshot(hidden_path);

    auto unlocked = encode::unlock_with_session(db(), m_platform, id, PIN, {.minutes = 15});
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(unlocked->status, mf::FolderStatus::PartialFailure);
    EXPECT_EQ(record(id).session_expires_at, std::nullopt);

    auto locked = encode::lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(),
              fmt::format("IO error: Cannot lock {0}: the folder there is not the one ZUL locked, which is "
                          "still hidden beside it at {1}. Move or rename the folder at {0} (ZUL never "
                          "locked its files), then unlock to bring the locked one back.",
                          m_root.string(), hidden_path.string()));
    EXPECT_EQ(snapshot_diff(snapshot(m_root), fresh), "");
    EXPECT_EQ(snapshot_diff(snapshot(hidden_path), hidden_before), "");
    EXPECT_EQ(record(id).status, "partial_failure");

    for (const auto mode : {RecoveryMode::Automatic, RecoveryMode::UserInitiated}) {
        auto outcome = recover_ok(id, mode);
        EXPECT_EQ(outcome.summary, HealSummary::NeedsAttention);
        ASSERT_EQ(outcome.standing_failures.size(), 1u);
        EXPECT_EQ(outcome.standing_failures[0].reason,
                  fmt::format("The folder at {0} is not the one ZUL locked, which is still hidden beside it "
                              "at {1}. Move or rename the folder at {0}, then unlock to bring the locked one "
                              "back.",
                              m_root.string(), hidden_path.string()));
        EXPECT_EQ(record(id).status, "partial_failure");
        EXPECT_EQ(failure_rows(id), outcome.standing_failures);
    }
    // Even a record that still reads "locked" is not left so.
    set_status(id, "locked");
    EXPECT_EQ(recover_ok(id).summary, HealSummary::NeedsAttention);
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_EQ(snapshot_diff(snapshot(m_root), fresh), "");

    fs::rename(m_root, m_parent / "Vault (new)");
    unlock(id);
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    EXPECT_EQ(snapshot_diff(snapshot(m_parent / "Vault (new)"), fresh), "");
}

// A lock whose root could not take its hidden name (the folder made immutable for a while) leaves the
// contents concealed in plain view; the repair that brings it back gives every folder the time it had
// before the lock, from the journal, as an unlock does.
TEST_F(FolderRecoveryTest, ALockRolledBackToPlainViewGivesTheFoldersBackTheirTimes) {
    const Snapshot before = make_tree();
    const auto id = add_folder(m_root);
    if (auto index = m_platform.file_index(m_root)) {
        ASSERT_TRUE(mf::set_inode(db(), id, static_cast<std::int64_t>(*index)));
    }
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    std::vector<fs::path> dirs{m_root};
    for (const auto& e : fs::recursive_directory_iterator(m_root)) {
        if (e.is_directory())
            dirs.push_back(e.path());
    }
    ASSERT_EQ(dirs.size(), 4u);
    for (const auto& d : dirs)
        fs::last_write_time(d, past);

    m_platform.fail(platform::FsOp::Rename, 1, EPERM, 1000, ".noindex");
    auto locked = encode::lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    ASSERT_EQ(record(id).status, "partial_failure");
    m_platform.reset();
    ASSERT_TRUE(fs::exists(m_root / enc("albums")));

    auto outcome = recover_ok(id, RecoveryMode::UserInitiated);
    EXPECT_EQ(outcome.target_state, TargetState::Unlocked);
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
    for (const auto& d : dirs)
        EXPECT_EQ(fs::last_write_time(d), past) << d;
}

}  // namespace
}  // namespace zul::core::recovery::test
