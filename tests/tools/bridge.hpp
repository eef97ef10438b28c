#pragma once
// The reusable part of the command runner: one command through the real dispatcher, answered on streams.

#include <ostream>
#include <string_view>

#include "platform/platform.hpp"

namespace zul::testing {

// Runs `command` with the JSON text `args_json` through the built-in dispatcher on `platform`, waits for an
// asynchronous command's answer and then for every task it started, writes the JSON answer and a line feed
// to `out` and returns 0, or writes the error text (the unknown-command text for an unknown name) to `err`
// and returns 1; events and shell requests go to `err` as one JSON line each while the command runs.
int run_bridge_call(platform::Platform& platform, std::string_view command, std::string_view args_json,
                    std::ostream& out, std::ostream& err);

}  // namespace zul::testing
