/*
 * Drives the steps of a lock one by one: encoding file and folder names, then inverting the first
 * bytes of each file. A flip stores evidence of the header in the journal, renames the file to its
 * window name ending in "~~", inverts the header and renames it to the clean name ending in "~"; a
 * failure on the way undoes the steps in reverse. The tests break this chain with injected errors,
 * with files changed just before they are opened for writing, and with a child process that dies
 * midway. They then check the resting name, the bytes, and whether the journal can still tell the
 * header's state.
 */
#include "core/encode/lock_steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "core/codec/name_codec.hpp"
#include "core/encode/window_rollback.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

using platform::FsOp;
using Kind = FlipOutcome::Kind;

class LockStepsTest : public StepTest {};

TEST_F(LockStepsTest, FileNamesAreEncodedWholeWithinTheLengthLimit) {
    struct Case {
        std::string name;
        bool renamed;
        std::string reason;
    };
    // Encoding makes four characters of three bytes, without padding: 189 bytes give 252, and 190
    // give 252 + 2 = 254. The limit for files is 253, two below the 255 bytes a Linux file name
    // may have, which leaves room for the "~~" of the window.
    const Case cases[] = {
        {"report.pdf", true, ""},
        {"notes.txt~", true, ""},           // a plain name ending in "~" is encoded tilde included
        {std::string(189, 'n'), true, ""},  // encodes to 252 bytes
        {std::string(190, 'n'), false, "Encoded name would be 254 bytes (max 253)"},
        // Left plain, with the reason, so the folder never reads as locked: a name that is not UTF-8, and
        // names the unlock could not tell from damaged ones.
        {"bad\xff.txt", false, std::string(LEFT_PLAIN_NOT_UTF8)},
        {"tab\there.txt", false, std::string(LEFT_PLAIN_CONTROL_CHARACTER)},
        {"line\nfeed.txt", false, std::string(LEFT_PLAIN_CONTROL_CHARACTER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const auto file = dir() / c.name;
        write_all(file, "x");
        auto record = conceal_file_name(m_passes.lock(LockMode::Fresh), file).failure;
        EXPECT_EQ(fs::exists(dir() / encode_name(c.name, PIN)), c.renamed);
        EXPECT_EQ(fs::exists(file), !c.renamed);
        if (c.reason.empty()) {
            EXPECT_FALSE(record);
        } else {
            ASSERT_TRUE(record);
            // Each one left plain on purpose.
            EXPECT_EQ(*record, (FailureRecord{platform::path_text(file), c.reason, FailureOperation::Lock,
                                              Phase::RenameFiles, FailureKind::LeftPlain}));
        }
    }
}

TEST_F(LockStepsTest, AFreshLockEncodesNamesThatHappenToDecodeWhileAResumedOneKeepsEncodedNames) {
    // Here the name itself misleads: it is plain but looks encoded. Only the mode, which says what
    // state the folder started from, can settle how it is to be read.
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    // From "unlocked" nothing is encoded yet, so a name that decodes is still a plain name.
    write_all(dir() / decodable[0], "a");
    EXPECT_FALSE(conceal_file_name(m_passes.lock(LockMode::Fresh), dir() / decodable[0]).failure);
    EXPECT_TRUE(fs::exists(dir() / encode_name(decodable[0], PIN)));

    fs::create_directories(dir() / decodable[1]);
    std::vector<FailureRecord> failures;
    conceal_dirs(m_passes.lock(LockMode::Fresh).recording_into(failures), dir() / decodable[1]);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(fs::is_directory(dir() / encode_name(decodable[1], PIN)));

    // Relocking a partial folder: names that are encoded (clean, dirty or bare) stay as they are.
    const std::string e = encode_name("report.pdf", PIN);
    // The tildes are no part of the encoded text, so all three forms must be recognised by the
    // stem before them. Encoding one again would bury the user's name under two layers.
    for (const std::string& name : {e, e + "~", e + "~~"}) {
        write_all(dir() / name, "b");
        auto kept = conceal_file_name(m_passes.lock(LockMode::Resume), dir() / name);
        EXPECT_FALSE(kept.failure);
        // The path after the step is reported even when nothing was renamed.
        EXPECT_EQ(kept.path_after, dir() / name);
        EXPECT_TRUE(fs::exists(dir() / name)) << name;
    }
    const std::string folder = encode_name("folder", PIN);
    fs::create_directories(dir() / folder / "inner");
    // Keeping the outer name does not end the work there: the walk still goes down into the folder
    // and encodes "inner", which an interrupted lock may have left plain.
    conceal_dirs(m_passes.lock(LockMode::Resume).recording_into(failures), dir() / folder);
    EXPECT_TRUE(fs::is_directory(dir() / folder / encode_name("inner", PIN)));
    EXPECT_TRUE(failures.empty());
}

TEST_F(LockStepsTest, DirectoriesAreEncodedBottomUpWithinTheLengthLimit) {
    // Folders may use the full 255 bytes, two more than files, since their encoded names take no
    // tildes. 191 bytes encode to 252 + 3 = 255 and just fit; 192 encode to 256 and do not.
    const std::string ok(191, 'd');     // 255 encoded
    const std::string long_(192, 'd');  // 256 encoded
    fs::create_directories(dir() / "top" / ok / "leaf");
    fs::create_directories(dir() / "top" / long_);
    fs::create_directories(dir() / "top" / "bad\xfe" / "kid");
    std::vector<FailureRecord> failures;
    // Going bottom up, "leaf" is renamed while the path above it is still the plain one, and "top"
    // comes last. Renaming a parent first would make the paths of its children stale.
    conceal_dirs(m_passes.lock(LockMode::Fresh).recording_into(failures), dir() / "top");

    const auto top = dir() / encode_name("top", PIN);
    EXPECT_TRUE(fs::is_directory(top / encode_name(ok, PIN) / encode_name("leaf", PIN)));
    EXPECT_TRUE(fs::is_directory(top / long_));
    // A folder that keeps its plain name does not shield what is inside it: "kid" is encoded all
    // the same.
    EXPECT_TRUE(fs::is_directory(top / "bad\xfe" / encode_name("kid", PIN)));
    ASSERT_EQ(failures.size(), 1u);
    // The recorded path still has the plain "top" in it, because the failure was noted before
    // "top" itself was renamed.
    EXPECT_EQ(failures[0],
              (FailureRecord{(dir() / "top" / long_).string(), "Encoded name would be 256 bytes (max 255)",
                             FailureOperation::LockDirs, Phase::RenameDirs, FailureKind::LeftPlain}));
}

TEST_F(LockStepsTest, FlipRenamesThroughTheDirtyFormAndInvertsTheHeader) {
    // The content is longer than the level of 4096, so the comparison also shows that the last 904
    // bytes are left alone.
    const std::string content = bytes_of(5000, 9);
    const auto x = dir() / "E";
    write_all(x, content);
    auto outcome = flip_file(m_passes.lock(LockMode::Fresh, 4096, &m_journal), x);
    EXPECT_EQ(outcome.kind, Kind::Flipped);
    EXPECT_EQ(read_all(dir() / "E~"), inverted(content, 4096));
    EXPECT_FALSE(fs::exists(x));

    // A file left dirty as E~~ by an interrupted run, with no evidence of its state, is treated as any
    // other name: it passes through E~~~~ and ends as E~~~.
    write_all(dir() / "F~~", content);
    EXPECT_EQ(flip_file(m_passes.lock(LockMode::Resume, 8, &m_journal), dir() / "F~~").kind, Kind::Flipped);
    EXPECT_EQ(read_all(dir() / "F~~~"), inverted(content, 8));
}

TEST_F(LockStepsTest, OnlyAnEncodedStemWithOneTildeCountsAsAlreadyFlipped) {
    const std::string content = bytes_of(100, 5);
    const std::string e = encode_name("report.pdf", PIN);
    struct Case {
        std::string name;
        LockMode mode;
        Kind kind;
        std::string end_name;
    };
    // To count as flipped, a name needs both a resumed lock and an encoded stem; the second and
    // third rows each take one of the two away. A flip adds its tilde to the whole name it is
    // given, so "notes.txt~" ends as "notes.txt~~".
    const Case cases[] = {
        {e + "~", LockMode::Resume, Kind::AlreadyFlipped, e + "~"},
        // A plain "notes.txt~" whose rename failed must be flipped, or unlock would invert plain bytes.
        {"notes.txt~", LockMode::Resume, Kind::Flipped, "notes.txt~~"},
        // From "unlocked" nothing counts as flipped.
        {e + "~", LockMode::Fresh, Kind::Flipped, e + "~~"},
        {"bad\xff", LockMode::Fresh, Kind::Skipped, "bad\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        write_all(dir() / c.name, content);
        EXPECT_EQ(flip_file(m_passes.lock(c.mode, 8, &m_journal), dir() / c.name).kind, c.kind);
        bool flipped = c.kind == Kind::Flipped;
        EXPECT_EQ(read_all(dir() / c.end_name), flipped ? inverted(content, 8) : content);
    }
}

TEST_F(LockStepsTest, EvidenceIsDurableBeforeTheFileEntersTheWindow) {
    const auto x = dir() / "E";
    write_all(x, bytes_of(64, 1));
    ASSERT_EQ(flip_file(m_passes.lock(LockMode::Fresh, 8, &m_journal), x).kind, Kind::Flipped);
    const auto calls = m_platform.calls();
    std::ptrdiff_t sync_at = -1, dirty_rename_at = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == FsOp::Sync && sync_at < 0)
            sync_at = static_cast<std::ptrdiff_t>(i);
        if (calls[i].op == FsOp::Rename && calls[i].path2.ends_with("E~~"))
            dirty_rename_at = static_cast<std::ptrdiff_t>(i);
    }
    // An index of -1 means the call was not seen. Without these two checks a sync that never
    // happened would pass below as one that came before the rename.
    ASSERT_GE(sync_at, 0);
    ASSERT_GE(dirty_rename_at, 0);
    // In the other order, a crash between the two could leave a file in the window with no record
    // to tell whether its header is plain or inverted.
    EXPECT_LT(sync_at, dirty_rename_at);
}

TEST_F(LockStepsTest, AFileWhoseEvidenceCannotBeStoredIsNotTouched) {
    const std::string content = bytes_of(64, 2);
    const auto x = dir() / "E";
    write_all(x, content);
    // The error is repeated for 100 syncs from the first one on, so that a second attempt at
    // storing the evidence would fail as well.
    m_platform.fail(FsOp::Sync, 1, ENOSPC, 100);
    auto outcome = flip_file(m_passes.lock(LockMode::Fresh, 8, &m_journal), x);
    ASSERT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.failure,
              (FailureRecord{x.string(), "flip evidence: No space left on device (os error 28)",
                             FailureOperation::Lock, Phase::FlipHeaders}));
    EXPECT_EQ(read_all(x), content);
    // Not one rename was tried, so the file was never in the window and nothing had to be undone.
    EXPECT_EQ(m_platform.call_count(FsOp::Rename), 0);
}

TEST_F(LockStepsTest, AFailureInsideTheWindowTakesTheFileBackOutOfIt) {
    const std::string content = bytes_of(9000, 3);
    struct Case {
        const char* what;
        FsOp op;
        int nth;
        int times;
        std::string reason_prefix;
        std::string end_name;  // where the file rests afterwards
        bool plain;            // with its plain header
    };
    // Renames in order: 1 dirty (E -> E~~), 2 clean (E~~ -> E~), 3 back (E~~ -> E).  Writes: the
    // journal's, then the flip's.
    const Case cases[] = {
        {"dirty rename", FsOp::Rename, 1, 1, "dirty rename: ", "E", true},
        {"header write", FsOp::Write, 2, 1, "header flip: ", "E", true},
        {"clean rename", FsOp::Rename, 2, 1, "clean rename: ", "E", true},
        // The way back is refused too: the file stays in the window, its header flipped back.
        {"clean and back", FsOp::Rename, 2, 2, "clean rename: ", "E~~", true},
        // Nor can it be flipped back: it stays in the window, inverted, which its evidence tells.
        {"clean rename and second flip", FsOp::Rename, 2, 1, "clean rename: ", "E~~", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlipJournal journal = start_afresh();
        const auto x = dir() / "E";
        write_all(x, content);
        // The positions in the table count from here, so calls made while setting up must not be
        // included.
        m_platform.reset();
        // The error strikes a run of calls from the given position: position 2 for two calls
        // refuses both the clean rename and the rename back. The header is flipped back before
        // that last rename, which is why the file then rests as "E~~" with plain bytes.
        m_platform.fail(c.op, c.nth, EACCES, c.times);
        if (std::string_view(c.what) == "clean rename and second flip")
            m_platform.fail(FsOp::Write, 3, EIO, 1);
        auto outcome = flip_file(m_passes.lock(LockMode::Fresh, 4096, &journal), x);
        ASSERT_EQ(outcome.kind, Kind::Failed);
        EXPECT_EQ(outcome.failure.path, x.string());
        EXPECT_TRUE(outcome.failure.reason.starts_with(c.reason_prefix)) << outcome.failure.reason;
        EXPECT_EQ(outcome.failure.phase, Phase::FlipHeaders);
        const auto rest = dir() / c.end_name;
        ASSERT_TRUE(fs::exists(rest));
        EXPECT_EQ(read_all(rest), c.plain ? content : inverted(content, 4096));
        m_platform.reset();
        if (c.end_name.ends_with("~~")) {
            // One record serves both cases. It holds the digest of the plain header, so bytes that
            // match it as they stand are Plain, and bytes that match it once inverted are Flipped.
            EXPECT_EQ(read_flip_evidence(m_platform, journal.path(), rest),
                      c.plain ? HeaderEvidence::Plain : HeaderEvidence::Flipped);
        }
    }
}

TEST_F(LockStepsTest, AResumedLockFinishesAWindowFileByItsEvidence) {
    const std::string content = bytes_of(300, 4);
    // The two runs stand for a lock that stopped before the header was written and one that
    // stopped after it. The first still needs the inversion, the second only the clean rename, and
    // both must end as the same "E~". Inverting in both would turn the second file back to plain
    // bytes under a name that says inverted.
    for (bool was_flipped : {false, true}) {
        SCOPED_TRACE(was_flipped);
        FlipJournal journal = start_afresh();
        const auto dirty = dir() / "E~~";
        write_all(dirty, content);
        auto e = capture_flip_evidence(m_platform, dirty, 8, false, "E~~");
        ASSERT_TRUE(e);
        ASSERT_TRUE(journal.append(std::span(&*e, 1)));
        if (was_flipped)
            write_all(dirty, inverted(content, 8));
        auto earlier = FlipEvidenceIndex::load(m_platform, journal.path());
        ASSERT_TRUE(earlier);

        auto outcome = flip_file(m_passes.lock(LockMode::Resume, 8, &journal, &*earlier), dirty);
        // AlreadyFlipped here still includes a rename: the file leaves the window for "E~"
        // although its header is not written.
        EXPECT_EQ(outcome.kind, was_flipped ? Kind::AlreadyFlipped : Kind::Flipped);
        EXPECT_EQ(read_all(dir() / "E~"), inverted(content, 8));
    }
}

TEST_F(LockStepsTest, AFlipWritesOnlyToTheFileItsEvidenceWasReadOfWhileItIsThoseBytes) {
    const fs::path away = m_tmp / "away";
    struct Case {
        const char* name;
        bool in_window;  // found in the window by a relock, its record saying it is plain; else entering it
        bool replaced;   // another file is put at its name; else its first bytes are rewritten in place
        std::string reason;
    };
    const std::string replaced = "header flip: " + std::string(FILE_REPLACED_BEFORE_FLIP);
    const std::string changed = "header flip: " + std::string(HEADER_CHANGED_BEFORE_FLIP);
    const Case cases[] = {
        {"found in the window, another file in its place", true, true, replaced},
        {"found in the window, its first bytes rewritten in place", true, false, changed},
        {"entering the window, another file in its place", false, true, replaced},
        {"entering the window, its first bytes rewritten in place", false, false, changed},
    };
    for (const FlipSpan& span : FLIP_SPANS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", span.name, c.name));
            FlipJournal journal = start_afresh({away});
            const std::string content = bytes_of(span.size, 21);
            const auto dirty = dir() / "E~~";
            // Where the file is when the flip begins, and where a refused flip leaves it.
            const auto file = c.in_window ? dirty : dir() / "E";
            write_all(file, content);
            std::optional<FlipEvidenceIndex> earlier;
            if (c.in_window) {
                earlier = record_in_window(journal, dirty, span.conceal_bytes, false);
                ASSERT_TRUE(earlier);
            }
            BeforeWriteOpenPlatform changing(platform::linux_platform());
            // The change is made at the window name in every case: a file that starts as "E" has
            // already been renamed to "E~~" by the time its header is opened for writing.
            changing.replace_or_rewrite(dirty, away, c.replaced, content, 22);
            StepPasses passes(changing);

            const auto mode = c.in_window ? LockMode::Resume : LockMode::Fresh;
            auto outcome = flip_file(
                passes.lock(mode, span.conceal_bytes, &journal, earlier ? &*earlier : nullptr), file);
            // The pending change is used up when it runs. If it is still there, the open for
            // writing never came, and the checks below would hold without having tested anything.
            EXPECT_FALSE(changing.change) << "the header was never flipped";
            EXPECT_EQ(outcome.kind, Kind::Failed);
            EXPECT_EQ(outcome.failure, flip_failure(file, c.reason));
            // Not one byte written, of either file; one that entered the window is back under its name.
            EXPECT_TRUE(changing.neither_written(file));
            EXPECT_FALSE(fs::exists(dir() / "E~"));
            EXPECT_EQ(fs::exists(dirty), c.in_window);
        }
    }
}

TEST_F(LockStepsTest, AFileTakenBackOutOfTheWindowIsFlippedBackOnlyInTheFileComparedWhileItIsThoseBytes) {
    const fs::path away = m_tmp / "away";
    const auto before = dir() / "E";
    const auto dirty = dir() / "E~~";
    struct Case {
        const char* name;
        HeaderEvidence entered;  // its header on entering the window; it is the other way round now
        bool replaced;  // another file is put at its name; else its first bytes are rewritten in place
    };
    const Case cases[] = {
        {"plain on entering, another file in its place", HeaderEvidence::Plain, true},
        {"plain on entering, its first bytes rewritten in place", HeaderEvidence::Plain, false},
        {"inverted on entering, another file in its place", HeaderEvidence::Flipped, true},
        {"inverted on entering, its first bytes rewritten in place", HeaderEvidence::Flipped, false},
    };
    for (const FlipSpan& span : FLIP_SPANS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", span.name, c.name));
            fs::remove_all(dir());
            fs::remove_all(away);
            const std::string plain = bytes_of(span.size, 24);
            const bool entered_inverted = c.entered == HeaderEvidence::Flipped;
            // The file is laid down as it was on entering the window, and its evidence is taken
            // from that state, with the flag saying whether the bytes are inverted.
            write_all(dirty, entered_inverted ? inverted(plain, span.conceal_bytes) : plain);
            auto evidence =
                capture_flip_evidence(m_platform, dirty, span.conceal_bytes, entered_inverted, "E~~");
            ASSERT_TRUE(evidence);
            // The flip inside the window completed, in place.
            const std::string now = entered_inverted ? plain : inverted(plain, span.conceal_bytes);
            // Written over the existing file, not made anew, so that it remains the file whose
            // identity the evidence holds.
            write_over(dirty, now);
            // Between the look at its header and the flip back, another program changes what is at its name.
            BeforeWriteOpenPlatform changing(platform::linux_platform());
            changing.replace_or_rewrite(dirty, away, c.replaced, now, 25);

            // A file that entered plain is inverted by now, so leaving the window under its old
            // name calls for a second inversion. That write must be refused once the file or its
            // first bytes are no longer those just compared, and without it the rename back must
            // not happen either: the old name would then stand for the wrong header.
            EXPECT_FALSE(roll_back_window(changing, span.conceal_bytes,
                                          {dirty, before, &*evidence, c.entered, false}));
            EXPECT_FALSE(changing.change) << "the header was never flipped back";
            // Not one byte written, of either file, and the file stays in the window.
            EXPECT_TRUE(changing.neither_written(dirty));
            EXPECT_FALSE(fs::exists(before));
        }
    }
}

TEST_F(LockStepsTest, AFileWhoseEvidenceRecordsAnEmptySpanIsNeverInvertedOnTheWayOutOfTheWindow) {
    // The flip of an empty file wrote nothing; by the time it is taken back out of the window another
    // program has put bytes at its name.
    const fs::path away = m_tmp / "away";
    const auto before = dir() / "E";
    const auto dirty = dir() / "E~~";
    const std::string other = bytes_of(6000, 26);
    struct Case {
        const char* name;
        HeaderEvidence entered;
        bool replaced;  // another file is put at its name; else bytes are written into it
    };
    const Case cases[] = {
        {"plain on entering, another file in its place", HeaderEvidence::Plain, true},
        {"plain on entering, bytes written into it", HeaderEvidence::Plain, false},
        {"inverted on entering, another file in its place", HeaderEvidence::Flipped, true},
        {"inverted on entering, bytes written into it", HeaderEvidence::Flipped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::remove_all(away);
        write_all(dirty, "");
        auto evidence =
            capture_flip_evidence(m_platform, dirty, 4096, c.entered == HeaderEvidence::Flipped, "E~~");
        ASSERT_TRUE(evidence);
        // The span is what the file had to offer, not the level: with a level of 4096 an empty
        // file gives 0.
        ASSERT_EQ(evidence->span, 0u);
        if (c.replaced)
            fs::rename(dirty, away);
        write_all(dirty, other);

        // With a span of 0 there is nothing to flip back, so the file may leave the window
        // whatever it holds now. Going by the level instead would invert 4096 of the 6000 bytes
        // that the other program wrote.
        EXPECT_TRUE(roll_back_window(m_platform, 4096, {dirty, before, &*evidence, c.entered, true}));
        EXPECT_TRUE(fs::exists(before) && read_all(before) == other);
        if (c.replaced) {
            EXPECT_EQ(read_all(away), "");
        }
    }
}

TEST_F(LockStepsTest, ACrashAtAnyStepOfAFlipLeavesADecidableFile) {
    const std::string content = bytes_of(6000, 6);
    // Each round lets the flip get one changing call further before it dies, until a round runs to
    // its end. That way every point between two such calls is tried without listing them here.
    for (int crash_at = 1;; ++crash_at) {
        SCOPED_TRACE(crash_at);
        // The journal goes too, or evidence from the round before could answer for a file of this
        // one.
        fs::remove_all(m_tmp / "data");
        fs::remove_all(dir());
        const auto x = dir() / "E";
        write_all(x, content);
        const auto journal_path = m_tmp / "data" / "journal" / "1.log";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The crash ends the whole process, so it has to happen in a child. A child that gets
        // through leaves by _exit, so that it does not run on into the rest of the test or the
        // exit handlers inherited from the parent.
        if (child == 0) {
            testing::FaultPlatform crashing(platform::linux_platform());
            FlipJournal journal(crashing, journal_path);
            crashing.crash_at_mutation(crash_at);
            StepPasses crashing_passes(crashing);
            flip_file(crashing_passes.lock(LockMode::Fresh, 4096, &journal), x);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Outside the window the name alone tells the header: "E" must be plain and "E~" inverted.
        // Only "E~~" can be either, and there the journal has to decide.
        if (fs::exists(dir() / "E")) {
            EXPECT_EQ(read_all(dir() / "E"), content);
        } else if (fs::exists(dir() / "E~")) {
            EXPECT_EQ(read_all(dir() / "E~"), inverted(content, 4096));
        } else {
            const auto dirty = dir() / "E~~";
            ASSERT_TRUE(fs::exists(dirty));
            auto state = read_flip_evidence(m_platform, journal_path, dirty);
            // Both states are allowed, but the evidence must name the one the bytes show; Unknown
            // fails here, since a later run could not finish such a file.
            EXPECT_EQ(state, read_all(dirty) == content ? HeaderEvidence::Plain : HeaderEvidence::Flipped);
        }
        // An exit code of 0 means the flip made fewer changing calls than the position set for the
        // crash, so there are no further points to try.
        if (WEXITSTATUS(status) == 0)
            break;
        ASSERT_EQ(WEXITSTATUS(status), testing::CRASH_EXIT_CODE);
        // Keeps the loop from running for ever should the child crash in every round.
        ASSERT_LT(crash_at, 20);
    }
}

TEST_F(LockStepsTest, ReconciliationRetriesOnlyItsPhaseAndOnlyExistingPaths) {
    const auto present = dir() / "present.txt";
    write_all(present, "p");
    std::vector<FailureRecord> failures{
        {present.string(), "Permission denied (os error 13)", FailureOperation::Lock, Phase::RenameFiles},
        {(dir() / "gone.txt").string(), "x", FailureOperation::Lock, Phase::RenameFiles},
        {present.string(), "walk", FailureOperation::Lock, Phase::WalkFiles},
    };
    // Only the first record is retried with success and dropped. The second stays because its file
    // does not exist, and the third because it belongs to the walk, even though it names the same
    // path as the first.
    EXPECT_EQ(reconcile_lock_renames(m_passes.lock(LockMode::Fresh).recording_into(failures)), 1u);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, (dir() / "gone.txt").string());
    EXPECT_EQ(failures[1].phase, Phase::WalkFiles);
    EXPECT_TRUE(fs::exists(dir() / encode_name("present.txt", PIN)));

    // The flip is retried under the name the renaming step left behind, which is why the record
    // for it carries the encoded path and not "present.txt".
    const auto e = dir() / encode_name("present.txt", PIN);
    std::vector<FailureRecord> flips{
        {e.string(), "header flip: x", FailureOperation::Lock, Phase::FlipHeaders},
        {(dir() / "gone").string(), "clean rename: x", FailureOperation::Lock, Phase::FlipHeaders}};
    EXPECT_EQ(reconcile_lock_flips(m_passes.lock(LockMode::Fresh, 8, &m_journal).recording_into(flips)), 1u);
    ASSERT_EQ(flips.size(), 1u);
    EXPECT_TRUE(fs::exists(e.string() + "~"));
}

}  // namespace
}  // namespace zul::core::encode::test
