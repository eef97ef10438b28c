#pragma once
// The process's entry decision.

#include "app/test_hooks.hpp"

namespace zul::app {

// Ends the process with the headless check's exit code when any argument is the headless switch;
// otherwise runs the desktop application (`hooks`: the test program's requests, null in `zul`).
[[noreturn]] void start_app(int argc, const char* const* argv, const TestHookHandler* hooks);

}  // namespace zul::app
