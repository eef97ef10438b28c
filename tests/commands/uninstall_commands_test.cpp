#include "commands/uninstall_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "app/run_program.hpp"
#include "command_fixture.hpp"
#include "core/codec/name_codec.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/tree_files.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
namespace encode = core::encode;
using commands::CommandContext;
using commands::CommandResult;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view PIN = "2468";
constexpr const char* NO_ENTRIES =
    R"({"failed_folders":[],"app_removal_scheduled":false,"app_removal_path":null,"relocking_folders":[],)"
    R"("relock_minutes":0})";

// A share that does not answer, and a look at the operation lock at the moment the data folder is removed.
class UninstallPlatform : public FaultPlatform {
  public:
    UninstallPlatform() : FaultPlatform(platform::linux_platform()) {}
    std::optional<fs::path> dead_share;
    std::optional<std::string> lock_seen_at_removal;  // "held" or "free"

    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return platform::MountInfo{*dead_share, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const Path& path) override {
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return false;
        return FaultPlatform::probe_path(path);
    }
    IoStatus remove_all(const Path& path) override {
        {
            auto probe = core::session::acquire_operation_lock_at(
                platform::linux_platform(), path / "manifest.db", "relock_expired", std::nullopt);
            lock_seen_at_removal = probe ? "free" : "held";
        }
        return FaultPlatform::remove_all(path);
    }
};

class UninstallTest : public CommandFixture {
  protected:
    UninstallPlatform m_fault;
    CommandContext m_fault_ctx{m_fault, m_shell, &m_runtime, m_tasks};

    // Background work runs on `m_fault`, which goes before the base fixture waits for it.
    ~UninstallTest() override {
        m_tasks.wait_idle();
        core::volume::clear_volume_cache();
    }

    CommandResult uninstall() {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        commands::Reply reply([promise](const commands::Answer& v) { promise->set_value(v); },
                              [promise](const commands::Answer& v) {
                                  promise->set_value(std::unexpected(v.get<std::string>()));
                              });
        EXPECT_TRUE(commands::dispatch_command(m_fault_ctx, "uninstall_zul", json::object(), reply));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::unexpected(std::string("<no reply>"));
        return future.get();
    }

    void store_pin() {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }

    // A real folder at `rel` (absolute paths kept) with `files` small files named f<i>.txt, managed.
    std::int64_t add_folder(const fs::path& rel, int files, std::string_view prefix = "f") {
        const fs::path root = rel.is_absolute() ? rel : m_tmp / rel;
        for (int i = 1; i <= files; ++i)
            m_tmp.write_file(root / fmt::format("{}{}.txt", prefix, i), fmt::format("content {}", i));
        fs::create_directories(root);
        auto m = manifest();
        auto id = mf::insert_folder(m, root.string());
        if (!id)
            throw std::runtime_error(id.error().to_string());
        return *id;
    }

    std::int64_t add_locked_folder(const fs::path& rel, int files, std::string_view prefix = "f") {
        const auto id = add_folder(rel, files, prefix);
        auto m = manifest();
        auto locked = core::encode::lock_tree(m, platform::linux_platform(), id, PIN);
        if (!locked || to_text(locked->status) != "locked")
            throw std::runtime_error("lock failed");
        return id;
    }

    void set_status(std::int64_t id, std::string_view status) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, status));
    }

    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : m_shell.events_named("uninstall-progress")) {
            const auto stage = e.payload["stage"].get<std::string>();
            if (out.empty() || out.back() != stage)
                out.push_back(stage);
        }
        return out;
    }

    // The report of a stop before the wipe: its failed folders, then the folders it unlocked, which lock
    // again after the default session of `minutes`.
    std::string entries_dump(std::initializer_list<std::pair<fs::path, std::string>> entries,
                             std::initializer_list<fs::path> relocking = {}, int minutes = 0) {
        commands::Answer list = commands::Answer::array();
        for (const auto& [path, reason] : entries) {
            commands::Answer item = commands::Answer::object();
            item["original_path"] = path.string();
            item["reason"] = reason;
            list.push_back(item);
        }
        commands::Answer again = commands::Answer::array();
        for (const auto& path : relocking)
            again.push_back(path.string());
        return fmt::format(R"({{"failed_folders":{},"app_removal_scheduled":false,"app_removal_path":null,)"
                           R"("relocking_folders":{},"relock_minutes":{}}})",
                           list.dump(), again.dump(), minutes);
    }
};

TEST_F(UninstallTest, WithNothingLockedTheDataFolderIsWiped) {
    // Without a PIN nothing could be unlocked, but nothing needs to be either.
    add_folder("Plain", 2);
    log::Capture capture;
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), NO_ENTRIES);
    EXPECT_EQ(stages(), (std::vector<std::string>{"removing-watchdog", "wiping-data"}));
    EXPECT_EQ(m_shell.events_named("uninstall-progress").front().payload.dump(),
              R"({"stage":"removing-watchdog"})");
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::exists(m_tmp / "Plain" / "f1.txt"));
    EXPECT_EQ(m_fault.lock_seen_at_removal, "held");
    for (const char* line :
         {"Uninstall: beginning teardown",
          "No legacy scheduled task to remove: this system has no task scheduler of that kind (ok)",
          "Uninstall: data removed; app removal left to the user"}) {
        EXPECT_TRUE(capture.contains(log::Level::Info, line)) << line;
    }
}

TEST_F(UninstallTest, EveryLockedFolderIsRestoredBeforeTheWipe) {
    store_pin();
    add_locked_folder("First", 15);
    add_locked_folder("Second", 5);
    add_folder("Open", 1);
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), NO_ENTRIES);
    for (int i = 1; i <= 15; ++i)
        EXPECT_EQ(m_tmp.read_file(fmt::format("First/f{}.txt", i)), fmt::format("content {}", i));
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(m_tmp.read_file(fmt::format("Second/f{}.txt", i)), fmt::format("content {}", i));
    EXPECT_FALSE(fs::exists(data_dir()));
    // The PIN key, kept outside the data directory, goes with the rest of the program's data.
    const auto key_dir = platform::linux_platform().protection_key_dir();
    ASSERT_TRUE(key_dir);
    EXPECT_FALSE(fs::exists(*key_dir / "pin.key"));
    EXPECT_FALSE(fs::exists(*key_dir));
    EXPECT_EQ(stages().front(), "removing-watchdog");
    EXPECT_EQ(stages().back(), "wiping-data");
    // Both folders' files are counted before the first one starts: the total stays 20 from the first
    // event on and the index runs on across folders, so the bar never goes back between them.
    const auto events = m_shell.events_named("uninstall-progress");
    std::vector<std::string> restoring;
    std::uint64_t last = 0;
    for (const auto& e : events) {
        if (e.payload["stage"] != "restoring-files")
            continue;
        const auto index = e.payload["index"].get<std::uint64_t>();
        EXPECT_EQ(e.payload["total"].get<std::uint64_t>(), 20u) << e.payload.dump();
        EXPECT_GE(index, last) << e.payload.dump();
        last = index;
        restoring.push_back(e.payload.dump());
    }
    ASSERT_FALSE(restoring.empty());
    EXPECT_EQ(restoring.front(), R"({"index":0,"stage":"restoring-files","total":20})");
    EXPECT_EQ(restoring.back(), R"({"index":20,"stage":"restoring-files","total":20})");
}

// The desktop program's log folder: it names the user's folders, so it goes once they are all unlocked,
// and stays with the rest of the data while any is not.
TEST_F(UninstallTest, TheLogFolderGoesWithTheDataOnlyOnceEveryFolderIsUnlocked) {
    const auto local = platform::linux_platform().local_app_data_dir();
    ASSERT_TRUE(local);
    const auto app_dir = *local / "com.zul.app";
    const auto logs = *platform::linux_platform().user_state_dir() / "com.zul.app";
    m_tmp.write_file(logs / "Zulvane.log", "[LOCK] rename_dir: /home/someone/Project\n");
    m_tmp.write_file(app_dir / "instance.lock", "");
    store_pin();
    add_locked_folder("Kept", 2);
    m_fault.fail(platform::FsOp::Rename, 1, EACCES, 1000, "f1.txt");
    auto stopped = uninstall();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_NE(stopped->dump(), NO_ENTRIES);
    EXPECT_TRUE(fs::exists(logs / "Zulvane.log"));

    m_fault.reset();
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), NO_ENTRIES);
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_FALSE(fs::exists(data_dir()));
    // The program's other files there are not logs: the running instance still holds them.
    EXPECT_TRUE(fs::exists(app_dir / "instance.lock"));
}

// A log folder that cannot be removed is said, after the data is gone.
TEST_F(UninstallTest, ALogFolderThatCannotBeRemovedIsAnError) {
    const auto logs = *platform::linux_platform().user_state_dir() / "com.zul.app";
    m_tmp.write_file(logs / "Zulvane.log", "a line\n");
    m_fault.fail(platform::FsOp::RemoveDir, 1, EACCES, 1000, "com.zul.app");
    auto answer = uninstall();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Could not remove the log folder " + logs.string() + ": Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(UninstallTest, WithoutAPinEveryFolderNotUnlockedIsReported) {
    const auto locked = add_folder("Locked", 1);
    set_status(locked, "locked");
    add_folder("Open", 1);
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), entries_dump({{m_tmp / "Locked", "folder is still locked"}}));
    EXPECT_TRUE(fs::exists(data_dir() / "manifest.db"));
    EXPECT_EQ(stages(), (std::vector<std::string>{"removing-watchdog"}));
}

TEST_F(UninstallTest, FoldersThatDoNotEndUnlockedStopTheWipe) {
    store_pin();
    const auto key_file = *platform::linux_platform().protection_key_dir() / "pin.key";
    ASSERT_TRUE(fs::exists(key_file));
    const auto stuck = add_folder("Stuck", 1);
    set_status(stuck, "recovery_required");
    const auto partial = add_locked_folder("Partial", 5, "bad-");
    const auto offline = add_locked_folder("share/Team", 2);
    const auto fine = add_locked_folder("Fine", 2);
    m_fault.dead_share = m_tmp / "share";
    // Three files of Partial cannot get their names back.
    m_fault.fail(FsOp::Rename, 1, EIO, 1000, "/bad-1.txt");
    m_fault.fail(FsOp::Rename, 1, EIO, 1000, "/bad-2.txt");
    m_fault.fail(FsOp::Rename, 1, EIO, 1000, "/bad-3.txt");
    log::Capture capture;
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(record(partial).status, "partial_failure");
    const auto failed = record(partial).failure_count;
    EXPECT_GE(failed, 3);
    // Engine results first, in folder order, then what the second listing found; nobody twice.
    EXPECT_EQ(
        answer->dump(),
        entries_dump({{m_tmp / "Partial", fmt::format("{} file(s) failed to restore", failed)},
                      {m_tmp / "share/Team", fmt::format("volume offline: {}", (m_tmp / "share").string())},
                      {m_tmp / "Stuck", "folder is still recovery_required"}},
                     {m_tmp / "Partial", m_tmp / "Fine"}, 120));
    EXPECT_EQ(record(fine).status, "unlocked");
    // What the stopped run unlocked is not left open for good: it locks again after the default session.
    for (const auto id : {partial, fine})
        EXPECT_TRUE(record(id).session_expires_at.has_value()) << id;
    EXPECT_FALSE(record(offline).session_expires_at.has_value());
    EXPECT_EQ(record(offline).status, "locked");
    EXPECT_TRUE(fs::exists(data_dir() / "manifest.db"));
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_TRUE(capture.contains(log::Level::Warn,
                                 "Uninstall: stopping before data wipe; 3 folder(s) still need attention"));
    EXPECT_TRUE(capture.contains(
        log::Level::Error,
        fmt::format("Uninstall: unlock failed for {}: volume offline: ", (m_tmp / "share/Team").string())));
    EXPECT_EQ(stages().back(), "restoring-files");
}

// A locked folder that is not where it was may have been moved, still hidden, where no scan looks: the
// PIN that can bring it back is never wiped while it is missing.  Removed from ZUL (it was deleted), it no
// longer stops the wipe.
TEST_F(UninstallTest, ALockedFolderThatIsNotFoundStopsTheWipe) {
    store_pin();
    const auto key_file = *platform::linux_platform().protection_key_dir() / "pin.key";
    const auto secret = add_locked_folder("Work/Secret", 2);
    const auto hidden = m_tmp / "Work" / ("." + core::codec::encode_name("Secret", PIN) + ".noindex");
    ASSERT_TRUE(fs::is_directory(hidden));
    fs::rename(m_tmp / "Work", m_tmp / "Work2");
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(
        answer->dump(),
        entries_dump({{m_tmp / "Work/Secret",
                       fmt::format("locked folder not found: it was at {} (hidden as {}). If you moved it, "
                                   "put it back and run the uninstall again, or adopt it from its new "
                                   "place with \"Scan for orphaned folders\"; if it was deleted, remove "
                                   "it from ZUL",
                                   (m_tmp / "Work/Secret").string(), hidden.string())}}));
    EXPECT_TRUE(fs::exists(data_dir() / "manifest.db"));
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_EQ(record(secret).status, "locked");

    // Put back, it is unlocked and the wipe goes on.
    fs::rename(m_tmp / "Work2", m_tmp / "Work");
    answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), NO_ENTRIES);
    EXPECT_EQ(zul::testing::read_all(m_tmp / "Work/Secret/f1.txt"), "content 1");
    EXPECT_FALSE(fs::exists(data_dir()));
}

// A locked folder whose record is gone can only be found again with this manifest's PIN; wiping it would
// strand the folder for good.
TEST_F(UninstallTest, LockedFoldersMissingFromTheListStopTheWipe) {
    store_pin();
    add_folder("Open", 1);
    const auto beside = add_locked_folder("Beside", 2);
    const auto in_home = add_locked_folder(m_home.home() / "Secret", 2);
    {
        auto m = manifest();
        ASSERT_TRUE(mf::delete_folder(m, beside));
        ASSERT_TRUE(mf::delete_folder(m, in_home));
    }
    auto answer = uninstall();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ((*answer)["failed_folders"].size(), 2u) << answer->dump();
    std::set<std::string> paths;
    for (const auto& e : (*answer)["failed_folders"]) {
        EXPECT_EQ(e["reason"], commands::ORPHANED_FOLDER_REASON);
        paths.insert(e["original_path"].get<std::string>());
    }
    EXPECT_EQ(paths,
              (std::set<std::string>{(m_tmp / "Beside").string(), (m_home.home() / "Secret").string()}));
    EXPECT_TRUE(fs::exists(data_dir() / "manifest.db"));
    EXPECT_FALSE(fs::exists(m_tmp / "Beside"));  // still locked, untouched
}

TEST_F(UninstallTest, RefusalsAnswerTheirText) {
    store_pin();
    const auto id = add_locked_folder("Docs", 1);
    {
        auto held = core::session::acquire_operation_lock_at(platform::linux_platform(),
                                                             data_dir() / "manifest.db", "unlock", id);
        ASSERT_TRUE(held);
        auto probe = core::session::acquire_operation_lock_at(platform::linux_platform(),
                                                              data_dir() / "manifest.db", "x", std::nullopt);
        ASSERT_FALSE(probe);
        log::Capture capture;
        EXPECT_EQ(error_of(uninstall()), probe.error().to_string());
        // The legacy task is removed before the lock is asked for.
        EXPECT_TRUE(capture.contains(
            "No legacy scheduled task to remove: this system has no task scheduler of that kind (ok)"));
        EXPECT_EQ(record(id).status, "locked");
    }
    // The data folder that cannot be removed keeps what the removal did not get to.
    m_fault.fail(FsOp::RemoveDir, 1, EBUSY, 1, data_dir().string());
    EXPECT_EQ(error_of(uninstall()),
              fmt::format("Could not remove data dir {}: Device or resource busy (os error 16)",
                          data_dir().string()));
    EXPECT_TRUE(fs::exists(m_tmp / "Docs" / "f1.txt"));
    EXPECT_TRUE(fs::exists(data_dir()));
}

TEST_F(UninstallTest, AMissingDataFolderAtTheWipeIsNoError) {
    // Someone else removes the data folder between the last check and the wipe.
    struct RemovingShell : commands::ShellHost {
        fs::path dir;
        void emit(std::string_view, const nlohmann::json& payload) override {
            if (payload.value("stage", "") == "wiping-data")
                fs::remove_all(dir);
        }
        void hide_main_window() override {}
        void request_exit(int) override {}
        bool recent_user_verification() override { return false; }
    } shell;
    shell.dir = data_dir();
    (void)manifest();
    CommandContext ctx{m_fault, shell, &m_runtime, m_tasks};
    std::promise<CommandResult> promise;
    auto future = promise.get_future();
    commands::dispatch_command(ctx, "uninstall_zul", json::object(),
                               commands::Reply([&](const commands::Answer& v) { promise.set_value(v); },
                                               [&](const commands::Answer& v) {
                                                   promise.set_value(std::unexpected(v.get<std::string>()));
                                               }));
    auto answer = future.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), NO_ENTRIES);
    EXPECT_EQ(m_fault.call_count(FsOp::RemoveDir), 0);
    EXPECT_FALSE(fs::exists(data_dir()));
}

// The scripted front-end tests run one process per call; the wipe must also survive the quit that follows.
TEST(UninstallBridge, WipeThenQuitLeavesNoDataFolder) {
    TempDir tmp;
    auto bridge = [&](const std::string& command, const std::string& args = "{}") {
        return run_bridge(tmp.path(), command, args);
    };
    ASSERT_EQ(bridge("setup_pin", R"({"pin":"2468"})").exit_code, 0);
    ASSERT_TRUE(tmp.exists("data/ZUL/manifest.db"));
    auto run = bridge("uninstall_zul");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::string(NO_ENTRIES) + "\n");
    EXPECT_EQ(run.err,
              "{\"event\":\"uninstall-progress\",\"payload\":{\"stage\":\"removing-watchdog\"}}\n"
              "{\"event\":\"uninstall-progress\",\"payload\":{\"stage\":\"wiping-data\"}}\n");
    EXPECT_FALSE(tmp.exists("data/ZUL"));
    auto quit = bridge("proceed_exit", R"({"lockBeforeExit":true})");
    EXPECT_EQ(quit.out, "null\n");
    EXPECT_EQ(quit.err, "{\"code\":0,\"shell\":\"request_exit\"}\n");
    EXPECT_FALSE(tmp.exists("data/ZUL"));
}

// ---- the progress arithmetic, on a clock of the test's own
// -------------------------------------------------

class UninstallProgressTest : public ::testing::Test {
  protected:
    RecordingShell m_shell;
    std::chrono::steady_clock::time_point m_now{};
    commands::UninstallProgressEmitter m_emitter{m_shell, [this] { return m_now; }};

    void started(std::uint64_t files) {
        m_emitter(encode::OperationProgress{encode::OperationProgress::Started{1, files}});
    }
    void processing(std::uint64_t index, std::uint64_t total) {
        m_emitter(encode::OperationProgress{encode::OperationProgress::Processing{1, index, total}});
    }
    void finished() { m_emitter(encode::OperationProgress{encode::OperationProgress::Finished{1, {}}}); }
    void advance(int ms) { m_now += milliseconds(ms); }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& e : m_shell.events_named("uninstall-progress"))
            out.emplace_back(e.payload["index"].get<std::uint64_t>(),
                             e.payload["total"].get<std::uint64_t>());
        return out;
    }
};

TEST_F(UninstallProgressTest, ThrottleSpansTheCallAndTheRunningTotalAlwaysGoesOut) {
    m_emitter.begin_folder();
    started(3);
    processing(1, 3);
    advance(30);
    processing(2, 3);  // 30 ms after the last event: dropped
    advance(1);
    processing(3, 3);  // reaches the total: sent all the same
    finished();
    m_emitter.begin_folder();
    started(2);
    advance(1);
    processing(1, 2);  // a new folder does not restart the timer
    advance(100);
    processing(2, 2);
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {3, 3}, {5, 5}}));
    EXPECT_EQ(m_shell.events().front().payload.dump(), R"({"index":1,"stage":"restoring-files","total":3})");
}

TEST_F(UninstallProgressTest, TwoFoldersOf150And50FilesCountOverBoth) {
    m_emitter.plan(200);
    for (std::uint64_t files : {150u, 50u}) {
        m_emitter.begin_folder(files);
        started(files);
        m_emitter(encode::OperationProgress{encode::OperationProgress::Stage{1, "renaming_folders"}});
        for (std::uint64_t i = 1; i <= files; ++i) {
            advance(7);
            processing(i, files);
        }
        finished();
        m_emitter.end_folder();
    }
    // One file per 7 ms: an event every 15 files (105 ms), and the one that reaches the total; the first
    // folder's end is no end of the whole, so its last file waits for the throttle like any other.
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 200},
                                                                            {1, 200},
                                                                            {16, 200},
                                                                            {31, 200},
                                                                            {46, 200},
                                                                            {61, 200},
                                                                            {76, 200},
                                                                            {91, 200},
                                                                            {106, 200},
                                                                            {121, 200},
                                                                            {136, 200},
                                                                            {151, 200},
                                                                            {166, 200},
                                                                            {181, 200},
                                                                            {196, 200},
                                                                            {200, 200}}));
}

// The count before the run and the engine's can differ (a folder refused before it starts, one that stops
// part-way, files added in between): the total follows the engine, and the share of the folder is cut
// to what it finished, so the bar reaches its end instead of stopping short.
TEST_F(UninstallProgressTest, TheTotalFollowsWhatTheFoldersReallyRestore) {
    m_emitter.plan(10 + 20 + 30 + 40);
    m_emitter.begin_folder(10);  // refused before it starts (an offline volume)
    m_emitter.end_folder();
    m_emitter.begin_folder(20);
    started(20);
    processing(5, 20);  // then the engine fails: 15 files are never restored
    m_emitter.end_folder();
    m_emitter.begin_folder(30);
    started(31);  // a file came in since the count
    advance(200);
    processing(1, 31);
    finished();
    m_emitter.end_folder();
    m_emitter.begin_folder(40);
    started(40);
    advance(200);
    processing(40, 40);
    EXPECT_EQ(sent(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 100}, {5, 90}, {6, 76}, {76, 76}}));
}

TEST_F(UninstallProgressTest, FinishedCountsTheWholeFolderEvenWhenFilesWereSkipped) {
    m_emitter.begin_folder();
    started(10);
    processing(4, 10);
    finished();  // six files were never reported one by one
    m_emitter.begin_folder();
    started(5);
    advance(200);
    processing(1, 5);
    EXPECT_EQ(sent().back(), (std::pair<std::uint64_t, std::uint64_t>{11, 15}));
}

TEST_F(UninstallProgressTest, APoisonedCounterIsReportedAndUsedAsItIs) {
    m_emitter.begin_folder();
    started(4);
    m_emitter.poison();
    log::Capture capture;
    processing(4, 4);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Uninstall progress mutex was poisoned; continuing"));
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}}));
}

}  // namespace
}  // namespace zul::testing
