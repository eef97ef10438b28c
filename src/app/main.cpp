// Process entry: the headless start check, or the desktop application.

#include <cstdio>
#include <cstdlib>

#include "app/headless.hpp"
#include "platform/platform.hpp"

namespace zul::app {

namespace {

// Exit code of a start without "--headless" while this build has no desktop shell.
constexpr int NO_DESKTOP_SHELL_EXIT = 2;

// Ends the process with the headless check's result, or runs the desktop application.
void start_app(int argc, const char* const* argv) {
    if (has_headless_flag(argc, argv)) {
        std::exit(run_headless_smoke_test(platform::linux_platform()));
    }
    std::fputs("Zulvane: the desktop shell is not built yet; run with --headless for the start check.\n",
               stderr);
    std::exit(NO_DESKTOP_SHELL_EXIT);
}

}  // namespace

int app_main(int argc, const char* const* argv) {
    start_app(argc, argv);
    return 0;
}

}  // namespace zul::app

int main(int argc, char** argv) {
    return zul::app::app_main(argc, argv);
}
