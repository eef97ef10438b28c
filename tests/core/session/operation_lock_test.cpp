/*
 * Tests the lock that lets one operation run at a time and the text record its holder keeps in the
 * lock file. Acquiring creates the folder if needed, takes the lock and writes the record; a
 * refused caller reads that record to name the holder in its message. Release or the end of the
 * lock object empties the file but leaves it in place. Most tests run on a platform that can fail
 * a chosen call, and two tables check the record's parsing and the message built from it.
 */
#include "core/session/operation_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/manifest/manifest.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zul::core::session::acquire_operation_lock;
using zul::core::session::acquire_operation_lock_at;
using zul::core::session::holder_detail;
using zul::core::session::lock_file_field;
using zul::core::session::OperationLock;
using zul::core::session::release_operation_lock;
using zul::platform::FsOp;
using zul::platform::IoKind;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

constexpr const char* REFUSED = "Another ZUL operation is already running. ";

class OperationLockTest : public ::testing::Test {
  protected:
    TempDir dir;
    FaultPlatform platform{zul::platform::linux_platform()};
    fs::path manifest_path() const { return dir / "data/ZUL/manifest.db"; }
    fs::path lock_path() const { return dir / "data/ZUL/zul.lock"; }
    std::string record() const { return dir.read_file(lock_path()); }
    // The lock lasts as long as the returned object, so a test that needs it held must keep the
    // result in a variable.
    auto acquire(std::string_view op, std::optional<std::int64_t> id) {
        return acquire_operation_lock_at(platform, manifest_path(), op, id);
    }
};

TEST_F(OperationLockTest, FirstAcquireCreatesFolderAndRecordAndReleaseEmptiesIt) {
    {
        auto lock = acquire("lock", 7);
        ASSERT_TRUE(lock) << lock.error().to_string();
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(lock->path(), lock_path());
        // The whole record must match, line order included; the fraction of started_at may be
        // absent or have 3, 6 or 9 digits.
        const std::regex shape("version=1\npid=" + std::to_string(::getpid()) +
                               "\nthread=ThreadId\\([0-9]+\\)\nexe=[^\n]+\noperation=lock\nfolder_id=7\n"
                               "started_at=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3}|"
                               "\\.[0-9]{6}|\\.[0-9]{9})?"
                               "\\+00:00\n");
        EXPECT_TRUE(std::regex_match(record(), shape)) << record();
        EXPECT_EQ(fs::status(lock_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(fs::exists(lock_path()));
    EXPECT_EQ(fs::file_size(lock_path()), 0u);

    auto none = acquire("relock_all", std::nullopt);
    ASSERT_TRUE(none);
    // A missing folder id is written as "-" and read back as no value, so it cannot be taken for
    // an id.
    EXPECT_EQ(lock_file_field(record(), "folder_id"), std::nullopt);
    EXPECT_NE(record().find("\nfolder_id=-\n"), std::string::npos);
}

TEST_F(OperationLockTest, SecondAcquireIsRefusedAtOnceWithTheHolder) {
    auto held = acquire("lock", 7);
    ASSERT_TRUE(held);
    const auto pid = lock_file_field(record(), "pid");
    const auto since = lock_file_field(record(), "started_at");
    const std::string expected =
        std::string(REFUSED) + "Current holder: lock folder 7 by pid " + *pid + " since " + *since + ".";

    std::optional<zul::platform::IoError> other_thread;
    // This attempt runs in the same process: a lock owned by the process as a whole, such as a
    // classic fcntl record lock, would let it through.
    std::thread([&] {
        auto second = acquire("unlock", 7);
        if (!second)
            other_thread = second.error();
    }).join();
    ASSERT_TRUE(other_thread);
    EXPECT_EQ(other_thread->kind, IoKind::WouldBlock);
    EXPECT_EQ(other_thread->to_string(), expected);  // the program's own message: no os error suffix

    // The thread that holds the lock is refused as well: the lock is not reentrant, so a nested
    // operation must not acquire it again.
    auto same_thread = acquire("relock_expired", std::nullopt);
    ASSERT_FALSE(same_thread);
    EXPECT_EQ(same_thread.error().to_string(), expected);
    EXPECT_EQ(lock_file_field(record(), "operation"), "lock");  // the refused side changed nothing
}

TEST_F(OperationLockTest, UnreadableRecordGivesTheGenericDetail) {
    auto held = acquire("lock", 7);
    ASSERT_TRUE(held);
    platform.fail(FsOp::Open, 2, EACCES);  // the refused side's second, read-only open
    auto refused = acquire("unlock", 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), std::string(REFUSED) + "Please wait for it to finish.");

    // The held lock does not stop this plain write, which replaces the record. Its operation line
    // is valid, yet one bad byte makes the whole record unusable.
    std::ofstream(lock_path(), std::ios::binary) << "operation=lock\n\xff\n";  // not UTF-8
    refused = acquire("unlock", 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), std::string(REFUSED) + "Please wait for it to finish.");
}

// A released lock must leave the file alone: emptying it again on a second release or on
// destruction would wipe the record of whoever holds the lock by then.
TEST_F(OperationLockTest, ReleaseThenDropKeepsANewerHoldersRecord) {
    auto first = acquire("unlock_all", std::nullopt);
    ASSERT_TRUE(first);
    release_operation_lock(*first);
    EXPECT_FALSE(first->held());
    EXPECT_EQ(fs::file_size(lock_path()), 0u);

    auto newer = acquire("lock", 3);
    ASSERT_TRUE(newer) << newer.error().to_string();
    const std::string newer_record = record();

    release_operation_lock(*first);  // a second release is harmless too
    { OperationLock dropped = std::move(*first); }
    EXPECT_EQ(record(), newer_record);
    auto third = acquire("lock", 4);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, IoKind::WouldBlock);
    EXPECT_NE(third.error().message.find("Current holder: lock folder 3"), std::string::npos);
}

TEST_F(OperationLockTest, ReleaseThenDropLeavesAnEmptyFile) {
    {
        auto lock = acquire("unlock_all", std::nullopt);
        ASSERT_TRUE(lock);
        release_operation_lock(*lock);
    }
    EXPECT_EQ(fs::file_size(lock_path()), 0u);
    EXPECT_TRUE(acquire("lock", 1));
}

// A kill runs no destructor, so the kernel has to free the lock, and the dead holder's record is
// still in the file when the next caller acquires it.
TEST_F(OperationLockTest, KilledHolderProcessFreesTheLock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Acquired after the fork, so the parent has no copy of the descriptor that could keep the
        // lock alive once the child is dead.
        auto lock =
            acquire_operation_lock_at(zul::platform::linux_platform(), manifest_path(), "recover", 11);
        const char byte = lock ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, '1');

    // Tried while the child lives but checked after the kill, so that a failed assertion here
    // leaves no paused child behind.
    auto refused = acquire("lock", 2);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(
        refused.error().message.find("Current holder: recover folder 11 by pid " + std::to_string(child)),
        std::string::npos);

    auto after = acquire("lock", 2);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(lock_file_field(record(), "pid"), std::to_string(::getpid()));
    EXPECT_EQ(lock_file_field(record(), "operation"), "lock");
}

// Each round fails one step, from making the folder to writing the record; the caller gets that
// step's errno, and a lock already taken by then is given up.
TEST_F(OperationLockTest, StepFailuresAreReturnedAndGiveTheLockUp) {
    struct Case {
        FsOp op;
        int nth;
        int err;
    };
    for (const Case c :
         {Case{FsOp::CreateDir, 1, EACCES}, Case{FsOp::Open, 1, EMFILE}, Case{FsOp::Lock, 1, ENOLCK},
          Case{FsOp::Truncate, 1, EIO}, Case{FsOp::Write, 1, ENOSPC}}) {
        platform.reset();
        platform.fail(c.op, c.nth, c.err);
        auto failed = acquire("lock", 1);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, c.err);
        // The fault hits one call by its number, so this second try succeeds; its lock ends with
        // the statement, before the next round.
        EXPECT_TRUE(acquire("lock", 1)) << "the lock must be free after a failed acquire";
    }

    platform.reset();
    platform.fail(FsOp::Sync, 1, EIO);  // a record not on disk yet costs nothing but the detail
    EXPECT_TRUE(acquire("lock", 1));
}

TEST_F(OperationLockTest, AcquireThroughTheManifestUsesItsFolder) {
    auto manifest = zul::core::manifest::open_manifest_at(platform, manifest_path());
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto lock = acquire_operation_lock(*manifest, "remove", 5);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), lock_path());
    EXPECT_EQ(lock_file_field(record(), "operation"), "remove");
}

TEST(LockFileField, Table) {
    struct Case {
        std::string text;
        std::string name;
        std::optional<std::string> value;
    };
    // The first line with the exact name decides, even when its value is empty: "pid=" followed by
    // "pid=42" gives no value, not 42. The value starts after the first '=', so "a=b=c" gives
    // "b=c"; a trailing carriage return is dropped, and the last line needs no newline.
    const std::vector<Case> cases{
        {"pid=42\r\noperation=lock\r\n", "pid", "42"},
        {"pid=42\r\noperation=lock\r\n", "operation", "lock"},
        {"folder_id=-\n", "folder_id", std::nullopt},
        {"pid=\npid=42\n", "pid", std::nullopt},
        {"pid=1\npid=2\n", "pid", "1"},
        {"pidx=1\npid=2", "pid", "2"},
        {"operation = lock\n", "operation", std::nullopt},
        {"started_at=2024-01-01T00:00:00+00:00", "started_at", "2024-01-01T00:00:00+00:00"},
        {"a=b=c\n", "a", "b=c"},
        {"", "pid", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lock_file_field(c.text, c.name), c.value) << c.text << " / " << c.name;
}

TEST(HolderDetail, Table) {
    // Without an operation the generic text is used, even if other fields are present. The pid and
    // the start time appear together or not at all, and a folder id of "-" drops the folder part.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Please wait for it to finish."},
        {"pid=1\nfolder_id=2\nstarted_at=T\n", "Please wait for it to finish."},
        {"operation=lock\nfolder_id=7\npid=9\nstarted_at=T\n",
         "Current holder: lock folder 7 by pid 9 since T."},
        {"operation=lock\nfolder_id=7\npid=9\n", "Current holder: lock folder 7."},
        {"operation=lock\nfolder_id=7\nstarted_at=T\n", "Current holder: lock folder 7."},
        {"operation=lock_all\nfolder_id=-\npid=9\nstarted_at=T\n",
         "Current holder: lock_all by pid 9 since T."},
        {"operation=lock_all\nfolder_id=-\n", "Current holder: lock_all."},
    };
    for (const auto& [text, detail] : cases)
        EXPECT_EQ(holder_detail(text), detail) << text;
}

}  // namespace
