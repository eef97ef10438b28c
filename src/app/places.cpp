/*
 * Works out the program's own folders from the base folders the platform reports, and clears away
 * one older folder. program_places gathers the bases, passes the runtime folder to
 * instance_dir_for and chooses the tray folder itself. remove_legacy_log_dir stands apart and is
 * the one that deletes.
 */
#include "app/places.hpp"

#include "core/codec/sha256.hpp"
#include "core/config/data_dir.hpp"

namespace zul::app {

namespace fs = std::filesystem;

fs::path instance_dir_for(const std::optional<fs::path>& runtime_dir, const fs::path& data_dir,
                          const fs::path& app_dir) {
    if (!runtime_dir)
        return app_dir;
    static constexpr char HEX[] = "0123456789abcdef";
    // Normalised first, so "/a/./b" and "/a/b" give the same key and share one instance.
    const auto digest = core::codec::sha256(data_dir.lexically_normal().native());
    std::string key;
    // Eight bytes, high half first, make 16 digits: 0x3f adds '3', then 'f'.
    for (std::size_t i = 0; i < 8; ++i) {
        key += HEX[digest[i] >> 4];
        key += HEX[digest[i] & 15];
    }
    return *runtime_dir / core::config::APP_DIR_NAME / key;
}

std::expected<ProgramPlaces, std::string> program_places(platform::Platform& platform) {
    const auto local = platform.local_app_data_dir();
    const auto data = core::config::data_dir(platform);
    const auto logs = core::config::log_dir(platform);
    // These three are required; the runtime and cache folders may be missing, since the code below
    // falls back without them.
    if (!local || !data || !logs)
        return std::unexpected(std::string("could not determine the local application-data folder"));
    const auto runtime = platform.user_runtime_dir();
    ProgramPlaces places;
    places.instance_dir = instance_dir_for(runtime, *data, *local / core::config::APP_DIR_NAME);
    places.log_dir = *logs;
    if (runtime) {
        places.tray_icon_dir = *runtime / core::config::APP_DIR_NAME;
    } else if (auto cache = platform.user_cache_dir()) {
        places.tray_icon_dir = *cache / core::config::APP_DIR_NAME;
    } else {
        places.tray_icon_dir = *local / core::config::APP_DIR_NAME;
    }
    return places;
}

void remove_legacy_log_dir(platform::Platform& platform) {
    const auto legacy = core::config::legacy_log_dir(platform);
    if (!legacy || !platform.symlink_status(*legacy))
        return;
    // A link there is removed itself, never followed.
    if (platform.remove_all(*legacy))
        (void)platform.remove_dir(legacy->parent_path());  // fails while it holds anything else
}

}  // namespace zul::app
