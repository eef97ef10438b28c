/*
 * Chooses how the process goes on from its command line: print and exit, run the headless check,
 * or enter run, which never returns.
 */
#include "app/start.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/command_line.hpp"
#include "app/headless.hpp"
#include "app/run.hpp"
#include "platform/platform.hpp"

namespace zul::app {

void start_app(int argc, const char* const* argv, const TestHookHandler* hooks) {
    platform::limit_heap_retention();
    const auto command_line = parse_command_line(argc, argv);
    // Without a parsed line, the parser has already supplied the texts and exit code.
    if (!command_line.line) {
        std::fputs(command_line.output.c_str(), stdout);
        std::fputs(command_line.error.c_str(), stderr);
        std::exit(command_line.exit_code);
    }
    if (command_line.line->headless)
        std::exit(run_headless_smoke_test(platform::linux_platform()));
    run(argc, argv, hooks);
}

}  // namespace zul::app
