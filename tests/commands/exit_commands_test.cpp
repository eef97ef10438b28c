#include "commands/exit_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <numeric>

#include "command_fixture.hpp"
#include "core/codec/name_codec.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using commands::CommandContext;
using commands::CommandResult;
using nlohmann::json;
using platform::FsOp;
using std::chrono::milliseconds;

constexpr std::string_view PIN = "2468";

// The fault platform with a hook run after every (recorded, never slept) pause, and optionally a share
// under which every path lies on a network volume that does not answer.
class ExitPlatform : public FaultPlatform {
  public:
    ExitPlatform() : FaultPlatform(platform::linux_platform()) {}
    std::function<void(int)> on_sleep;
    std::optional<fs::path> dead_share;
    bool no_data_dir = false;

    void sleep_for(milliseconds d) override {
        FaultPlatform::sleep_for(d);
        if (on_sleep)
            on_sleep(static_cast<int>(sleeps().size()));
    }
    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        if (under_share(path))
            return platform::MountInfo{*dead_share, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const Path& path) override {
        return under_share(path) ? false : FaultPlatform::probe_path(path);
    }
    std::optional<Path> local_app_data_dir() override {
        return no_data_dir ? std::nullopt : FaultPlatform::local_app_data_dir();
    }

  private:
    bool under_share(const Path& path) const {
        return dead_share && path.native().rfind(dead_share->native(), 0) == 0;
    }
};

class ExitCommandsTest : public CommandFixture {
  protected:
    ExitPlatform m_fault;
    CommandContext m_fault_ctx{m_fault, m_shell, &m_runtime, m_tasks};

    ~ExitCommandsTest() override {
        commands::set_exit_lock_wait(commands::EXIT_LOCK_WAIT);
        core::volume::clear_volume_cache();
    }

    // Runs a synchronous command on the fault platform.
    // proceed_exit and relock_all_for_close answer from a task: waits (at most 60 s) for the answer.
    CommandResult call_fault(std::string_view name, const json& args = json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        commands::Reply reply([promise](const commands::Answer& v) { promise->set_value(v); },
                              [promise](const commands::Answer& v) {
                                  promise->set_value(std::unexpected(v.get<std::string>()));
                              });
        EXPECT_TRUE(commands::dispatch_command(m_fault_ctx, name, args, reply));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << ": no reply";
            return std::unexpected(std::string("<no reply>"));
        }
        return future.get();
    }

    void store_pin() {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }

    // A real folder with two files, managed and "unlocked".
    std::int64_t add_folder(const fs::path& rel) {
        m_tmp.write_file(rel / "a.txt", "first file");
        m_tmp.write_file(rel / "b.txt", "second file");
        auto m = manifest();
        auto id = mf::insert_folder(m, (m_tmp / rel).string());
        if (!id)
            throw std::runtime_error(id.error().to_string());
        return *id;
    }

    std::string status_of(std::int64_t id) {
        auto m = manifest();
        const auto folders = mf::list_folders(m).value();
        const auto* f = mf::find_folder(folders, id);
        return f ? std::string(f->status.text()) : "<gone>";
    }

    std::size_t failure_count(std::int64_t id) {
        auto m = manifest();
        const auto folders = mf::list_folders(m).value();
        for (const auto& f : folders)
            if (f.id == id)
                return static_cast<std::size_t>(f.failure_count);
        return 0;
    }

    core::session::OperationLock hold_operation_lock() {
        auto lock = core::session::acquire_operation_lock_at(
            platform::linux_platform(), data_dir() / "manifest.db", "lock_all", std::nullopt);
        if (!lock)
            throw std::runtime_error(lock.error().to_string());
        return std::move(*lock);
    }

    // The refusal another operation meets while `hold_operation_lock` holds the lock.
    std::string busy_text() {
        auto again = core::session::acquire_operation_lock_at(
            platform::linux_platform(), data_dir() / "manifest.db", "probe", std::nullopt);
        EXPECT_FALSE(again);
        return again ? std::string() : again.error().to_string();
    }

    milliseconds total_slept() const {
        auto s = m_fault.sleeps();
        return std::accumulate(s.begin(), s.end(), milliseconds{0});
    }
};

TEST_F(ExitCommandsTest, QuitPathsSetTheirFlagsAndNeverTouchTheManifest) {
    {
        log::Capture capture;
        ASSERT_EQ(call("proceed_exit", {{"lockBeforeExit", false}}), json(nullptr));
        EXPECT_TRUE(m_runtime.exit_in_progress.load());
        EXPECT_TRUE(m_runtime.quit_without_locking.load());
        EXPECT_TRUE(capture.contains(log::Level::Info,
                                     "Exit: user chose quit-without-locking; skipping exit relock"));
    }
    commands::AppRuntime fresh;
    CommandContext ctx{platform::linux_platform(), m_shell, &fresh, m_tasks};
    log::Capture capture;
    std::optional<CommandResult> got;
    commands::dispatch_command(ctx, "quit_now", json::object(),
                               commands::Reply([&](const commands::Answer& v) { got = v; },
                                               [&](const commands::Answer&) { got = std::unexpected("x"); }));
    ASSERT_EQ(got, CommandResult(json(nullptr)));
    EXPECT_TRUE(fresh.exit_in_progress.load());
    EXPECT_FALSE(fresh.quit_without_locking.load());
    EXPECT_FALSE(fresh.startup_recovery_done.load());
    EXPECT_TRUE(capture.contains(log::Level::Info, "quit_now: exiting"));

    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0, 0}));
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ExitCommandsTest, WindowAndStartupFlagCommands) {
    EXPECT_EQ(call("hide_main_window"), json(nullptr));
    EXPECT_EQ(m_shell.hide_requests(), 1);
    EXPECT_EQ(call("is_startup_recovery_done"), json(false));
    m_runtime.startup_recovery_done.store(true);
    EXPECT_EQ(call("is_startup_recovery_done"), json(true));
    EXPECT_TRUE(m_shell.exit_requests().empty());
    EXPECT_FALSE(m_runtime.exit_in_progress.load());
}

TEST_F(ExitCommandsTest, ProceedExitRelocksEveryUnlockedFolderBeforeExiting) {
    store_pin();
    const auto docs = add_folder("Docs");
    const auto photos = add_folder("Photos");
    log::Capture capture;
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_TRUE(m_runtime.exit_in_progress.load());
    EXPECT_FALSE(m_runtime.quit_without_locking.load());
    EXPECT_EQ(status_of(docs), "locked");
    EXPECT_EQ(status_of(photos), "locked");
    EXPECT_FALSE(fs::exists(m_tmp / "Docs"));
    for (auto id : {docs, photos})
        EXPECT_TRUE(capture.contains(log::Level::Info, fmt::format("Exit relock: locked folder {}", id)));
    EXPECT_FALSE(capture.contains("left unlocked"));
    EXPECT_FALSE(capture.contains("Exit relock: waiting"));  // nothing was busy, so nothing was waited for
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

// Only a folder whose root is in plain view after the relock is left unlocked: one the relock hid that
// ended "partial_failure" (a file with two names stays as it is) is not, one whose root could not be hidden
// is.
TEST_F(ExitCommandsTest, ProceedExitNamesOnlyTheFoldersLeftInPlainView) {
    store_pin();
    const auto hidden = add_folder("Linked");
    fs::create_hard_link(m_tmp / "Linked" / "a.txt", m_tmp / "Linked" / "again.txt");
    const auto visible = add_folder("Shown");
    m_fault.fail(FsOp::Rename, 1, EIO, 1, "." + core::codec::encode_name("Shown", PIN) + ".noindex");
    log::Capture capture;
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_EQ(status_of(hidden), "partial_failure");
    EXPECT_EQ(status_of(visible), "partial_failure");
    EXPECT_FALSE(fs::exists(m_tmp / "Linked"));
    ASSERT_TRUE(fs::is_directory(m_tmp / "Shown"));
    EXPECT_FALSE(capture.contains(fmt::format("Exit: folder {} is left unlocked", hidden)));
    EXPECT_TRUE(capture.contains(log::Level::Error, fmt::format("Exit: folder {} is left unlocked: {}",
                                                                visible, (m_tmp / "Shown").string())));
}

TEST_F(ExitCommandsTest, ProceedExitWithNothingUnlockedRelocksNothing) {
    store_pin();
    log::Capture capture;
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_FALSE(capture.contains("Exit relock:"));
    EXPECT_FALSE(capture.contains(log::Level::Error, ""));
    EXPECT_FALSE(capture.contains("Exit relock: waiting"));
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

// After an uninstall has wiped the data folder, neither exit path may bring it back by opening a manifest.
TEST_F(ExitCommandsTest, ExitRelockLeavesAWipedDataFolderAbsent) {
    store_pin();
    add_folder("Docs");
    fs::remove_all(data_dir());
    log::Capture capture;
    EXPECT_EQ(call("relock_all_for_close"), json(nullptr));
    ASSERT_EQ(call("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(
        capture.contains(log::Level::Info,
                         "Exit: no manifest to relock against (post-uninstall or fresh install): No such "
                         "file or directory (os error 2)"));
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

// A lock all or a repair that holds the operation lock when the user quits is waited for, then the
// folders are relocked; refusing at once would end the program with them silently unlocked.
TEST_F(ExitCommandsTest, ExitRelockWaitsForARunningOperation) {
    for (const char* command : {"proceed_exit", "relock_all_for_close"}) {
        SCOPED_TRACE(command);
        m_fault.reset();
        if (std::string_view(command) == "proceed_exit")
            store_pin();
        const auto id = add_folder(fmt::format("{}-Docs", command));
        std::optional<core::session::OperationLock> held(hold_operation_lock());
        m_fault.on_sleep = [&](int n) {
            if (n == 3)
                held.reset();  // the other operation ends while the exit waits
        };
        const json args =
            std::string_view(command) == "proceed_exit" ? json{{"lockBeforeExit", true}} : json::object();
        log::Capture capture;
        EXPECT_EQ(call_fault(command, args), json(nullptr));
        m_fault.on_sleep = nullptr;
        EXPECT_FALSE(held.has_value());
        EXPECT_EQ(status_of(id), "locked");
        EXPECT_TRUE(
            capture.contains(log::Level::Info,
                             "Exit relock: waiting up to 30 s for the running operation to finish: "
                             "Another ZUL operation is already running. Current holder: lock_all by pid"));
        ASSERT_FALSE(m_fault.sleeps().empty());
        EXPECT_EQ(m_fault.sleeps().front(), commands::EXIT_LOCK_POLL);
    }
    // Each wait told the page what it waited for, and then that it was over.
    std::vector<json> waits;
    for (const auto& e : m_shell.events()) {
        if (e.name == commands::LOCK_WAITING_EVENT)
            waits.push_back(e.payload);
    }
    ASSERT_EQ(waits.size(), 4u);
    for (std::size_t i = 0; i < waits.size(); i += 2) {
        ASSERT_TRUE(waits[i].is_string());
        EXPECT_EQ(
            waits[i].get<std::string>().rfind("Another ZUL operation is already running. Current holder: "
                                              "lock_all",
                                              0),
            0u);
        EXPECT_EQ(waits[i + 1], json(nullptr));
    }
}

TEST_F(ExitCommandsTest, ExitRelockWaitIsBoundedAndNamesWhatItLeavesUnlocked) {
    store_pin();
    const auto id = add_folder("Docs");
    auto held = hold_operation_lock();
    const std::string busy = busy_text();
    commands::set_exit_lock_wait(milliseconds{1000});

    EXPECT_EQ(error_of(call_fault("relock_all_for_close")),
              fmt::format("Could not lock every folder: folder {}: {}; Docs is still unlocked", id, busy));
    EXPECT_EQ(total_slept(), milliseconds{1000});

    m_fault.reset();
    log::Capture capture;
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_EQ(total_slept(), milliseconds{1000});
    EXPECT_TRUE(
        capture.contains(log::Level::Error, fmt::format("Exit relock: failed folder {}: {}", id, busy)));
    EXPECT_TRUE(capture.contains(log::Level::Error, fmt::format("Exit: folder {} is left unlocked: {}", id,
                                                                (m_tmp / "Docs").string())));
    EXPECT_EQ(status_of(id), "unlocked");
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

TEST_F(ExitCommandsTest, CloseRelockListsEveryFolderLeftUnlocked) {
    store_pin();
    const auto docs = add_folder("Docs");
    const auto shared = add_folder("share/Team");
    const auto clean = add_folder("Clean");
    m_fault.dead_share = m_tmp / "share";
    // One file of Docs cannot be renamed: the relock ends "partial_failure", which is still unlocked.
    m_fault.fail(FsOp::Rename, 1, EIO, 1000, (m_tmp / "Docs" / "b.txt").string());
    log::Capture capture;
    const auto answer = error_of(call_fault("relock_all_for_close"));
    ASSERT_EQ(status_of(docs), "partial_failure");
    const auto failed = failure_count(docs);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(answer, fmt::format("Could not lock every folder: folder {}: {} file(s) failed; folder is "
                                  "partial_failure; Docs is still unlocked; Team is still unlocked",
                                  docs, failed));
    EXPECT_EQ(status_of(shared), "unlocked");
    EXPECT_EQ(status_of(clean), "locked");
    EXPECT_TRUE(capture.contains(log::Level::Info, fmt::format("Close relock: locked folder {}", clean)));
    EXPECT_TRUE(capture.contains(log::Level::Error, fmt::format("Close relock: failed folder {}: ", docs)));
    // The folder on the dead share had no relock outcome, so it is neither logged nor given a relock item.
    EXPECT_FALSE(capture.contains(fmt::format("Close relock: failed folder {}", shared)));
    EXPECT_FALSE(capture.contains(fmt::format("Close relock: locked folder {}", shared)));
    EXPECT_EQ(m_shell.hide_requests(), 0);
}

TEST_F(ExitCommandsTest, CloseRelockAnswersTheManifestError) {
    m_fault.no_data_dir = true;
    EXPECT_EQ(error_of(call_fault("relock_all_for_close")),
              "IO error: Could not determine local app data directory");
    log::Capture capture;
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_TRUE(
        capture.contains(log::Level::Info,
                         "Exit: no manifest to relock against (post-uninstall or fresh install): IO error: "
                         "Could not determine local app data directory"));
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

// Quitting without locking ends at once: it opens no manifest and waits for nothing, even while another
// operation holds the lock with a folder "locking" (cut short, it is repaired at the next start).
TEST_F(ExitCommandsTest, QuitWithoutLockingEndsAtOnceEvenWithAFolderInProgress) {
    const auto id = add_folder("Docs");
    {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, "locking"));
    }
    auto held = hold_operation_lock();
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", false}}), json(nullptr));
    EXPECT_TRUE(m_fault.sleeps().empty());
    EXPECT_TRUE(m_runtime.quit_without_locking.load());
    EXPECT_EQ(status_of(id), "locking");  // nothing was relocked or changed
    EXPECT_EQ(m_shell.exit_requests(), (std::vector<int>{0}));
}

// Every exit path draws on one wait: once proceed_exit has waited the whole time, a later exit wait gives
// up at once instead of adding another full wait.
TEST_F(ExitCommandsTest, ExitWaitsShareOneBoundedBudget) {
    store_pin();
    const auto id = add_folder("Docs");
    auto held = hold_operation_lock();
    commands::set_exit_lock_wait(milliseconds{1000});
    ASSERT_EQ(call_fault("proceed_exit", {{"lockBeforeExit", true}}), json(nullptr));
    EXPECT_EQ(total_slept(), milliseconds{1000});

    m_fault.reset();
    auto m = core::manifest::open_manifest(m_fault).value();
    EXPECT_FALSE(commands::wait_for_exit_operation_lock(m, m_fault, true));
    EXPECT_TRUE(m_fault.sleeps().empty());
    EXPECT_EQ(status_of(id), "unlocked");

    // Nothing to wait for: neither a folder in progress nor, without relocking, an unlocked one.
    EXPECT_TRUE(commands::wait_for_exit_operation_lock(m, m_fault, false));
}

}  // namespace
}  // namespace zul::testing
