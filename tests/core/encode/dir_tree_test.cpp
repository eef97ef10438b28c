/*
 * Tests the pass that renames directories, in both directions, on real folders behind a platform
 * that logs calls and injects faults. The pass first lists the tree and plans its renames, then
 * writes the plain and encoded name of each planned directory to the journal with a single flush,
 * and then renames. The tests hold it to that order, to what it does when a name cannot be
 * recorded or a directory cannot be listed, and to a plan being carried out after its root has
 * moved. The journal is read back by file identity, which a rename leaves unchanged.
 */
#include "core/encode/dir_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "core/codec/name_codec.hpp"
#include "core/encode/lock_steps.hpp"
#include "core/encode/unlock_steps.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"

namespace zul::core::encode::test {
namespace {

using platform::FsOp;

// The directories of every test tree, by path below the test folder, parents first.
const std::vector<std::vector<std::string>> TREE = {
    {"top"}, {"top", "alpha"}, {"top", "alpha", "beta"}, {"top", "gamma"}};

enum class Direction { Lock, Unlock };

FailureOperation operation_of(Direction d) {
    return d == Direction::Lock ? FailureOperation::LockDirs : FailureOperation::UnlockDirs;
}

std::string_view label_of(Direction d) {
    return to_text(operation_of(d));
}

class DirTreeTest : public ::testing::Test {
  protected:
    fs::path dir() const { return m_tmp / "d"; }

    // The path of a TREE entry with every component named as `encoded(component)` says.
    template <typename Encoded>
    fs::path path_of(const std::vector<std::string>& parts, Encoded&& encoded) const {
        fs::path p = dir();
        for (const auto& part : parts)
            p /= encoded(part) ? encode_name(part, PIN) : part;
        return p;
    }
    fs::path plain_path(const std::vector<std::string>& parts) const {
        return path_of(parts, [](const std::string&) { return false; });
    }
    fs::path encoded_path(const std::vector<std::string>& parts) const {
        return path_of(parts, [](const std::string&) { return true; });
    }

    // Makes the tree as a lock starts from (plain names) or as an unlock does (encoded names), with a file
    // in it that no directory pass touches.
    void make_tree(Direction d) {
        for (const auto& parts : TREE)
            fs::create_directories(d == Direction::Lock ? plain_path(parts) : encoded_path(parts));
        write_all((d == Direction::Lock ? plain_path(TREE[1]) : encoded_path(TREE[1])) / "file.txt", "f");
    }

    // Runs the directory pass of one engine over the tree's top.
    void run(Direction d, std::vector<FailureRecord>& failures) {
        // The top directory is renamed too, so it is handed over under the name it has before the
        // pass: plain for a lock, encoded for an unlock. What goes wrong lands in the caller's
        // vector.
        if (d == Direction::Lock) {
            conceal_dirs(m_passes.lock(LockMode::Fresh, 0, &m_journal).recording_into(failures),
                         plain_path(TREE[0]));
        } else {
            restore_dirs(m_passes.unlock(0, &m_journal).recording_into(failures), encoded_path(TREE[0]));
        }
    }

    // The order of these members matters: the journal's path is built from the temporary folder,
    // the journal needs the platform and that path, and the passes need the platform.
    testing::TempDir m_tmp;
    testing::FaultPlatform m_platform{platform::linux_platform()};
    fs::path m_journal_path = m_tmp / "data" / "journal" / "1.log";
    FlipJournal m_journal{m_platform, m_journal_path};
    StepPasses m_passes{m_platform};
};

TEST_F(DirTreeTest, EveryNameIsRecordedWithOneFlushBeforeTheFirstDirectoryRename) {
    for (Direction d : {Direction::Lock, Direction::Unlock}) {
        SCOPED_TRACE(std::string(label_of(d)));
        fs::remove_all(dir());
        ASSERT_TRUE(m_journal.clear());
        make_tree(d);
        // Starts the call log afresh, so the flushes and renames counted below are those of this
        // round's run.
        m_platform.reset();
        std::vector<FailureRecord> failures;
        run(d, failures);
        EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].reason);

        // Positions in the call log, -1 while nothing was found. The flush keeps its last position
        // and the rename its first. The check that a flush was seen at all has to come before the
        // comparison, since -1 would pass as earlier than any rename.
        std::ptrdiff_t flush = -1, first_rename = -1;
        int flushes = 0, renames = 0;
        const auto calls = m_platform.calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto at = static_cast<std::ptrdiff_t>(i);
            if (calls[i].op == FsOp::Sync && calls[i].path == m_journal_path.native()) {
                ++flushes;
                flush = at;
            }
            if (calls[i].op == FsOp::Rename) {
                ++renames;
                if (first_rename < 0)
                    first_rename = at;
            }
        }
        EXPECT_EQ(flushes, 1);
        EXPECT_EQ(renames, 4);
        ASSERT_GE(flush, 0);
        EXPECT_LT(flush, first_rename);

        // One record per directory, under the identity it still has after its rename; no file among them.
        auto index = FlipEvidenceIndex::load(m_platform, m_journal_path);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->name_count(), TREE.size());
        for (const auto& parts : TREE) {
            // Looked up where the directory stands after the pass, yet found by its identity. The
            // pair holds the plain name first and the encoded one second, whichever way the pass
            // went.
            const auto now = d == Direction::Lock ? encoded_path(parts) : plain_path(parts);
            SCOPED_TRACE(now.string());
            ASSERT_TRUE(fs::is_directory(now));
            auto identity = m_platform.file_index(now);
            ASSERT_TRUE(identity);
            const std::optional<NamePair> pair = index->find_name(*identity);
            ASSERT_TRUE(pair);
            EXPECT_EQ(*pair, (NamePair{*identity, parts.back(), encode_name(parts.back(), PIN)}));
        }
    }
}

TEST_F(DirTreeTest, AnUnrecordedNameBlocksTheLocksRenameButNotTheUnlocks) {
    struct Case {
        const char* what;
        FsOp op;
        std::string where;
        std::set<std::string> refused;  // the lock keeps these plain (by name)
    };
    // A failed flush leaves none of the names on record, so the lock renames nothing. An
    // unreadable identity costs only the directory it belongs to: "gamma" stays plain while "top",
    // "alpha" and "beta" are encoded around it.
    const std::vector<Case> cases{
        {"journal flush fails", FsOp::Sync, ".log", {"top", "alpha", "beta", "gamma"}},
        {"identity of one directory unreadable", FsOp::FileIndex, "/gamma", {"gamma"}},
    };
    const std::string reason = "name journal: Input/output error (os error 5)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir());
        make_tree(Direction::Lock);
        m_platform.reset();
        m_platform.fail(c.op, 1, EIO, 1000, c.where);
        std::vector<FailureRecord> failures;
        run(Direction::Lock, failures);

        auto encoded_now = [&](const std::string& name) { return !c.refused.contains(name); };
        for (const auto& parts : TREE) {
            const auto now = path_of(parts, encoded_now);
            EXPECT_TRUE(fs::is_directory(now)) << now;
        }
        std::set<std::string> refused_paths;
        for (const auto& f : failures) {
            EXPECT_EQ(f.reason, reason);
            EXPECT_EQ(f.operation, FailureOperation::LockDirs);
            EXPECT_EQ(f.phase, Phase::RenameDirs);
            refused_paths.insert(f.path);
        }
        // Failures carry the path from before the pass: "gamma" is reported below the plain "top",
        // although "top" itself has been encoded by then.
        std::set<std::string> expected_paths;
        for (const auto& parts : TREE) {
            if (c.refused.contains(parts.back()))
                expected_paths.insert(plain_path(parts).string());
        }
        // The set of paths would hide a directory reported twice, so the number of records is
        // compared as well.
        EXPECT_EQ(failures.size(), c.refused.size());
        EXPECT_EQ(refused_paths, expected_paths);
        if (c.refused.size() == TREE.size()) {
            EXPECT_EQ(m_platform.call_count(FsOp::Rename), 0);
        }

        // An unlock that cannot record its names still gives every name back: an encoded name left in
        // place would be stranded.
        fs::remove_all(dir());
        make_tree(Direction::Unlock);
        m_platform.reset();
        // The unlock starts from encoded names, so the fault has to be aimed at the encoded
        // "gamma". The journal's path is the same in both directions.
        m_platform.fail(c.op, 1, EIO, 1000, c.where == ".log" ? c.where : "/" + encode_name("gamma", PIN));
        log::Capture logs;
        failures.clear();
        run(Direction::Unlock, failures);
        EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].reason);
        for (const auto& parts : TREE)
            EXPECT_TRUE(fs::is_directory(plain_path(parts))) << plain_path(parts);
        // For an unlock the missing record is a warning in the log and not a failure record, which
        // is why the failures above are empty.
        EXPECT_TRUE(logs.contains(log::Level::Warn, "not recorded (renaming anyway)"));
    }
}

TEST_F(DirTreeTest, AListingThatFailsOnceIsAskedAgainAndOneThatKeepsFailingIsRecordedOnce) {
    struct Case {
        Direction d;
        int failing;  // listings of "alpha" that fail
        bool alpha_renamed;
    };
    const Case cases[] = {
        {Direction::Lock, 1, true},
        {Direction::Lock, 1000, false},
        {Direction::Unlock, 1, true},
        {Direction::Unlock, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(label_of(c.d)) + " failing " + std::to_string(c.failing));
        fs::remove_all(dir());
        ASSERT_TRUE(m_journal.clear());
        make_tree(c.d);
        const bool locking = c.d == Direction::Lock;
        const auto alpha = locking ? plain_path(TREE[1]) : encoded_path(TREE[1]);
        m_platform.reset();
        m_platform.fail(FsOp::List, 1, EIO, c.failing, alpha.string());
        std::vector<FailureRecord> failures;
        run(c.d, failures);

        // Counted under the path "alpha" had at the start, so both listings must come before "top"
        // is renamed.
        int alpha_listings = 0;
        for (const auto& call : m_platform.calls())
            alpha_listings += call.op == FsOp::List && call.path == alpha.native() ? 1 : 0;
        // An unreadable directory is neither renamed nor entered: the names below it stay as they are.
        auto encoded_now = [&](const std::string& name) {
            // Says whether the pass changed a name, which means encoded after a lock and plain
            // after an unlock. With a listing that keeps failing, a lock leaves "alpha" and "beta"
            // plain and encodes "top" and "gamma"; an unlock leaves the first two encoded and
            // makes the others plain.
            const bool changed = c.alpha_renamed || (name != "alpha" && name != "beta");
            return locking ? changed : !changed;
        };
        for (const auto& parts : TREE) {
            const auto now = path_of(parts, encoded_now);
            EXPECT_TRUE(fs::is_directory(now)) << now;
        }
        EXPECT_EQ(alpha_listings, 2);  // the failed one and the one asked once more
        if (c.alpha_renamed) {
            EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].reason);
        } else {
            ASSERT_EQ(failures.size(), 1u);
            // The one record names "alpha" by its path from before the pass. "beta" gets none of
            // its own, as the pass never reached it.
            EXPECT_EQ(failures[0],
                      (FailureRecord{alpha.string(), "Directory read failed: Input/output error (os error 5)",
                                     operation_of(c.d), Phase::RenameDirs}));
        }
    }
}

TEST_F(DirTreeTest, APlanMadeBeforeTheRootMovesIsCarriedOutUnderItsNewPlace) {
    // The unlock plans and records its directory names while the root still has its hidden name.
    const fs::path hidden = m_tmp / ".hidden";
    fs::create_directories(hidden / encode_name("top", PIN) / encode_name("alpha", PIN));
    const std::vector<fs::path> tops{hidden / encode_name("top", PIN)};
    std::vector<FailureRecord> failures;
    // The same pass serves the planning and the later run, so failures of either step would end up
    // in this vector.
    const PassContext pass = m_passes.unlock(0, &m_journal).recording_into(failures);
    DirTree tree = plan_restore_dirs(pass, tops);
    EXPECT_EQ(m_platform.call_count(FsOp::Rename), 0);

    const fs::path root = m_tmp / "Vault";
    fs::rename(hidden, root);
    // The plan still holds paths below the hidden root, which is gone after the move. Rebasing
    // puts the new root in their place, and without it the renames would look for directories that
    // no longer exist.
    tree.rebase(hidden, root);
    run_restore_dirs(pass, tree);
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].reason);
    EXPECT_TRUE(fs::is_directory(root / "top" / "alpha"));
    // Entry 1 is "alpha", below "top". Its path shows both the new root and the plain names, so
    // the tree keeps up with the renames it has carried out.
    EXPECT_EQ(tree.path_of(1), root / "top" / "alpha");

    auto index = FlipEvidenceIndex::load(m_platform, m_journal_path);
    ASSERT_TRUE(index);
    // The record was written while the directory lay below the hidden root, and its identity still
    // finds it after the root's move and its own rename.
    auto identity = m_platform.file_index(root / "top" / "alpha");
    ASSERT_TRUE(identity);
    ASSERT_TRUE(index->find_name(*identity));
    EXPECT_EQ(index->find_name(*identity)->plain_name, "alpha");
}

}  // namespace
}  // namespace zul::core::encode::test
