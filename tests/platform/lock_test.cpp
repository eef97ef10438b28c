/*
 * Checks that an exclusive lock on a file has one holder at a time, whether the rivals are
 * descriptors, threads or processes. Each rival opens the same zul.lock for itself and calls
 * try_lock_exclusive, which does not wait but fails with WouldBlock while another holds the lock.
 * The lock goes with the opened descriptor and not with the process, so two opens in one process
 * compete as well. It ends by unlock_file, by closing the descriptor or by the death of the
 * holder, and the tests try each way.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;

// Writing is needed for the lock itself, as the last test shows; `create` lets whoever comes first
// make the file.
constexpr OpenMode LOCK_MODE{.read = true, .write = true, .create = true};

class LockTest : public ::testing::Test {
  protected:
    // Each call opens the file anew, so two results compete for the lock. ASSERT cannot be used in
    // a function that returns a value; after a failed open the test goes on with -1, and its next
    // lock call reports the failure.
    UniqueFd open_lock_file() {
        auto fd = m_platform.open_file(m_tmp / "zul.lock", LOCK_MODE);
        EXPECT_TRUE(fd) << fd.error().to_string();
        return UniqueFd(m_platform, fd.value_or(-1));
    }

    LinuxPlatform m_platform;
    TempDir m_tmp;
};

// Ends the child this test started (by its pid) and waits for it, also when an assertion leaves early.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : m_pid(pid) {}
    ~ChildGuard() { end(); }
    void end() {
        // kill with pid 0 would signal the whole process group, and with -1 every process it may
        // reach, so such values must never get to it.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // The destructor calls end() again after an explicit call. The pid has been waited for by
        // then and may belong to a new process, so it is forgotten here.
        m_pid = -1;
    }

  private:
    pid_t m_pid;
};

TEST_F(LockTest, TwoDescriptorsOfOneProcessExcludeEachOther) {
    UniqueFd first = open_lock_file();
    UniqueFd second = open_lock_file();
    ASSERT_TRUE(m_platform.try_lock_exclusive(first.get()));

    auto refused = m_platform.try_lock_exclusive(second.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::WouldBlock);

    // The holder's record stays readable through the other descriptor (the lock is advisory).
    ASSERT_TRUE(m_platform.write_at(first.get(), std::as_bytes(std::span("pid=1", 5)), 0));
    char buf[8] = {};
    EXPECT_EQ(m_platform.read_at(second.get(), std::as_writable_bytes(std::span(buf, 5)), 0).value(), 5u);

    // The first descriptor stays open, so it is the unlock alone that frees the lock.
    ASSERT_TRUE(m_platform.unlock_file(first.get()));
    EXPECT_TRUE(m_platform.try_lock_exclusive(second.get()));
}

TEST_F(LockTest, ThreadsRacingForTheLockNeverBothHoldIt) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> acquired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                auto fd = m_platform.open_file(m_tmp / "zul.lock", LOCK_MODE);
                if (!fd)
                    continue;
                if (m_platform.try_lock_exclusive(*fd)) {
                    // fetch_add returns the count before the addition: anything but 0 means that
                    // another thread is inside at this moment.
                    if (holders.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    acquired.fetch_add(1);
                    std::this_thread::yield();
                    // The count has to drop before the descriptor is closed. The other way round,
                    // the next holder could still find 1 and report an overlap that never was.
                    holders.fetch_sub(1);
                }
                m_platform.close_file(*fd);  // closing the descriptor gives the lock up
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without a single success the check for overlaps would pass while proving nothing.
    EXPECT_GT(acquired.load(), 0);
}

TEST_F(LockTest, ALockIsFreeAfterItsDescriptorIsClosed) {
    UniqueFd first = open_lock_file();
    ASSERT_TRUE(m_platform.try_lock_exclusive(first.get()));
    first.reset();
    UniqueFd second = open_lock_file();
    EXPECT_TRUE(m_platform.try_lock_exclusive(second.get()));
}

TEST_F(LockTest, AnotherProcessCannotTakeAHeldLockUntilTheHolderIsKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        LinuxPlatform platform;
        auto fd = platform.open_file(m_tmp / "zul.lock", LOCK_MODE);
        char ok = (fd && platform.try_lock_exclusive(*fd)) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();  // hold the lock until killed
        ::_exit(0);
    }
    ChildGuard guard(child);
    ::close(ready[1]);
    char ok = 0;
    // Waits until the child has tried for the lock, so there is no race with its start. The parent
    // has closed its own writing end; if the child dies early, read returns 0 instead of blocking
    // for ever.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    UniqueFd mine = open_lock_file();
    auto refused = m_platform.try_lock_exclusive(mine.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::WouldBlock);

    // Kills the child and waits for it, so its descriptors are closed before the next try.
    guard.end();
    EXPECT_TRUE(m_platform.try_lock_exclusive(mine.get()));
}

TEST_F(LockTest, AChildProcessIsRefusedWhileThisProcessHoldsTheLock) {
    UniqueFd mine = open_lock_file();
    ASSERT_TRUE(m_platform.try_lock_exclusive(mine.get()));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits `mine` as well; a fresh descriptor is what another process would use.
        LinuxPlatform platform;
        auto fd = platform.open_file(m_tmp / "zul.lock", LOCK_MODE);
        if (!fd)
            ::_exit(2);
        // The exit code carries the answer to the parent: 0 for a refusal with WouldBlock, 1 for
        // any other outcome, 2 when the file did not open. _exit leaves without running the
        // destructors and test reporting copied from the parent.
        auto result = platform.try_lock_exclusive(*fd);
        ::_exit(!result && result.error().kind == IoKind::WouldBlock ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LockTest, AnExclusiveLockNeedsADescriptorOpenForWriting) {
    m_tmp.write_file("zul.lock", "");
    auto fd = m_platform.open_file(m_tmp / "zul.lock", OpenMode{});
    ASSERT_TRUE(fd);
    // Closes the descriptor also when an assertion below leaves early.
    UniqueFd owner(m_platform, *fd);
    auto result = m_platform.try_lock_exclusive(*fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EBADF);
}

}  // namespace
}  // namespace zul::platform
