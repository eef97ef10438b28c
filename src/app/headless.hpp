#pragma once
// Process entry decisions and the headless start check.

#include <string_view>

#include "platform/platform.hpp"

namespace zul::app {

inline constexpr std::string_view HEADLESS_FLAG = "--headless";
// Environment variables of the headless console logger: the level filter (default "info") and the colour
// style ("always", "never" or "auto").
inline constexpr const char* HEADLESS_LOG_ENV = "ZUL_LOG";
inline constexpr const char* HEADLESS_LOG_STYLE_ENV = "ZUL_LOG_STYLE";

// True when any argument, the program's own path included, is exactly HEADLESS_FLAG (byte for byte).
bool has_headless_flag(int argc, const char* const* argv);

// Installs the console logger from the environment, then checks that the data folder can be created, the
// manifest opens and its folder list can be read; returns 0 when all succeeded, else 1; never exits.
int run_headless_smoke_test(platform::Platform& platform);

}  // namespace zul::app
