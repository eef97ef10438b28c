#include "app/start.hpp"

#include <cstdlib>

#include "app/headless.hpp"
#include "app/window.hpp"
#include "platform/platform.hpp"

namespace zul::app {

void start_app(int argc, const char* const* argv, const TestHookHandler* hooks) {
    if (has_headless_flag(argc, argv))
        std::exit(run_headless_smoke_test(platform::linux_platform()));
    run(argc, argv, hooks);
}

}  // namespace zul::app
