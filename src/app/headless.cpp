/*
 * Tries the program's start without a window: logging, data folder, manifest, then folder list.
 * Each failure handled here is logged and returns 1 at once, so the later steps do not run. The
 * final log line is reached only when all of them worked.
 */
#include "app/headless.hpp"

#include <cstdlib>
#include <string>

#include "core/config/data_dir.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "log/log.hpp"

namespace zul::app {

namespace {

const char* env_or(const char* name, const char* fallback) {
    // A variable that is set but empty counts as set: the empty text is returned, not the
    // fallback.
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

int run_headless_smoke_test(platform::Platform& platform) {
    // Logging comes first because the failures below are explained only through it.
    log::init_headless_logging(env_or(HEADLESS_LOG_ENV, "info"), env_or(HEADLESS_LOG_STYLE_ENV, "auto"));
    log::info(log::TARGET_LIB, "ZUL headless smoke test");

    const auto dir = core::config::data_dir_or_abort(platform);
    if (auto made = platform.create_directories(dir, core::manifest::DATA_DIR_MODE); !made) {
        log::error(log::TARGET_LIB, "Failed to create data dir {}: {}", platform::path_text(dir),
                   made.error().to_string());
        return 1;
    }

    auto manifest = core::manifest::open_manifest(platform);
    if (!manifest) {
        log::error(log::TARGET_LIB, "Manifest open failed: {}", manifest.error().to_string());
        return 1;
    }
    {
        // The inner block ends the life of the folder list before the manifest it was read from is
        // moved away and closed.
        auto folders = core::manifest::list_folders(*manifest);
        if (!folders) {
            log::error(log::TARGET_LIB, "Manifest opened but get_folders failed: {}",
                       folders.error().to_string());
            return 1;
        }
        log::info(log::TARGET_LIB, "ZUL starts cleanly — manifest opens, {} folder(s) known",
                  folders->size());
    }
    // The connection is closed before the check reports that it is complete.
    { auto closing = std::move(*manifest); }
    log::info(log::TARGET_LIB, "Headless check complete");
    return 0;
}

}  // namespace zul::app
