#include "core/volume/volume.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.hpp"

namespace zul::core::volume {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> share_key(std::string_view rest) {
    const auto sep = rest.find_first_of("\\/");
    if (sep == std::string_view::npos)
        return std::nullopt;
    const std::string_view server = rest.substr(0, sep);
    std::string_view share = rest.substr(sep + 1);
    if (const auto end = share.find_first_of("\\/"); end != std::string_view::npos)
        share = share.substr(0, end);
    if (server.empty() || share.empty())
        return std::nullopt;
    std::string key = "\\\\";
    key.append(server);
    key.push_back('\\');
    key.append(share);
    return key;
}

std::optional<std::string> drive_key(std::string_view text) {
    if (text.size() < 3)
        return std::nullopt;
    const auto letter = static_cast<unsigned char>(text[0]);
    if (letter >= 0x80 || !std::isalpha(letter) || text[1] != ':' || (text[2] != '\\' && text[2] != '/')) {
        return std::nullopt;
    }
    return std::string{static_cast<char>(std::toupper(letter)), ':'};
}

// The key and the mount point to probe of a path on a network or removable mount.
std::optional<std::pair<std::string, std::filesystem::path>> keyed_mount(platform::Platform& platform,
                                                                         const std::filesystem::path& path) {
    auto mount = platform.mount_of(path);
    if (!mount || !(mount->network || mount->removable))
        return std::nullopt;
    return std::pair{platform::path_text(mount->mount_point), mount->mount_point};
}

bool start_detached(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The answer channel between a caller and its probe thread.  Both hold it, so a probe that answers after
// its caller gave up writes into state nobody reads and frees it when it ends.
struct ProbeChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> answer;
};

}  // namespace

std::optional<std::string> windows_volume_key(std::string_view text) {
    if (starts_with(text, "\\\\?\\UNC\\"))
        return share_key(text.substr(8));
    if (starts_with(text, "\\\\?\\")) {
        const auto rest = text.substr(4);
        if (rest.empty())
            return std::nullopt;
        return drive_key(rest);
    }
    if (starts_with(text, "\\\\"))
        return share_key(text.substr(2));
    return drive_key(text);
}

std::optional<std::string> volume_key(platform::Platform& platform, const std::filesystem::path& path) {
    auto keyed = keyed_mount(platform, path);
    if (!keyed)
        return std::nullopt;
    return std::move(keyed->first);
}

// Holds the mutex for one look-up, insert or clearing, and reports a state left by a failed holder.
class VolumeCache::Guard {
  public:
    explicit Guard(VolumeCache& cache) : m_cache(cache), m_lock(cache.m_mutex) {
        if (m_cache.m_poisoned)
            log::warn(log::TARGET_VOLUME, "{}", VOLUME_CACHE_POISONED_WARNING);
    }

    // Runs `fn` on the table; a failure inside marks the state poisoned instead of leaving the mutex
    // behind, and the table is used as it is from then on.
    template <typename Fn>
    bool run(Fn&& fn) {
        try {
            fn(m_cache.m_entries);
            return true;
        } catch (...) {
            m_cache.m_poisoned = true;
            return false;
        }
    }

  private:
    VolumeCache& m_cache;
    std::lock_guard<std::mutex> m_lock;
};

VolumeCache::VolumeCache() : VolumeCache(Options{}) {}

VolumeCache::VolumeCache(Options options) : m_options(std::move(options)) {
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!m_options.start_thread)
        m_options.start_thread = start_detached;
}

bool VolumeCache::is_online(platform::Platform& platform, const std::filesystem::path& path) {
    auto keyed = keyed_mount(platform, path);
    if (!keyed)
        return true;
    const auto& [key, target] = *keyed;

    const auto now = m_options.clock();
    std::optional<bool> cached;
    {
        Guard guard(*this);
        guard.run([&](auto& entries) {
            if (auto it = entries.find(key);
                it != entries.end() && now - it->second.probed_at < VOLUME_CACHE_TTL) {
                cached = it->second.online;
            }
        });
    }
    if (cached)
        return *cached;

    // Probed without the mutex, so a slow share blocks only its own caller.
    const bool online = probe(platform, key, target);
    {
        Guard guard(*this);
        guard.run([&](auto& entries) { entries.insert_or_assign(key, Entry{now, online}); });
    }
    return online;
}

bool VolumeCache::probe(platform::Platform& platform, const std::string& key,
                        const std::filesystem::path& target) {
    auto channel = std::make_shared<ProbeChannel>();
    // The platform is the process-wide one (or a test's that outlives its probes); the thread may outlive
    // this call by as long as the share's system call takes to give up.
    auto job = [channel, &platform, target] {
        const bool answered = platform.probe_path(target);
        {
            std::lock_guard lock(channel->mutex);
            channel->answer = answered;
        }
        channel->ready.notify_all();
    };
    if (!m_options.start_thread(std::move(job))) {
        log::warn(log::TARGET_VOLUME,
                  "failed to spawn thread for the probe of volume {}; treating it as offline", key);
        return false;
    }
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_for(lock, m_options.probe_timeout, [&] { return channel->answer.has_value(); });
    return channel->answer.value_or(false);
}

void VolumeCache::clear() {
    Guard guard(*this);
    guard.run([](auto& entries) { entries.clear(); });
}

std::size_t VolumeCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void VolumeCache::poison() {
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
}

namespace {
std::atomic<VolumeCache*> g_cache{nullptr};
}

VolumeCache& volume_cache() {
    // Never destroyed: detached probes and late callers may still run while the process ends.
    static VolumeCache* const instance = [] {
        auto* cache = new VolumeCache();
        g_cache.store(cache, std::memory_order_release);
        return cache;
    }();
    return *instance;
}

bool is_volume_online(platform::Platform& platform, const std::filesystem::path& path) {
    return volume_cache().is_online(platform, path);
}

void clear_volume_cache() {
    if (VolumeCache* cache = g_cache.load(std::memory_order_acquire))
        cache->clear();
}

}  // namespace zul::core::volume
