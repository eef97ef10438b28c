/*
 * Forks child processes that keep temporary files open and checks which of them LinuxPlatform
 * reports as holders or writers. start_holder returns a pid only after the child has opened its
 * file, so a query cannot run too early. Each pid goes into a ChildGuard before it is asserted, so
 * a failed assertion leaves no child behind. The test process opens the files as well, to show
 * that it is left out of the results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;

std::string own_comm() {
    // The kernel cuts this name to 15 bytes, so it can differ from the program's file name;
    // comparing comm with comm avoids that.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A child process that opens `file` with `flags`, reports that it has, and waits to be killed.
pid_t start_holder(const Path& file, int flags = O_RDONLY) {
    // The pipe is the handshake: the child writes 'y' or 'n' once open has returned.
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        int fd = ::open(file.c_str(), flags);
        char ok = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so if the child dies before writing, or fork
    // failed, read returns 0 instead of blocking for ever.
    bool started = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    // The check on child matters: after a failed fork it is -1, and kill(-1) would signal every
    // process this user may signal.
    if (!started && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Ends the child this test started (by its pid) and waits for it, also when an assertion leaves early.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : m_pid(pid) {}
    ~ChildGuard() { end(); }
    void end() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // Makes a second call harmless, since the destructor runs end() again after an explicit
        // call. Once the child is reaped, its number may belong to another process.
        m_pid = -1;
    }

  private:
    pid_t m_pid;
};

TEST(OpenFileHolders, FindsOtherProcessesButNeverThisOne) {
    TempDir tmp;
    Path held = tmp.write_file("folder/held.txt", "x");
    Path other = tmp.write_file("folder/other.txt", "y");
    LinuxPlatform platform;

    // This process holds both files open too; it must not be reported.
    int mine = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    struct CloseMine {
        int fd;
        ~CloseMine() { ::close(fd); }
    } close_mine{mine};
    pid_t first = start_holder(held);
    ChildGuard first_guard(first);
    pid_t second = start_holder(held);
    ChildGuard second_guard(second);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // The files are named through a detour, which the comparison must see through.
    auto holders = platform.open_file_holders({tmp / "folder/../folder/held.txt", other});
    ASSERT_TRUE(holders.has_value());
    std::vector<int> pids;
    for (const auto& h : *holders) {
        pids.push_back(h.pid);
        EXPECT_EQ(h.process_name, own_comm());  // a forked child keeps its parent's name
    }
    // Expects ascending pids, each listed once, although each child has the file open twice:
    // through its own open and through the descriptor inherited from this process.
    std::vector<int> want{std::min(first, second), std::max(first, second)};
    EXPECT_EQ(pids, want);

    EXPECT_TRUE(platform.open_file_holders({other})->empty());
    EXPECT_TRUE(platform.open_file_holders({})->empty());

    first_guard.end();
    second_guard.end();
    // end() has waited for both children, so their descriptors are closed. This process still
    // holds the file through close_mine, and the list must be empty all the same.
    EXPECT_TRUE(platform.open_file_holders({held})->empty());
}

bool listed(const std::vector<FileWriter>& writers, const FileInfo& file, pid_t pid) {
    for (const auto& w : writers) {
        // An inode number is unique only within its device, so both are compared.
        if (w.device == file.device && w.inode == file.inode && w.pid == pid)
            return true;
    }
    return false;
}

TEST(FilesOpenForWriting, NamesEveryWriterOfAnotherProcessAndNoReader) {
    TempDir tmp;
    Path appended = tmp.write_file("folder/log.txt", "x");
    Path rewritten = tmp.write_file("folder/db.bin", "y");
    Path read_only = tmp.write_file("folder/read.txt", "z");
    LinuxPlatform platform;
    // The two writers use different access modes, O_WRONLY and O_RDWR, and both have to count as
    // writing.
    pid_t appender = start_holder(appended, O_WRONLY | O_APPEND);
    ChildGuard appender_guard(appender);
    pid_t updater = start_holder(rewritten, O_RDWR);
    ChildGuard updater_guard(updater);
    pid_t reader = start_holder(read_only, O_RDONLY);
    ChildGuard reader_guard(reader);
    ASSERT_GT(appender, 0);
    ASSERT_GT(updater, 0);
    ASSERT_GT(reader, 0);
    // This process's own writer is not another program's (opened after the forks, which would inherit it).
    int mine = ::open(read_only.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    struct CloseMine {
        int fd;
        ~CloseMine() { ::close(fd); }
    } close_mine{mine};

    auto writers = platform.files_open_for_writing();
    ASSERT_TRUE(writers.has_value()) << writers.error().to_string();
    auto appended_info = platform.symlink_status(appended);
    auto rewritten_info = platform.symlink_status(rewritten);
    auto read_info = platform.symlink_status(read_only);
    ASSERT_TRUE(appended_info && rewritten_info && read_info);
    EXPECT_TRUE(listed(*writers, *appended_info, appender));
    EXPECT_TRUE(listed(*writers, *rewritten_info, updater));
    // Other programs on the machine may appear in the list, so its size is not checked. No entry
    // of any pid may name the read-only file, which rules out both the reader child and this
    // process's own writer.
    for (const auto& w : *writers) {
        EXPECT_FALSE(w.device == read_info->device && w.inode == read_info->inode) << w.pid;
        if (w.pid == appender) {
            EXPECT_EQ(w.process_name, own_comm());
        }
    }

    appender_guard.end();
    auto after = platform.files_open_for_writing();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(listed(*after, *appended_info, appender));
}

}  // namespace
}  // namespace zul::platform
