#include "core/encode/unlock_steps.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/codec/name_codec.hpp"
#include "core/encode/lock_steps.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

using platform::FsOp;
using Kind = RestoreOutcome::Kind;

class UnlockStepsTest : public StepTest {};

TEST_F(UnlockStepsTest, EachNameFormIsRestoredByItsRowOfTheDecisionTable) {
    const std::string content = bytes_of(5000, 11);
    const std::string e = encode_name("report.pdf", PIN);
    const std::string undecodable_reason(UNDECODABLE_FILE_REASON);
    struct Case {
        std::string name;
        bool stored_inverted;
        Kind kind;
        std::string end_name;
        bool end_plain;
        std::string reason;                // for Failed
        Phase phase = Phase::RenameFiles;  // for Failed
    };
    const std::string window_reason(WINDOW_FILE_REASON);
    const Case cases[] = {
        {e + "~", true, Kind::Restored, "report.pdf", true, ""},
        // In the window with no record: which way its header is nobody knows, so it is left and recorded.
        {e + "~~", true, Kind::Failed, e + "~~", false, window_reason, Phase::FlipHeaders},
        {e + "~~", false, Kind::Failed, e + "~~", true, window_reason, Phase::FlipHeaders},
        // Encoded but never flipped (its flip failed at lock): only the name comes back.
        {e, false, Kind::Untouched, "report.pdf", true, ""},
        {"plain.txt", false, Kind::Untouched, "plain.txt", true, ""},
        // "~" names whose stems are not encoded are the user's own (a lock flips only the files it has
        // encoded): never inverted, whatever their bytes.
        {e + "~~~", true, Kind::Untouched, e + "~~~", false, ""},
        {"plain~", true, Kind::Untouched, "plain~", false, ""},
        {"draft~~", false, Kind::Untouched, "draft~~", true, ""},
        // Looks like an encoded token (9 symbols cannot be base64) but does not decode: left alone.
        {"Abcdefgh1", false, Kind::Failed, "Abcdefgh1", true, undecodable_reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        const auto file = dir() / c.name;
        write_all(file, c.stored_inverted ? inverted(content, 4096) : content);
        auto outcome = restore_file(m_passes.unlock(4096, &m_journal), file);
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.kind == Kind::Failed) {
            EXPECT_EQ(outcome.failure,
                      (FailureRecord{file.string(), c.reason, FailureOperation::Unlock, c.phase}));
        }
        ASSERT_TRUE(fs::exists(dir() / c.end_name));
        EXPECT_EQ(read_all(dir() / c.end_name), c.end_plain ? content : inverted(content, 4096));
    }
}

TEST_F(UnlockStepsTest, AFailureInsideTheWindowPutsTheFileBackAsItWas) {
    const std::string content = bytes_of(3000, 12);
    const std::string e = encode_name("a.txt", PIN);
    struct Case {
        const char* what;
        FsOp op;
        int nth;
        std::string reason_prefix;
    };
    // Renames in order: 1 into the window, 2 to the decoded name, 3 back.  Writes: journal, then flip.
    const Case cases[] = {
        {"dirty rename", FsOp::Rename, 1, "dirty rename: "},
        {"header restore", FsOp::Write, 2, "header restore: "},
        {"final rename", FsOp::Rename, 2, "final rename: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_tmp / "data");
        fs::remove_all(dir());
        FlipJournal journal(m_platform, m_tmp / "data" / "journal" / "1.log");
        const auto file = dir() / (e + "~");
        write_all(file, inverted(content, 4096));
        m_platform.reset();
        m_platform.fail(c.op, c.nth, EACCES);
        auto outcome = restore_file(m_passes.unlock(4096, &journal), file);
        ASSERT_EQ(outcome.kind, Kind::Failed);
        EXPECT_TRUE(outcome.failure.reason.starts_with(c.reason_prefix)) << outcome.failure.reason;
        EXPECT_EQ(outcome.failure.phase, Phase::FlipHeaders);
        EXPECT_EQ(outcome.failure.operation, FailureOperation::Unlock);
        // Back under its locked name with its locked header, so the reconciliation can simply retry.
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(read_all(file), inverted(content, 4096));
        m_platform.reset();
        std::vector<FailureRecord> failures{outcome.failure};
        EXPECT_EQ(reconcile_unlock_files(m_passes.unlock(4096, &journal).recording_into(failures)), 1u);
        EXPECT_EQ(read_all(dir() / "a.txt"), content);
    }
}

TEST_F(UnlockStepsTest, ARestoreWhoseFileChangedAfterItsPlanWritesNothingAndLeavesTheFileConcealed) {
    const std::string content = bytes_of(5000, 15);
    const std::string other = bytes_of(5000, 16);
    const auto file = dir() / (encode_name("report.pdf", PIN) + "~");
    const fs::path away = dir().parent_path() / "away";
    struct Case {
        const char* name;
        std::function<void()> change;  // what another program does between the plan and the restore
        std::string reason;
    };
    const Case cases[] = {
        {"another file in its place",
         [&] {
             fs::rename(file, away);
             write_all(file, other);
         },
         "header restore: " + std::string(FILE_REPLACED_BEFORE_RESTORE)},
        {"its header rewritten in place", [&] { write_all(file, other); },
         "header restore: " + std::string(HEADER_CHANGED_AFTER_EVIDENCE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::remove_all(away);
        write_all(file, inverted(content, 4096));
        const auto ctx = m_passes.unlock(4096, &m_journal);
        const RestorePlan plan = plan_restore(ctx, file);
        ASSERT_TRUE(plan.evidence);
        c.change();
        auto outcome = run_restore(ctx, file, plan);
        EXPECT_EQ(outcome.kind, Kind::Failed);
        EXPECT_EQ(outcome.failure,
                  (FailureRecord{file.string(), c.reason, FailureOperation::Unlock, Phase::FlipHeaders}));
        // Back under its concealed name, not one byte of it changed, so a retry takes it afresh.
        EXPECT_TRUE(fs::exists(file) && read_all(file) == other);
        EXPECT_FALSE(fs::exists(dir() / (file.filename().string() + "~")));
        EXPECT_FALSE(fs::exists(dir() / "report.pdf"));
    }
}

TEST_F(UnlockStepsTest, AWindowFileIsInvertedBackOnlyWhenItsEvidenceSaysItIsInverted) {
    const std::string content = bytes_of(2000, 13);
    const std::string e = encode_name("b.txt", PIN);
    // A lock whose clean rename and way back both failed left E~~ with its header already plain again.
    write_all(dir() / e, content);
    m_platform.fail(FsOp::Rename, 2, EACCES, 2);
    ASSERT_EQ(flip_file(m_passes.lock(LockMode::Fresh, 4096, &m_journal), dir() / e).kind,
              FlipOutcome::Kind::Failed);
    m_platform.reset();
    const auto dirty = dir() / (e + "~~");
    ASSERT_EQ(read_all(dirty), content);

    auto earlier = FlipEvidenceIndex::load(m_platform, m_journal.path());
    ASSERT_TRUE(earlier);
    EXPECT_EQ(restore_file(m_passes.unlock(4096, &m_journal, &*earlier), dirty).kind, Kind::Restored);
    EXPECT_EQ(read_all(dir() / "b.txt"), content);

    // A window file whose header matches neither recorded form is left for the user to decide.
    write_all(dir() / e, content);
    m_platform.fail(FsOp::Rename, 2, EACCES, 2);
    ASSERT_EQ(flip_file(m_passes.lock(LockMode::Fresh, 4096, &m_journal), dir() / e).kind,
              FlipOutcome::Kind::Failed);
    m_platform.reset();
    std::string changed = content;
    changed[10] ^= 0x55;
    write_all(dirty, changed);
    earlier = FlipEvidenceIndex::load(m_platform, m_journal.path());
    ASSERT_TRUE(earlier);
    auto outcome = restore_file(m_passes.unlock(4096, &m_journal, &*earlier), dirty);
    ASSERT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.failure.reason, "recovery flip: header matches neither recorded state");
    EXPECT_EQ(read_all(dirty), changed);
}

TEST_F(UnlockStepsTest, AWindowFileIsInvertedBackOnlyInTheFileComparedWithItsRecordWhileItIsThoseBytes) {
    const auto dirty = dir() / (encode_name("c.txt", PIN) + "~~");
    const fs::path away = dir().parent_path() / "away";
    struct Span {
        const char* name;
        std::int64_t length;
        std::size_t size;
    };
    const Span spans[] = {
        {"a header", 4096, 5000},
        {"a whole file longer than one read", -1, fileops::FLIP_CHUNK_SIZE + 5000},
    };
    struct Case {
        const char* name;
        bool replaced;  // another file is put at its name; else its first bytes are rewritten in place
        std::string reason;
    };
    const Case cases[] = {
        {"another file in its place", true, "header restore: " + std::string(FILE_REPLACED_BEFORE_RESTORE)},
        {"its first bytes rewritten in place", false,
         "header restore: " + std::string(HEADER_CHANGED_AFTER_EVIDENCE)},
    };
    for (const auto& span : spans) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", span.name, c.name));
            fs::remove_all(m_tmp / "data");
            fs::remove_all(dir());
            fs::remove_all(away);
            FlipJournal journal(m_platform, m_tmp / "data" / "journal" / "1.log");
            const std::string stored = inverted(bytes_of(span.size, 17), span.length);
            write_all(dirty, stored);
            auto evidence =
                capture_flip_evidence(m_platform, dirty, span.length, true, dirty.filename().string());
            ASSERT_TRUE(evidence && journal.append(std::span(&*evidence, 1)));
            auto earlier = FlipEvidenceIndex::load(m_platform, journal.path());
            ASSERT_TRUE(earlier);
            // Between the look at its header and the flip, another program changes what is at its name.
            BeforeWriteOpenPlatform changing(platform::linux_platform());
            std::string left = stored;  // what is at its name after the change
            changing.target = dirty;
            changing.change = [&] {
                if (c.replaced) {
                    fs::rename(dirty, away);
                    left = bytes_of(span.size, 18);
                    write_all(dirty, left);
                } else {
                    const std::string patch = bytes_of(3000, 19);
                    write_over(dirty, patch);
                    left.replace(0, patch.size(), patch);
                }
            };
            StepPasses passes(changing);

            auto outcome = restore_file(passes.unlock(span.length, &journal, &*earlier), dirty);
            EXPECT_FALSE(changing.change) << "the header was never flipped";
            EXPECT_EQ(outcome.kind, Kind::Failed);
            EXPECT_EQ(outcome.failure, (FailureRecord{dirty.string(), c.reason, FailureOperation::Unlock,
                                                      Phase::FlipHeaders}));
            // Not one byte written, of either file, and nothing renamed.
            EXPECT_TRUE(fs::exists(dirty) && read_all(dirty) == left);
            if (c.replaced) {
                EXPECT_TRUE(read_all(away) == stored);
            }
            EXPECT_FALSE(fs::exists(dir() / "c.txt"));
        }
    }
}

TEST_F(UnlockStepsTest,
       AWindowFileWhoseFinalRenameFailsIsInvertedAgainOnlyInTheFileRestoredWhileItIsThoseBytes) {
    const auto dirty = dir() / (encode_name("d.txt", PIN) + "~~");
    const fs::path away = dir().parent_path() / "away";
    struct Span {
        const char* name;
        std::int64_t length;
        std::size_t size;
    };
    const Span spans[] = {
        {"a header", 4096, 5000},
        {"a whole file longer than one read", -1, fileops::FLIP_CHUNK_SIZE + 5000},
    };
    struct Case {
        const char* name;
        bool replaced;  // another file is put at its name; else its first bytes are rewritten in place
    };
    const Case cases[] = {
        {"another file in its place", true},
        {"its first bytes rewritten in place", false},
    };
    for (const auto& span : spans) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", span.name, c.name));
            fs::remove_all(m_tmp / "data");
            fs::remove_all(dir());
            fs::remove_all(away);
            FlipJournal journal(m_platform, m_tmp / "data" / "journal" / "1.log");
            const std::string plain = bytes_of(span.size, 27);
            write_all(dirty, inverted(plain, span.length));
            auto evidence =
                capture_flip_evidence(m_platform, dirty, span.length, true, dirty.filename().string());
            ASSERT_TRUE(evidence && journal.append(std::span(&*evidence, 1)));
            auto earlier = FlipEvidenceIndex::load(m_platform, journal.path());
            ASSERT_TRUE(earlier);
            // Its header is restored and its final rename fails; between the two, another program changes
            // what is at its name, before the header would be inverted again.
            BeforeWriteOpenPlatform changing(platform::linux_platform());
            std::string left = plain;  // what is at its name after the change
            changing.target = dirty;
            changing.skip = 1;
            changing.change = [&] {
                if (c.replaced) {
                    fs::rename(dirty, away);
                    left = bytes_of(span.size, 28);
                    write_all(dirty, left);
                } else {
                    const std::string patch = bytes_of(3000, 29);
                    write_over(dirty, patch);
                    left.replace(0, patch.size(), patch);
                }
            };
            changing.fail(FsOp::Rename, 1, EACCES);
            StepPasses passes(changing);

            auto outcome = restore_file(passes.unlock(span.length, &journal, &*earlier), dirty);
            EXPECT_FALSE(changing.change) << "the header was never inverted again";
            EXPECT_EQ(outcome.kind, Kind::Failed);
            EXPECT_TRUE(outcome.failure.reason.starts_with("recovery rename: ")) << outcome.failure.reason;
            // Not one byte written after the change, of either file, and nothing renamed.
            EXPECT_TRUE(fs::exists(dirty) && read_all(dirty) == left);
            if (c.replaced) {
                EXPECT_TRUE(read_all(away) == plain);
            }
            EXPECT_FALSE(fs::exists(dir() / "d.txt"));
        }
    }
}

TEST_F(UnlockStepsTest, DirectoriesAreDecodedTopDownAndAFailedRenameStopsTheDescent) {
    const std::string a = encode_name("alpha", PIN);
    const std::string b = encode_name("beta", PIN);
    const std::string c = encode_name("gamma", PIN);
    fs::create_directories(dir() / a / b);
    fs::create_directories(dir() / c / b);
    fs::create_directories(dir() / "plain" / b);
    fs::create_directories(dir() / "bad\xfe" / b);
    fs::create_directories(dir() / "gamma");  // takes the decoded name of c
    std::vector<FailureRecord> failures;
    for (const auto& top : {a, c, std::string("plain"), std::string("bad\xfe")}) {
        restore_dirs(m_passes.unlock().recording_into(failures), dir() / top);
    }
    EXPECT_TRUE(fs::is_directory(dir() / "alpha" / "beta"));
    EXPECT_TRUE(fs::is_directory(dir() / "plain" / "beta"));
    // Not valid UTF-8: not renamed, but what is below it is (the lock encoded it).
    EXPECT_TRUE(fs::is_directory(dir() / "bad\xfe" / "beta"));
    // Its rename is refused (the name is taken): it keeps its name and its children are not visited.
    EXPECT_TRUE(fs::is_directory(dir() / c / b));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, (dir() / c).string());
    EXPECT_EQ(failures[0].operation, FailureOperation::UnlockDirs);
    EXPECT_EQ(failures[0].phase, Phase::RenameDirs);
    EXPECT_EQ(failures[0].reason, "File exists (os error 17)");
}

TEST_F(UnlockStepsTest, AWindowFileWithoutARecordIsLeftAsItIsAndNothingIsRecordedOfIt) {
    // Found in the window with nothing on record, its header may be either way round: inverting it would
    // corrupt it half the time.  The plan takes no evidence of it, and the restore leaves it as it is.
    const std::string content = bytes_of(5000, 14);
    const auto file = dir() / (encode_name("memo.txt", PIN) + "~~");
    const FlipEvidenceIndex none;
    for (const bool stored_inverted : {true, false}) {
        SCOPED_TRACE(stored_inverted ? "inverted" : "plain");
        const std::string stored = stored_inverted ? inverted(content, 4096) : content;
        write_all(file, stored);
        auto plan = plan_restore(m_passes.unlock(4096, &m_journal, &none), file);
        EXPECT_FALSE(plan.evidence);
        EXPECT_FALSE(plan.refusal);
        auto outcome = restore_file(m_passes.unlock(4096, &m_journal, &none), file);
        ASSERT_EQ(outcome.kind, Kind::Failed);
        EXPECT_EQ(outcome.failure, (FailureRecord{file.string(), std::string(WINDOW_FILE_REASON),
                                                  FailureOperation::Unlock, Phase::FlipHeaders}));
        EXPECT_EQ(read_all(file), stored);
        EXPECT_FALSE(fs::exists(dir() / "memo.txt"));
        EXPECT_EQ(read_flip_evidence(m_platform, m_journal.path(), file), HeaderEvidence::Unknown);
        // The retry of the run's failures leaves it too.
        std::vector<FailureRecord> failures{outcome.failure};
        EXPECT_EQ(reconcile_unlock_files(m_passes.unlock(4096, &m_journal, &none).recording_into(failures)),
                  0u);
        EXPECT_EQ(read_all(file), stored);
    }
}

}  // namespace
}  // namespace zul::core::encode::test
