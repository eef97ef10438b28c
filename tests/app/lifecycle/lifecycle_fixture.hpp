#pragma once
// A private home with a real manifest and real folders, a recording shell, a clock that only advances when
// slept on, a stand-in window and a platform that records its pauses, for the background work and the
// handlers of the desktop program.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle/context.hpp"
#include "app/lifecycle/handlers.hpp"
#include "commands/exit_commands.hpp"
#include "core/config/data_dir.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/volume.hpp"
#include "platform/platform.hpp"
#include "tools/fault_platform.hpp"
#include "tools/recording_shell.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {

namespace fs = std::filesystem;
namespace mf = core::manifest;
namespace lc = app::lifecycle;
using std::chrono::milliseconds;

inline constexpr std::string_view TEST_PIN = "2468";

// Time stands still until someone sleeps; every sleep is recorded and may run a hook.
class ManualClock final : public lc::Clock {
  public:
    std::function<void(int sleeps_so_far)> on_sleep;

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(milliseconds d) override {
        int n = 0;
        {
            std::lock_guard lock(m_mutex);
            m_now += d;
            m_sleeps.push_back(d);
            n = static_cast<int>(m_sleeps.size());
        }
        if (on_sleep)
            on_sleep(n);
    }
    std::vector<milliseconds> sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

  private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now{};
    std::vector<milliseconds> m_sleeps;
};

// Records what the handlers do to the window, in order.
class FakeWindow final : public lc::MainWindow {
  public:
    bool present = true;
    std::vector<std::string> calls;

    bool exists() override { return present; }
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void unminimize() override { record("unminimize"); }
    void focus() override { record("focus"); }

  private:
    void record(const char* what) {
        if (present)
            calls.emplace_back(what);
    }
};

// The fault platform with a hook after every recorded (never slept) pause and a switch that makes the
// local application-data folder unknown.
class LifecyclePlatform : public FaultPlatform {
  public:
    LifecyclePlatform() : FaultPlatform(platform::linux_platform()) {}
    std::function<void(int)> on_sleep;
    bool no_data_dir = false;

    void sleep_for(milliseconds d) override {
        FaultPlatform::sleep_for(d);
        if (on_sleep)
            on_sleep(static_cast<int>(sleeps().size()));
    }
    std::optional<Path> local_app_data_dir() override {
        return no_data_dir ? std::nullopt : FaultPlatform::local_app_data_dir();
    }
};

class LifecycleFixture : public ::testing::Test {
  protected:
    TempDir m_tmp;
    ScopedHome m_home{m_tmp.path()};
    RecordingShell m_shell;
    commands::AppRuntime m_runtime;
    ManualClock m_clock;
    LifecyclePlatform m_platform;
    FakeWindow m_window;
    lc::LifecycleContext m_ctx{m_platform, m_shell, m_runtime, m_clock, lc::Timings{}};

    ~LifecycleFixture() override {
        commands::set_exit_lock_wait(commands::EXIT_LOCK_WAIT);
        core::volume::clear_volume_cache();
    }

    // The data folder of the private home in force (a test may put another one in place).
    fs::path data_dir() const { return core::config::data_dir(platform::linux_platform()).value(); }

    mf::Manifest manifest() {
        auto m = mf::open_manifest(platform::linux_platform());
        if (!m)
            throw std::runtime_error(m.error().to_string());
        return std::move(*m);
    }

    void store_pin() {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, TEST_PIN));
    }

    void set_setting(std::string_view key, std::string_view value) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, key, value));
    }

    std::optional<std::string> setting(std::string_view key) {
        auto m = manifest();
        return mf::get_setting(m, key);
    }

    // A real folder under the home folder with two files, managed and "unlocked".
    std::int64_t add_folder(const std::string& name) {
        const fs::path rel = fs::path("home") / name;
        m_tmp.write_file(rel / "a.txt", "first file");
        m_tmp.write_file(rel / "sub/b.txt", "second file");
        auto m = manifest();
        auto id = mf::insert_folder(m, (m_tmp / rel).string());
        if (!id)
            throw std::runtime_error(id.error().to_string());
        return *id;
    }

    fs::path folder_path(const std::string& name) const { return m_tmp / "home" / name; }

    // Leaves the folder's own recovery file in it, as an unlock cut short before its last step does.
    void leave_recovery_file(const std::string& name) {
        namespace sidecar = core::sidecar;
        sidecar::RecoveryMetadata m;
        m.original_path = folder_path(name).string();
        m.display_name = name;
        m.locked_conceal_bytes = 4096;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        auto json = sidecar::serialize_metadata(m);
        ASSERT_TRUE(json);
        m_tmp.write_file(fs::path("home") / name / ".zul-recovery",
                         sidecar::build_sidecar_image(*json, TEST_PIN));
    }

    void lock(std::int64_t id) {
        auto m = manifest();
        auto r = core::encode::lock_tree(m, platform::linux_platform(), id, TEST_PIN, nullptr);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(to_text(r->status), "locked");
    }

    void set_status(std::int64_t id, std::string_view status) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, status));
    }

    // Gives the folder an unlock session that ends at `ends` (Unix seconds).
    void give_session(std::int64_t id, std::int64_t ends) {
        auto m = manifest();
        ASSERT_TRUE(m.connection().execute(
            fmt::format("UPDATE folders SET session_expires_at = {} WHERE id = {}", ends, id)));
    }

    // Makes the folder's unlock session end in the past.
    void expire(std::int64_t id) {
        auto m = manifest();
        ASSERT_TRUE(m.connection().execute(
            fmt::format("UPDATE folders SET session_expires_at = 1700000000 WHERE id = {}", id)));
    }

    std::string status_of(std::int64_t id) {
        auto m = manifest();
        const auto folders = mf::list_folders(m).value();
        const auto* f = mf::find_folder(folders, id);
        return f ? std::string(f->status.text()) : "<gone>";
    }

    core::session::OperationLock hold_operation_lock(std::string_view operation = "lock_all") {
        auto lock = core::session::acquire_operation_lock_at(
            platform::linux_platform(), data_dir() / "manifest.db", operation, std::nullopt);
        if (!lock)
            throw std::runtime_error(lock.error().to_string());
        return std::move(*lock);
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : m_shell.events())
            names.push_back(e.name);
        return names;
    }

    milliseconds platform_slept() const {
        auto s = m_platform.sleeps();
        return std::accumulate(s.begin(), s.end(), milliseconds{0});
    }
};

}  // namespace zul::testing
