#pragma once
// Process entry decisions and the headless start check.

#include <string_view>

#include "platform/platform.hpp"

namespace zul::app {

// The switch of the headless check (read by parse_command_line).
inline constexpr std::string_view HEADLESS_FLAG = "--headless";
// Environment variables of the headless console logger: the level filter (default "info") and the colour
// style ("always", "never" or "auto").
inline constexpr const char* HEADLESS_LOG_ENV = "ZUL_LOG";
inline constexpr const char* HEADLESS_LOG_STYLE_ENV = "ZUL_LOG_STYLE";

// Installs the console logger from the environment, then checks that the data folder can be created, the
// manifest opens and its folder list can be read; returns 0 when all succeeded, else 1; never exits.
int run_headless_smoke_test(platform::Platform& platform);

}  // namespace zul::app
