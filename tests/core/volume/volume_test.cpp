#include "core/volume/volume.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "tools/fault_platform.hpp"

namespace {

using namespace std::chrono_literals;
using zul::core::volume::is_volume_online;
using zul::core::volume::volume_key;
using zul::core::volume::VolumeCache;
using zul::core::volume::windows_volume_key;
using zul::platform::MountInfo;
using zul::platform::Path;
using zul::testing::FaultPlatform;

TEST(WindowsVolumeKey, DrivesSharesAndNoKey) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"C:\\Users\\me", "C:"},
        {"c:/users/me", "C:"},
        {"\\\\?\\D:\\data", "D:"},
        {"\\\\nas\\photos\\2024", "\\\\nas\\photos"},
        {"\\\\?\\UNC\\nas\\photos\\2024", "\\\\nas\\photos"},
        {"\\\\nas\\photos", "\\\\nas\\photos"},
        {"\\\\Nas/Photos/x", "\\\\Nas\\Photos"},
        {"\\\\nas", std::nullopt},
        {"\\\\nas\\", std::nullopt},
        {"\\\\\\photos", std::nullopt},
        {"C:", std::nullopt},
        {"C:name", std::nullopt},
        {"\\\\?\\", std::nullopt},
        {"relative\\path", std::nullopt},
        {"/home/me", std::nullopt},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(windows_volume_key(text), key) << text;
}

// Answers mounts from a fixed table, counts probes and can make a probe hang until released.
class VolumePlatform : public FaultPlatform {
  public:
    VolumePlatform() : FaultPlatform(zul::platform::linux_platform()) {}
    ~VolumePlatform() override {
        release();
        // A detached probe still inside probe_path must not outlive this object.
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_inside == 0; });
    }

    std::optional<MountInfo> mount_of(const Path& path) override {
        for (const auto& m : table) {
            if (path.native().starts_with(m.mount_point.native()))
                return m;
        }
        return MountInfo{"/", "ext4", false, false};
    }

    bool probe_path(const Path& path) override {
        std::unique_lock lock(m_mutex);
        ++probes;
        ++m_inside;
        last_probe = path;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !hang; });
        --m_inside;
        m_cv.notify_all();
        return reachable;
    }

    // True once `count` probes have begun (up to `timeout`): a probe's thread may start only after the
    // cache has stopped waiting for it.
    bool wait_for_probes(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return probes >= count; });
    }

    void release() {
        std::lock_guard lock(m_mutex);
        hang = false;
        m_cv.notify_all();
    }

    std::vector<MountInfo> table{{"/mnt/nas", "cifs", true, false}, {"/media/usb", "vfat", false, true}};
    std::atomic<int> probes{0};
    Path last_probe;
    bool reachable = true;
    bool hang = false;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_inside = 0;
};

TEST(VolumeKey, MountPointOfNetworkOrRemovableMountsOnly) {
    VolumePlatform platform;
    EXPECT_EQ(volume_key(platform, "/mnt/nas/photos/a.jpg"), "/mnt/nas");
    EXPECT_EQ(volume_key(platform, "/media/usb/docs"), "/media/usb");
    EXPECT_EQ(volume_key(platform, "/home/me/docs"), std::nullopt);
}

class VolumeCacheTest : public ::testing::Test {
  protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    VolumePlatform platform;
    // A probe that answers is waited for long enough for a loaded machine; one that hangs, briefly.
    VolumeCache::Options options(std::chrono::milliseconds probe_timeout = 10s) {
        VolumeCache::Options o;
        o.clock = [this] { return now; };
        o.probe_timeout = probe_timeout;
        return o;
    }
};

TEST_F(VolumeCacheTest, LocalPathsAreOnlineWithoutProbeOrEntry) {
    VolumeCache cache(options());
    EXPECT_TRUE(cache.is_online(platform, "/home/me/docs"));
    EXPECT_EQ(platform.probes, 0);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(VolumeCacheTest, AnswersAreCachedPerVolumeForThirtySeconds) {
    VolumeCache cache(options());
    EXPECT_TRUE(cache.is_online(platform, "/mnt/nas/a"));
    EXPECT_EQ(platform.probes, 1);
    EXPECT_EQ(platform.last_probe, Path("/mnt/nas"));

    platform.reachable = false;
    now += 29900ms;
    EXPECT_TRUE(cache.is_online(platform, "/mnt/nas/other/b"));  // same volume, still young
    EXPECT_EQ(platform.probes, 1);

    EXPECT_FALSE(cache.is_online(platform, "/media/usb/x"));  // another volume probes on its own
    EXPECT_EQ(platform.probes, 2);

    now += 100ms;  // 30.0 s since the first probe
    EXPECT_FALSE(cache.is_online(platform, "/mnt/nas/a"));
    EXPECT_EQ(platform.probes, 3);

    platform.reachable = true;
    EXPECT_FALSE(cache.is_online(platform, "/mnt/nas/a"));  // offline is cached too
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.is_online(platform, "/mnt/nas/a"));
    EXPECT_EQ(platform.probes, 4);
}

TEST_F(VolumeCacheTest, AProbeThatHangsIsOfflineAfterTheWaitAndCached) {
    VolumeCache cache(options(20ms));
    platform.hang = true;
    EXPECT_FALSE(cache.is_online(platform, "/mnt/nas/a"));
    // On a loaded machine the probe's thread may begin after the wait has run out; once it is inside, the
    // platform outlives it (its destructor waits) and the count below is of probes begun.
    ASSERT_TRUE(platform.wait_for_probes(1, 60s));
    EXPECT_FALSE(cache.is_online(platform, "/mnt/nas/a"));
    EXPECT_EQ(platform.probes, 1);
    platform.release();  // the late answer lands in a channel nobody reads
}

TEST_F(VolumeCacheTest, NoProbeThreadMeansOfflineWithAWarning) {
    auto o = options();
    o.start_thread = [](std::function<void()>) { return false; };
    VolumeCache cache(o);
    zul::log::Capture capture;
    EXPECT_FALSE(cache.is_online(platform, "/mnt/nas/a"));
    EXPECT_EQ(platform.probes, 0);
    EXPECT_TRUE(capture.contains(zul::log::Level::Warn, "failed to spawn thread"));
}

TEST_F(VolumeCacheTest, PoisonedStateWarnsOnEveryLockingAndKeepsWorking) {
    VolumeCache cache(options());
    EXPECT_TRUE(cache.is_online(platform, "/mnt/nas/a"));
    cache.poison();
    zul::log::Capture capture;
    EXPECT_TRUE(cache.is_online(platform, "/mnt/nas/a"));  // answered from the table
    cache.clear();
    auto warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.level == zul::log::Level::Warn && r.target == "zul_lib::core::volume" &&
            r.message == "Volume cache mutex was poisoned; recovering cached state") {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ProcessWideCache, LocalPathIsOnline) {
    zul::core::volume::clear_volume_cache();
    EXPECT_TRUE(is_volume_online(zul::platform::linux_platform(), "/tmp"));
}

}  // namespace
