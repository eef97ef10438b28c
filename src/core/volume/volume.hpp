#pragma once
// Volume reachability: which volume a path lies on and whether that volume answers, cached for 30 s per
// volume so an unreachable share costs at most one short wait per 30 seconds.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace zul::core::volume {

// How long a probe result answers for the same volume.
inline constexpr std::chrono::seconds VOLUME_CACHE_TTL{30};
// The longest a caller waits for the probe of a volume.
inline constexpr std::chrono::milliseconds UNC_PROBE_TIMEOUT{2000};

// The warning logged whenever the cache is locked after a holder failed while holding it.
inline constexpr std::string_view VOLUME_CACHE_POISONED_WARNING =
    "Volume cache mutex was poisoned; recovering cached state";

// The volume key of a path written in the drive-letter or share form ("X:" or "\\server\share", also
// behind the "\\?\" and "\\?\UNC\" prefixes); nothing for any other text.  Pure.
std::optional<std::string> windows_volume_key(std::string_view path_text);

// The volume key of a path on this system: the mount point (as text) of the network or removable mount
// that holds it; nothing for a path on a local disk, which is always reachable.
std::optional<std::string> volume_key(platform::Platform& platform, const std::filesystem::path& path);

// A table from volume key to the last probe's time and answer, guarded by one mutex that is never held
// while a volume is probed.  One process-wide instance serves the program (volume_cache()); tests make
// their own with a fake clock, a short wait or a failing thread starter.
class VolumeCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Starts `job` on a new detached thread; false when no thread could be started.
    using ThreadStarter = std::function<bool(std::function<void()> job)>;

    struct Options {
        Clock clock;  // default: the steady clock
        std::chrono::milliseconds probe_timeout = UNC_PROBE_TIMEOUT;
        ThreadStarter start_thread;  // default: a detached std::thread
    };

    VolumeCache();
    explicit VolumeCache(Options options);
    VolumeCache(const VolumeCache&) = delete;
    VolumeCache& operator=(const VolumeCache&) = delete;

    // True when the path's volume is reachable or the path has no key; a keyed volume is answered from
    // an entry younger than the TTL, else probed on a throw-away thread waited for at most the probe
    // timeout (no answer in time, or no thread, is offline) and the answer cached.  Never fails.
    bool is_online(platform::Platform& platform, const std::filesystem::path& path);

    // Forgets every entry.
    void clear();

    // The number of entries (for diagnostics and tests).
    std::size_t size() const;

    // Marks the state as left behind by a failed holder, as a holder that failed mid-update would; every
    // later locking logs the poisoned warning and goes on with the table as it is.
    void poison();

  private:
    struct Entry {
        std::chrono::steady_clock::time_point probed_at;
        bool online = false;
    };
    class Guard;

    bool probe(platform::Platform& platform, const std::string& key, const std::filesystem::path& target);

    Options m_options;
    mutable std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
    std::map<std::string, Entry> m_entries;
};

// The process-wide cache, created empty at its first use and alive for the whole process.
VolumeCache& volume_cache();

// is_volume_online on the process-wide cache.
bool is_volume_online(platform::Platform& platform, const std::filesystem::path& path);

// clear_volume_cache on the process-wide cache; on a cache never used it does nothing.
void clear_volume_cache();

}  // namespace zul::core::volume
