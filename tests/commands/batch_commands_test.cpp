#include "commands/batch_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "app/run_program.hpp"
#include "command_fixture.hpp"
#include "core/encode/engine_fixture.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using core::encode::test::bytes_of;
using core::encode::test::Snapshot;
using core::encode::test::snapshot;
using nlohmann::json;

constexpr const char* PIN = "2468";
// Carries the folder to crash in from the parent test to its child process; unset, the child test
// skips itself.
constexpr const char* CRASH_ENV = "ZUL_TEST_LOCK_ALL_CRASH_IN";

// Records events like the shell stand-in and, at the start of each folder's run, what the batch record
// says at that moment.
class ProbingShell final : public commands::ShellHost {
  public:
    void emit(std::string_view event, const json& payload) override {
        // Only the start of a folder's run is probed; a payload without a stage reads as "" and is
        // just passed on.
        if (event == "lock-progress" && payload.value("stage", "") == "started") {
            // Opens the manifest afresh, so the probe sees what the batch has really stored and
            // not a value held in memory.
            auto m = mf::open_manifest(platform::linux_platform());
            std::lock_guard lock(m_mutex);
            // The two placeholders keep a missing record apart from a manifest that would not open
            // when a comparison fails.
            m_seen.push_back(m ? mf::get_setting(*m, mf::SETTING_PENDING_BATCH_OP).value_or("<absent>")
                               : "<no manifest>");
        }
        // Every event is passed on, so the recording shell holds the same list it would hold
        // without the probe.
        m_inner.emit(event, payload);
    }
    void hide_main_window() override {}
    void request_exit(int) override {}
    bool recent_user_verification() override { return false; }

    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    RecordingShell& recorded() { return m_inner; }

  private:
    RecordingShell m_inner;
    // Mutable so that the const reader seen() can lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// Makes every path below `mount` lie on a removable volume that does not answer while `offline` is set.
class OfflineVolumePlatform final : public FaultPlatform {
  public:
    explicit OfflineVolumePlatform(fs::path mount)
        : FaultPlatform(platform::linux_platform()), m_mount(mount) {}
    // Tests flip this between commands to take the volume away or bring it back.
    bool offline = true;

    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        // Only paths below the mount get the made-up volume; the rest of the temporary home keeps
        // its real one.
        if (below(path))
            return platform::MountInfo{m_mount, "vfat", false, true};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const Path& path) override {
        return below(path) ? !offline : FaultPlatform::probe_path(path);
    }

  private:
    bool below(const Path& path) const {
        // Compares path text only and does not touch the disk. With a mount of /t/usb1,
        // /t/usb1/bravo gives "bravo" and is below, while /t/usb10/x gives "../usb10/x" and is
        // not. The mount itself gives "." and counts as below.
        auto rel = path.lexically_relative(m_mount);
        return !rel.empty() && *rel.begin() != "..";
    }
    fs::path m_mount;
};

// Adds shortcuts to the command fixture. Folders and the PIN go through the real commands, while
// statuses and the batch record are written straight into the manifest to stage situations no
// single command would produce.
class BatchCommandsTest : public CommandFixture {
  protected:
    // A folder with a few files under home/work, added through the command.
    std::int64_t add(const std::string& name, const fs::path& parent = {}) {
        const fs::path dir = (parent.empty() ? m_tmp / "home/work" : parent) / name;
        m_tmp.write_file(dir / "a.txt", bytes_of(5000, static_cast<std::uint32_t>(name.size())));
        // The file carries the folder's name so that a fault can be aimed at one folder by file
        // name.
        m_tmp.write_file(dir / "sub" / (name + "-file.bin"), bytes_of(100, 9));
        auto id = call("add_folder", {{"path", dir.string()}});
        EXPECT_TRUE(id) << id.error();
        // A refused add is reported without ending the test, and -1 stands in for the id.
        return id ? id->get<std::int64_t>() : -1;
    }
    void pin() { ASSERT_TRUE(call("setup_pin", {{"pin", PIN}})); }

    void set_status(std::int64_t id, std::string_view status) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, status));
    }
    // Empty when no batch is recorded; the manifest is opened again for each look.
    std::optional<std::string> pending() {
        auto m = manifest();
        return mf::get_setting(m, mf::SETTING_PENDING_BATCH_OP);
    }
    void set_pending(std::string_view value) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, mf::SETTING_PENDING_BATCH_OP, value));
    }
    // The folder ids of the "started" events, in order.
    static std::vector<std::int64_t> started(const RecordingShell& shell) {
        std::vector<std::int64_t> ids;
        // Folders the batch skipped send no such event, so this list shows what was really tried
        // and in which order.
        for (const auto& e : shell.events_named("lock-progress")) {
            if (e.payload["stage"] == "started")
                ids.push_back(e.payload["folder_id"]);
        }
        return ids;
    }
};

TEST_F(BatchCommandsTest, LockAllAndUnlockAllGoThroughTheSuitableFoldersUnderOneRecord) {
    pin();
    const auto a = add("alpha");
    const auto b = add("bravo");
    const auto c = add("charlie");
    const auto d = add("delta");
    // Neither "recovery_required" nor "locking" suits a batch, so these two folders must come
    // through both runs untouched.
    set_status(b, "recovery_required");
    set_status(d, "locking");
    const Snapshot alpha = snapshot(m_tmp / "home/work/alpha");
    const Snapshot bravo = snapshot(m_tmp / "home/work/bravo");
    const Snapshot charlie = snapshot(m_tmp / "home/work/charlie");

    // Each run gets its own shell, so the events and probes of the lock do not mix with those of
    // the unlock.
    ProbingShell shell;
    commands::CommandContext ctx{m_ctx.platform, shell, &m_runtime, m_tasks};
    auto locked = commands::lock_all(ctx);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, nullptr);
    // The counting of locked files goes on after the answer, so the counts and their events can be
    // read only once the tasks are idle.
    m_tasks.wait_idle();
    EXPECT_EQ(record(a).status, "locked");
    EXPECT_EQ(record(b).status, "recovery_required");
    EXPECT_EQ(record(c).status, "locked");
    EXPECT_EQ(record(d).status, "locking");
    EXPECT_EQ(snapshot(m_tmp / "home/work/bravo"), bravo);
    EXPECT_EQ(started(shell.recorded()), (std::vector<std::int64_t>{a, c}));
    // One entry for each folder run: the record was already stored when the first folder started
    // and still there at the second.
    EXPECT_EQ(shell.seen(), (std::vector<std::string>{"lock", "lock"}));
    EXPECT_EQ(pending(), std::nullopt);
    // Each folder the batch locked is counted, as after a lock of its own.
    std::vector<json> counted;
    for (const auto& e : shell.recorded().events_named("folder-stats-updated"))
        counted.push_back(e.payload);
    std::sort(counted.begin(), counted.end());  // the walks run side by side
    EXPECT_EQ(counted, (std::vector<json>{json(a), json(c)}));
    EXPECT_NE(record(a).locked_file_count, std::nullopt);
    EXPECT_NE(record(c).locked_total_bytes, std::nullopt);
    EXPECT_EQ(record(b).locked_file_count, std::nullopt);

    ProbingShell unlock_shell;
    commands::CommandContext unlock_ctx{m_ctx.platform, unlock_shell, &m_runtime, m_tasks};
    // The clock is read on both sides of the call, because the expiry is set somewhere in between:
    // 60 minutes is 3600 s, so it must lie between before + 3600 and after + 3600.
    const auto before = std::time(nullptr);
    auto unlocked = commands::unlock_all(unlock_ctx, 60);
    const auto after = std::time(nullptr);
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(*unlocked, nullptr);
    EXPECT_EQ(started(unlock_shell.recorded()), (std::vector<std::int64_t>{a, c}));
    // The unlock record keeps the duration as well, here 60 minutes.
    EXPECT_EQ(unlock_shell.seen(), (std::vector<std::string>{"unlock:60", "unlock:60"}));
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(snapshot(m_tmp / "home/work/alpha"), alpha);
    EXPECT_EQ(snapshot(m_tmp / "home/work/charlie"), charlie);
    for (auto id : {a, c}) {
        const auto r = record(id);
        EXPECT_EQ(r.status, "unlocked");
        EXPECT_GE(r.session_expires_at.value_or(0), before + 3600);
        EXPECT_LE(r.session_expires_at.value_or(0), after + 3600);
    }
    EXPECT_EQ(record(b).status, "recovery_required");
    EXPECT_EQ(record(d).status, "locking");
}

TEST_F(BatchCommandsTest, NothingToDoAnswersNullAndLeavesNoRecord) {
    pin();
    const auto a = add("alpha");
    // A record left over from an earlier batch; a batch that finds no work must still clear it.
    set_pending("unlock:5");
    auto unlocked = call("unlock_all", {{"durationMinutes", 15}});  // nothing is locked
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(*unlocked, nullptr);
    // Marks the folder locked without locking it, so that lock_all has nothing to do in its turn.
    set_status(a, "locked");
    auto locked = call("lock_all");  // nothing is unlocked
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, nullptr);
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(BatchCommandsTest, RefusalsLeaveAnEarlierRecordAlone) {
    // The cap comes before anything, even a manifest that cannot be opened.
    m_tmp.write_file("home/.local/share/ZUL", "not a folder");
    // Kept so that the later answers can be compared with the very error that opening the manifest
    // gives.
    auto opened = mf::open_manifest(m_ctx.platform);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_of(call("unlock_all", {{"durationMinutes", 10081}})),
              "Unlock duration exceeds 10080-minute cap");
    // 10080 minutes, 7 days, is still accepted by the cap, so this call gets as far as the
    // manifest and fails there.
    EXPECT_EQ(error_of(call("unlock_all", {{"durationMinutes", 10080}})), opened.error().to_string());
    EXPECT_EQ(error_of(call("lock_all")), opened.error().to_string());
    // With the blocking file gone the manifest opens again, and the next refusal in line can be
    // reached.
    fs::remove(m_home.data_home() / "ZUL");

    set_pending("unlock:15");
    EXPECT_EQ(error_of(call("lock_all")), "No PIN set");
    EXPECT_EQ(error_of(call("unlock_all", {{"durationMinutes", 30}})), "No PIN set");
    EXPECT_EQ(
        error_of(call("unlock_all", {{"durationMinutes", -5}})),
        "invalid args `durationMinutes` for command `unlock_all`: invalid value: integer `-5`, expected u32");
    pin();
    add("alpha");
    {
        // Holds the operation lock for this block only; with a PIN set and a folder to work on,
        // the lock is what refuses both commands.
        auto m = manifest();
        auto held = core::session::acquire_operation_lock(m, "relock_expired", std::nullopt);
        ASSERT_TRUE(held);
        for (const auto& [name, args] : {std::pair{"lock_all", json::object()},
                                         std::pair{"unlock_all", json{{"durationMinutes", 60}}}}) {
            const auto text = error_of(call(name, args));
            // rfind with position 0 tests for a prefix; the rest of the message is not compared.
            EXPECT_EQ(text.rfind("Another ZUL operation is already running. ", 0), 0u)
                << name << ": " << text;
        }
    }
    EXPECT_EQ(error_of(call("unlock_all", {{"durationMinutes", 10081}})),
              "Unlock duration exceeds 10080-minute cap");
    // Looked at after all the refusals: none of them replaced or cleared the record, and none
    // started a folder.
    EXPECT_EQ(pending(), "unlock:15");
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(record(1).status, "unlocked");
}

TEST_F(BatchCommandsTest, EveryFolderThatDidNotEndCleanlyIsOneItemInListOrder) {
    pin();
    const fs::path usb = m_tmp.make_dir("usb1");
    const auto a = add("alpha");
    const auto b = add("bravo", usb);
    const auto c = add("charlie");
    OfflineVolumePlatform fault(usb);
    // Aimed at the file that add() named after its folder, so only charlie meets the failing
    // rename and ends partly locked.
    fault.fail(platform::FsOp::Rename, 1, EACCES, 1000, "charlie-file.bin");
    commands::CommandContext ctx{fault, m_shell, &m_runtime, m_tasks};

    // Must exist before the command runs, or the error lines would not be caught.
    log::Capture capture;
    auto answer = commands::lock_all(ctx);
    ASSERT_FALSE(answer);
    // Read back from the manifest instead of written as a number, so the expected text follows
    // what the run recorded.
    const auto c_failures = record(c).failure_count;
    EXPECT_GT(c_failures, 0);
    // Items read "name: reason", are joined by "; " and follow list order. Alpha succeeded and is
    // not mentioned, and bravo's failure did not keep charlie from being tried.
    EXPECT_EQ(answer.error(), "Some folders could not be locked: bravo: volume offline: " + usb.string() +
                                  "; charlie: " + std::to_string(c_failures) +
                                  " file(s) failed; folder is partial_failure");
    // The log line names the full path, where the answer gives only the folder's name.
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to lock " + (usb / "bravo").string() +
                                                        ": volume offline: " + usb.string()));
    EXPECT_EQ(record(a).status, "locked");
    EXPECT_EQ(record(b).status, "unlocked");
    EXPECT_EQ(record(c).status, "partial_failure");
    // A batch that went through its list clears its record even when some folders failed.
    EXPECT_EQ(pending(), std::nullopt);
    // The locked and the partly locked folder are counted; the one that stayed unlocked is not.
    m_tasks.wait_idle();
    EXPECT_NE(record(a).locked_file_count, std::nullopt);
    EXPECT_NE(record(c).locked_file_count, std::nullopt);
    EXPECT_EQ(record(b).locked_file_count, std::nullopt);
}

TEST_F(BatchCommandsTest, UnlockAllListsAFolderWhoseVolumeWentAway) {
    pin();
    const fs::path usb = m_tmp.make_dir("usb2");
    const auto a = add("alpha");
    const auto b = add("bravo", usb);
    OfflineVolumePlatform fault(usb);
    // The volume answers during the lock, so both folders really are locked before it goes away.
    fault.offline = false;
    commands::CommandContext ctx{fault, m_shell, &m_runtime, m_tasks};
    ASSERT_EQ(commands::lock_all(ctx), commands::CommandResult(commands::Answer(nullptr)));
    fault.offline = true;
    // Drops what is remembered about the volume, so the unlock has to ask the platform again and
    // finds it offline.
    core::volume::clear_volume_cache();

    log::Capture capture;
    auto answer = commands::unlock_all(ctx, 15);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Some folders could not be unlocked: bravo: volume offline: " + usb.string());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to unlock " + (usb / "bravo").string() +
                                                        ": volume offline: " + usb.string()));
    EXPECT_EQ(record(a).status, "unlocked");
    // The folder on the missing volume keeps its state and can be unlocked later.
    EXPECT_EQ(record(b).status, "locked");
    EXPECT_EQ(pending(), std::nullopt);
    // The lock's counting runs in the background on `fault`, which ends with this test.
    m_tasks.wait_idle();
}

// Runs lock all in a fresh process whose platform ends it at the first rename inside one folder; the
// parent then looks at what the interrupted batch left behind.
TEST_F(BatchCommandsTest, AnInterruptedLockAllLeavesItsRecord) {
    pin();
    const auto a = add("alpha");
    const auto b = add("bravo");
    const auto c = add("charlie");
    const Snapshot charlie = snapshot(m_tmp / "home/work/charlie");
    // The crashed lock has to overwrite this older record, which is how the check for "lock" below
    // proves that the child wrote it.
    set_pending("unlock:15");  // the latest batch wins

    // The link leads to this test program itself. run_program passes exactly the environment
    // given, so the home and data folders are repeated here to make the child open the same
    // manifest.
    auto run = run_program(fs::read_symlink("/proc/self/exe"),
                           {"--gtest_filter=BatchCrashChild.DISABLED_LockAllEndsInsideAFolder",
                            "--gtest_also_run_disabled_tests"},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", m_home.home().string()},
                            {"XDG_DATA_HOME", m_home.data_home().string()},
                            {"XDG_CONFIG_HOME", m_home.config_home().string()},
                            {CRASH_ENV, (m_tmp / "home/work/bravo").string()}});
    // Any other code means the crash point was not reached, for instance because the filter no
    // longer matches the child's name; the child's output is then printed.
    ASSERT_EQ(run.exit_code, CRASH_EXIT_CODE) << run.out << run.err;

    EXPECT_EQ(pending(), "lock");
    // One folder in each stage: alpha finished, bravo caught in the middle, charlie not begun.
    // This relies on the batch following the order of adding.
    EXPECT_EQ(record(a).status, "locked");
    EXPECT_EQ(record(b).status, "locking");
    EXPECT_EQ(record(c).status, "unlocked");
    EXPECT_EQ(snapshot(m_tmp / "home/work/charlie"), charlie);
    // The system let go of the dead process's lock.
    auto m = manifest();
    EXPECT_TRUE(core::session::acquire_operation_lock(m, "resume_lock_all", std::nullopt));
}

// The child of AnInterruptedLockAllLeavesItsRecord; does nothing unless started by it.
class CrashInFolderPlatform final : public FaultPlatform {
  public:
    explicit CrashInFolderPlatform(fs::path folder)
        : FaultPlatform(platform::linux_platform()), m_folder(folder) {}
    IoStatus rename_noreplace(const Path& from, const Path& to) override {
        // The added slash keeps a sibling such as "bravo2" from matching. _exit runs no
        // destructors or exit handlers, so the record and the folder's state stay as they are, as
        // after a real crash.
        if (from.native().starts_with(m_folder.native() + "/"))
            ::_exit(CRASH_EXIT_CODE);
        // Renames elsewhere go through, which lets alpha be locked completely first.
        return FaultPlatform::rename_noreplace(from, to);
    }

  private:
    fs::path m_folder;
};

// The DISABLED_ prefix keeps this out of normal runs; the parent asks for it by full name, so
// renaming it means changing the filter there as well.
TEST(BatchCrashChild, DISABLED_LockAllEndsInsideAFolder) {
    const char* folder = std::getenv(CRASH_ENV);
    if (folder == nullptr)
        GTEST_SKIP() << "run only as the child of AnInterruptedLockAllLeavesItsRecord";
    // The folder path arrives through the environment and must have the same spelling the manifest
    // holds, since the match is on text.
    CrashInFolderPlatform crashing{fs::path(folder)};
    RecordingShell shell;
    commands::AppRuntime runtime;
    commands::TaskRuntime tasks{1, 1};
    commands::CommandContext ctx{crashing, shell, &runtime, tasks};
    (void)commands::lock_all(ctx);
    ::_exit(0);  // the crash point was never reached
}

}  // namespace
}  // namespace zul::testing
