/*
 * Checks a wrapper around the real Linux platform that can fail chosen calls, record calls and
 * sleeps, end the process at a chosen change, and model what a power cut would lose. Calls that
 * are let through act on real files in a temporary folder, so the tests compare the wrapper's
 * records with what is on disk. Tests of a crash run it in a forked child, because it ends the
 * whole process. The power-loss tests keep one order: prepare files directly, switch the model on,
 * make changes through the wrapper, cut the power, then read the files.
 */
#include "tools/fault_platform.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

using platform::IoKind;
using platform::OpenMode;
namespace fs = std::filesystem;

// Members are initialized in the order they are declared, so m_real has to stand before
// m_platform, which is built on it.
class FaultPlatformTest : public ::testing::Test {
  protected:
    platform::LinuxPlatform m_real;
    FaultPlatform m_platform{m_real};
    TempDir m_tmp;
};

// The arguments of fail are the operation, which matching call fails first, the errno and how many
// calls in a row fail. Here the second and third renames fail with EBUSY and the others go
// through.
TEST_F(FaultPlatformTest, TheNthMatchingCallFailsForTheGivenNumberOfTimes) {
    for (int i = 0; i < 6; ++i)
        m_tmp.write_file("f" + std::to_string(i), "x");
    m_platform.fail(FsOp::Rename, 2, EBUSY, 2);
    std::vector<bool> ok;
    for (int i = 0; i < 5; ++i) {
        auto from = m_tmp / ("f" + std::to_string(i));
        // Keeps only success or failure, so the position in the vector is the number of the call
        // less one.
        ok.push_back(m_platform.rename_noreplace(from, m_tmp / ("g" + std::to_string(i))).has_value());
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true, true}));
    // A failed call did nothing, and the error is the system's own for that errno.
    EXPECT_TRUE(m_tmp.exists("f1"));
    EXPECT_FALSE(m_tmp.exists("g1"));
    // The count starts anew with each fail: five renames have gone by, and still "1" means the
    // very next one. f5 is the sixth file, which the loop above left alone.
    m_platform.fail(FsOp::Rename, 1, EBUSY);
    auto result = m_platform.rename_noreplace(m_tmp / "f5", m_tmp / "g5");
    ASSERT_FALSE(result);
    // EBUSY is 16 on Linux, and the message is the system's text for it.
    EXPECT_EQ(result.error().to_string(), "Device or resource busy (os error 16)");
}

// The last argument of fail is a part of the path. Opening keep/a does not match and is not
// counted, target/b is the first match, and target/c is therefore the second, which fails.
TEST_F(FaultPlatformTest, APathSubstringLimitsWhichCallsCountAndFail) {
    m_tmp.write_file("keep/a", "x");
    m_tmp.write_file("target/b", "x");
    m_tmp.write_file("target/c", "x");
    m_platform.fail(FsOp::Open, 2, EACCES, 1, "target");
    for (const char* name : {"keep/a", "target/b"}) {
        auto fd = m_platform.open_file(m_tmp / name, OpenMode{});
        ASSERT_TRUE(fd) << name;
        m_platform.close_file(*fd);
    }
    auto refused = m_platform.open_file(m_tmp / "target/c", OpenMode{});
    ASSERT_FALSE(refused);
    // The errno given to fail is turned into the platform's own error kind, as it would be for a
    // real refusal.
    EXPECT_EQ(refused.error().kind, IoKind::PermissionDenied);
}

// read_at is given only a descriptor, so the wrapper must remember which path it was opened with.
// Both the failure rule and the recorded call depend on that.
TEST_F(FaultPlatformTest, DescriptorCallsMatchByTheOpenedPathAndAreRecorded) {
    m_tmp.write_file("data/file", "abc");
    auto fd = m_platform.open_file(m_tmp / "data/file", OpenMode{.write = true});
    ASSERT_TRUE(fd);
    // Closes the descriptor through the wrapper at the end of the test, also when an assertion
    // leaves it early.
    platform::UniqueFd owner(m_platform, *fd);
    m_platform.fail(FsOp::Read, 1, EIO, 1, "data/file");
    // One byte larger than the file, so that the 3 read below is the file's length and not the
    // buffer's limit.
    char buf[4];
    auto read = m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, EIO);
    // The rule was good for one failure and is used up, so the same read now reaches the file.
    EXPECT_EQ(m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 0).value(), 3u);

    auto calls = m_platform.calls();
    // The open and both reads are recorded, the failed one included; its failed flag is what tells
    // it from a call that ran.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, FsOp::Open);
    EXPECT_EQ(calls[1].op, FsOp::Read);
    EXPECT_TRUE(calls[1].failed);
    EXPECT_EQ(calls[2].path, (m_tmp / "data/file").string());
    EXPECT_FALSE(calls[2].failed);
    EXPECT_EQ(m_platform.call_count(FsOp::Read), 2);
}

// The mutation count is what crash_at_mutation is measured against, so the test fixes which calls
// advance it. Opening for reading, listing, asking for status, flushing and closing do not.
TEST_F(FaultPlatformTest, OnlyChangingCallsCountAsMutations) {
    fs::path file = m_tmp.write_file("f", "x");
    auto reader = m_platform.open_file(file, OpenMode{});  // not a mutation
    m_platform.close_file(*reader);
    (void)m_platform.list_dir(m_tmp.path());
    (void)m_platform.status(file);
    EXPECT_EQ(m_platform.mutation_count(), 0);

    // An open that creates the file is a change in itself, before anything is written.
    auto writer = m_platform.open_file(m_tmp / "new", OpenMode{.write = true, .create = true});  // 1
    ASSERT_TRUE(writer);
    (void)m_platform.write_at(*writer, std::as_bytes(std::span("x", 1)), 0);  // 2
    (void)m_platform.sync_file(*writer);                                      // not counted
    (void)m_platform.truncate_file(*writer, 0);                               // 3
    m_platform.close_file(*writer);
    (void)m_platform.set_attributes(file, 2);                     // 4
    (void)m_platform.create_directories(m_tmp / "d", 0700);       // 5
    (void)m_platform.rename_noreplace(m_tmp / "d", m_tmp / "e");  // 6
    (void)m_platform.remove_dir(m_tmp / "e");                     // 7
    (void)m_platform.remove_file(m_tmp / "new");                  // 8
    // Eight although more calls were made: the flush and the closes in between added nothing.
    EXPECT_EQ(m_platform.mutation_count(), 8);
}

// With the crash point at 2, the first rename is carried out and the process ends before the
// second one touches the disk.
TEST_F(FaultPlatformTest, CrashAtMutationEndsAForkedChildBeforeTheCall) {
    m_tmp.write_file("a", "x");
    m_tmp.write_file("b", "x");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit or the crash point. Returning from here would run the
    // rest of the test and the fixture's destructors a second time, in the child.
    if (child == 0) {
        // The child makes its own wrapper, so its mutation count starts at zero and the parent's
        // settings play no part.
        FaultPlatform platform(m_real);
        platform.crash_at_mutation(2);
        (void)platform.rename_noreplace(m_tmp / "a", m_tmp / "a2");
        (void)platform.rename_noreplace(m_tmp / "b", m_tmp / "b2");  // never happens
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's own _exit(0) is reached only if the crash point did not fire, so this code shows
    // that it did.
    EXPECT_EQ(WEXITSTATUS(status), CRASH_EXIT_CODE);
    EXPECT_TRUE(m_tmp.exists("a2"));
    EXPECT_TRUE(m_tmp.exists("b"));
    EXPECT_FALSE(m_tmp.exists("b2"));
}

// The requested sleeps add up to more than 60 seconds, so finishing in under 5 shows that none was
// really waited for.
TEST_F(FaultPlatformTest, SleepsAreRecordedNotSlept) {
    auto start = std::chrono::steady_clock::now();
    m_platform.sleep_for(std::chrono::milliseconds(50));
    m_platform.sleep_for(std::chrono::milliseconds(150));
    m_platform.sleep_for(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Durations are kept in milliseconds, in the order of the calls: the 60 seconds appear as
    // 60000.
    EXPECT_EQ(m_platform.sleeps(), (std::vector<std::chrono::milliseconds>{
                                       std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                                       std::chrono::milliseconds(60000)}));
    m_platform.reset();
    EXPECT_TRUE(m_platform.sleeps().empty());
}

// Eight threads make 250 calls each, 2000 in all. Calls 100 to 109 must fail whichever threads
// make them, so a count lost or doubled between threads would change one of the two totals.
TEST_F(FaultPlatformTest, CountsStayExactUnderManyThreads) {
    constexpr int THREADS = 8;
    constexpr int CALLS = 250;
    m_platform.fail(FsOp::Stat, 100, ENOENT, 10);
    // Atomic because all the threads add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                if (!m_platform.symlink_status(m_tmp.path()))
                    failures.fetch_add(1);
            }
        });
    }
    // The totals are read only after every thread has ended.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 10);
    EXPECT_EQ(m_platform.call_count(FsOp::Stat), THREADS * CALLS);
}

// ---- the power-loss model ---------------------------------------------------------------------------------

class PowerLossTest : public FaultPlatformTest {
  protected:
    // The model is given this folder as its working place. It lies in the same temporary folder as
    // the test files, and other tests here expect it to be empty again after a cut.
    PowerLossTest() { m_tmp.make_dir("stash"); }

    IoResult<int> open_rw(const fs::path& path, bool create = false) {
        return m_platform.open_file(path, OpenMode{.read = true, .write = true, .create = create});
    }
    // Writes from offset 0 without truncating. The tests put "new" over "old", both 3 bytes, so
    // nothing of the earlier text remains. A failed assertion leaves only this helper, not the
    // test that called it.
    void write(const fs::path& path, std::string_view bytes, bool sync, bool create = false) {
        auto fd = open_rw(path, create);
        ASSERT_TRUE(fd) << path;
        ASSERT_TRUE(m_platform.write_at(*fd, std::as_bytes(std::span(bytes.data(), bytes.size())), 0));
        if (sync) {
            ASSERT_TRUE(m_platform.sync_file(*fd));
        }
        m_platform.close_file(*fd);
    }
    // A folder is flushed through a descriptor of its own, opened for reading. This makes its
    // entries durable, not the bytes of the files in it.
    void sync_dir(const fs::path& dir) {
        auto fd = m_platform.open_file(dir, OpenMode{});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(m_platform.sync_file(*fd));
        m_platform.close_file(*fd);
    }
    std::uint64_t inode(const fs::path& rel) {
        struct stat st {};
        return ::lstat((m_tmp / rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

// Four changes, two made durable by the flush that covers them and two not: a file's flush keeps its
// bytes, a directory's flush keeps its entries, and neither keeps the other's.
TEST_F(PowerLossTest, ACutForgetsWhatNoFlushCoveredAndOnlyThat) {
    // Describes one pattern and what must be found on disk after the cut, together with the
    // numbers that the summary has to report.
    struct Case {
        PowerLoss pattern;
        std::string a_bytes;  // written, never flushed
        bool renamed;         // "b" renamed to "c", its folder never flushed
        std::string e_bytes;  // created and written, only its folder flushed
        int contents_forgotten;
        int names_forgotten;
    };
    // Under All, the two forgotten contents are those of "a" and "sub/e", and the one forgotten
    // name is the rename of "b". Contents and Names each forget one half of this, and Off forgets
    // nothing.
    const Case cases[] = {
        {PowerLoss::All, "old", false, "", 2, 1},
        {PowerLoss::Contents, "old", true, "", 2, 0},
        {PowerLoss::Names, "new", false, "e", 0, 1},
        {PowerLoss::Off, "new", true, "e", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(power_loss_name(c.pattern));
        m_tmp.write_file("a", "old");
        m_tmp.write_file("b", "x");
        m_tmp.write_file("d", "old");
        m_tmp.make_dir("sub");
        // Switched on after the files were prepared, so "old", "x" and the empty folder are the
        // state that a cut falls back to.
        m_platform.model_power_loss(c.pattern, m_tmp / "stash");
        write(m_tmp / "a", "new", false);
        ASSERT_TRUE(m_platform.rename_noreplace(m_tmp / "b", m_tmp / "c"));
        write(m_tmp / "d", "new", true);
        write(m_tmp / "sub/e", "e", false, true);
        sync_dir(m_tmp / "sub");
        const PowerCutSummary cut = m_platform.cut_power();
        EXPECT_EQ(cut.error, "");
        EXPECT_EQ(m_tmp.read_file("a"), c.a_bytes);
        EXPECT_EQ(m_tmp.exists("c"), c.renamed);
        EXPECT_EQ(m_tmp.exists("b"), !c.renamed);
        // The same under every pattern, because the file was flushed after the write.
        EXPECT_EQ(m_tmp.read_file("d"), "new");
        // The name survives every pattern thanks to the folder's flush, while the bytes may be
        // lost: under All and Contents the file is there but empty.
        ASSERT_TRUE(m_tmp.exists("sub/e"));
        EXPECT_EQ(m_tmp.read_file("sub/e"), c.e_bytes);
        EXPECT_EQ(cut.contents_forgotten, c.contents_forgotten);
        EXPECT_EQ(cut.names_forgotten, c.names_forgotten);
        // Reset comes before the clean-up, which goes past the wrapper. Removing both "b" and "c"
        // is fine whichever of them exists, as fs::remove only returns false for a missing file;
        // "a" and "d" are written anew in the next pass.
        m_platform.reset();
        fs::remove_all(m_tmp / "sub");
        fs::remove(m_tmp / "c");
        fs::remove(m_tmp / "b");
    }
}

// Removals, replacements, truncations, new folders and attribute changes come back as they were, the
// removed file as the same file (its identity is what the journal knows it by); a flush of the whole
// file system keeps everything made before it.  The calls relative to a folder's handle are undone as
// their path forms are.
TEST_F(PowerLossTest, EveryKindOfChangeIsUndoneExactlyUnlessTheFileSystemWasFlushed) {
    // Four passes: each change is made by path and through the folder's handle, and each way is
    // tried with and without the flush.
    for (const auto& [flushed, by_handle] :
         {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        SCOPED_TRACE(flushed ? "after syncfs" : "no flush");
        SCOPED_TRACE(by_handle ? "through the folder's handle" : "by path");
        // A fresh folder and a fresh wrapper for each pass, so no undo data or leftover file
        // carries over.
        TempDir tmp;
        fs::create_directories(tmp / "stash");
        const fs::path work = tmp.path();
        tmp.write_file("gone", "kept bytes");
        tmp.write_file("target", "old target");
        tmp.write_file("temp", "new target");
        tmp.write_file("long", "0123456789");
        tmp.write_file("appended", "abc");
        tmp.make_dir("dir");
        struct stat st {};
        ASSERT_EQ(::lstat((work / "gone").c_str(), &st), 0);
        // Noted before the removal, so that the check after the cut can tell the original file
        // from a copy with the same bytes.
        const ino_t gone_inode = st.st_ino;
        FaultPlatform platform(m_real);
        platform.model_power_loss(PowerLoss::All, tmp / "stash");
        auto dir = platform::open_directory(platform, work);
        ASSERT_TRUE(dir);
        const int at = dir->get();
        // Lets the steps that only need a descriptor be written once for both ways of opening.
        auto open = [&](const std::string& name, OpenMode mode) {
            return by_handle ? platform.open_file_at(at, name, mode) : platform.open_file(work / name, mode);
        };
        if (by_handle) {
            ASSERT_TRUE(platform.remove_file_at(at, "gone"));
            // The last argument allows an existing target to be replaced, like rename_replace in
            // the other branch; the rename of "dir" below passes false, like rename_noreplace.
            ASSERT_TRUE(platform.rename_at(at, "temp", at, "target", true));
        } else {
            ASSERT_TRUE(platform.remove_file(work / "gone"));
            ASSERT_TRUE(platform.rename_replace(work / "temp", work / "target"));
        }
        auto fd = open("long", OpenMode{.write = true});
        ASSERT_TRUE(fd);
        // Cuts "0123456789" to "0123"; undoing it needs the removed tail back, not just the old
        // length.
        ASSERT_TRUE(platform.truncate_file(*fd, 4));
        platform.close_file(*fd);
        fd = open("appended", OpenMode{.read = false, .write = true});
        ASSERT_TRUE(fd);
        // This offset means the end of the file: with the flush, "abc" becomes "abcdefg".
        ASSERT_TRUE(platform.write_at(*fd, std::as_bytes(std::span("defg", 4)), UINT64_MAX));
        if (by_handle) {
            ASSERT_TRUE(platform.create_directory_at(at, "new", 0700));
            auto made = platform::open_directory_at(platform, *dir, "new");
            ASSERT_TRUE(made);
            ASSERT_TRUE(platform.create_directory_at(made->get(), "deeper", 0700));
            ASSERT_TRUE(platform.set_attributes_at(at, "dir", 2));
            ASSERT_TRUE(platform.rename_at(at, "dir", at, "moved", false));
        } else {
            ASSERT_TRUE(platform.create_directories(work / "new/deeper", 0700));
            ASSERT_TRUE(platform.set_attributes(work / "dir", 2));
            ASSERT_TRUE(platform.rename_noreplace(work / "dir", work / "moved"));
        }
        if (flushed) {
            // The descriptor only names the file system to flush, so this covers the earlier
            // changes to the other files and folders as well.
            ASSERT_TRUE(platform.sync_filesystem(*fd));
        }
        platform.close_file(*fd);
        *dir = platform::DirHandle();
        const PowerCutSummary cut = platform.cut_power();
        EXPECT_EQ(cut.error, "");
        if (flushed) {
            // After the flush there is nothing left to forget, and every change must still be in
            // place.
            EXPECT_EQ(cut.contents_forgotten + cut.names_forgotten, 0);
            EXPECT_FALSE(tmp.exists("gone"));
            EXPECT_EQ(tmp.read_file("target"), "new target");
            EXPECT_EQ(tmp.read_file("long"), "0123");
            EXPECT_EQ(tmp.read_file("appended"), "abcdefg");
            EXPECT_TRUE(tmp.exists("new/deeper"));
            EXPECT_TRUE(tmp.exists("moved"));
            // The fallback 0 differs from the expected 2, so a failed read cannot pass.
            EXPECT_EQ(m_real.get_attributes(work / "moved").value_or(0), 2u);
            EXPECT_TRUE(fs::is_empty(tmp / "stash"));
            continue;
        }
        ASSERT_EQ(::lstat((work / "gone").c_str(), &st), 0);
        // The same inode number shows that the removed file itself came back.
        EXPECT_EQ(st.st_ino, gone_inode);
        EXPECT_EQ(tmp.read_file("gone"), "kept bytes");
        // Undoing a replacement has to restore two names: the old target and the file that was
        // moved over it.
        EXPECT_EQ(tmp.read_file("target"), "old target");
        EXPECT_EQ(tmp.read_file("temp"), "new target");
        EXPECT_EQ(tmp.read_file("long"), "0123456789");
        EXPECT_EQ(tmp.read_file("appended"), "abc");
        // Both new folders must be gone, the inner one before the outer, since a folder that is
        // not empty cannot be removed.
        EXPECT_FALSE(tmp.exists("new"));
        EXPECT_TRUE(tmp.exists("dir"));
        // Here 0 is the expected value, so the fallback is 99: a failed read must not look like
        // attributes that were put back.
        EXPECT_EQ(m_real.get_attributes(work / "dir").value_or(99), 0u);
        EXPECT_TRUE(fs::is_empty(tmp / "stash"));
    }
}

// "Some" keeps a leading part of each directory's and each file's changes: never a later change without
// the earlier ones, and over a few seeds every part from none to all.
TEST_F(PowerLossTest, SomeKeepsALeadingPartOfEachSequence) {
    // Collects the name that survived together with the byte in it. "b1", for example, means that
    // the first rename and the first write were kept and the second of each was lost.
    std::set<std::string> outcomes;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        TempDir tmp;
        fs::create_directories(tmp / "stash");
        tmp.write_file("a", "0");
        FaultPlatform platform(m_real);
        platform.model_power_loss(PowerLoss::Some, tmp / "stash", seed);
        // The two renames form the folder's sequence, a to b to c; the two writes below form the
        // file's, 0 to 1 to 2, each replacing the single byte at offset 0.
        ASSERT_TRUE(platform.rename_noreplace(tmp / "a", tmp / "b"));
        ASSERT_TRUE(platform.rename_noreplace(tmp / "b", tmp / "c"));
        auto fd = platform.open_file(tmp / "c", OpenMode{.write = true});
        ASSERT_TRUE(fd);
        for (const char* bytes : {"1", "2"})
            ASSERT_TRUE(platform.write_at(*fd, std::as_bytes(std::span(bytes, 1)), 0));
        platform.close_file(*fd);
        ASSERT_EQ(platform.cut_power().error, "");
        std::string name;
        for (const char* n : {"a", "b", "c"}) {
            if (tmp.exists(n))
                name += n;
        }
        // Exactly one of the three names may exist, or a rename was undone only halfway.
        ASSERT_EQ(name.size(), 1u) << "seed " << seed;
        outcomes.insert(name + tmp.read_file(name));
    }
    // Three names times three bytes gives nine combinations. Seeing all of them means that the cut
    // in the folder's sequence does not settle the cut in the file's.
    EXPECT_EQ(outcomes, (std::set<std::string>{"a0", "a1", "a2", "b0", "b1", "b2", "c0", "c1", "c2"}));
}

// At the crash point the child rolls back what the pattern forgets before it ends, and says what it did.
TEST_F(PowerLossTest, TheCrashPointCutsThePowerInAForkedChild) {
    m_tmp.write_file("a", "x");
    m_tmp.write_file("b", "x");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaultPlatform platform(m_real);
        // The last argument is the file that the summary is written to; the child's memory is gone
        // once it ends, so the parent has to read the result from disk.
        platform.model_power_loss(PowerLoss::All, m_tmp / "stash", 0, m_tmp / "cut.txt");
        platform.crash_at_mutation(2);
        (void)platform.rename_noreplace(m_tmp / "a", m_tmp / "a2");
        (void)platform.rename_noreplace(m_tmp / "b", m_tmp / "b2");  // never happens
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CRASH_EXIT_CODE);
    // In the plain crash test the first rename stays. Here its folder was never flushed, so the
    // cut takes it back and "a" has its old name.
    EXPECT_TRUE(m_tmp.exists("a"));
    EXPECT_FALSE(m_tmp.exists("a2"));
    auto summary = read_power_cut_summary(m_tmp / "cut.txt");
    ASSERT_TRUE(summary);
    // Only the first rename counts as forgotten; the second was never carried out.
    EXPECT_EQ(summary->names_forgotten, 1);
    EXPECT_EQ(summary->error, "");
}

}  // namespace
}  // namespace zul::testing
