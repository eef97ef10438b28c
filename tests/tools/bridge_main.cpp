// zul-bridge: runs the program's commands outside the desktop shell, for scripted tests.
//
//   zul-bridge call <command> ['<json arguments>']

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "tools/bridge.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "call") {
        std::cerr << "usage: zul-bridge call <command> ['<json arguments>']\n";
        return 2;
    }
    // Log lines would mix with the JSON lines on standard error, so they are shown only when asked for.
    if (const char* filter = std::getenv("ZUL_LOG")) {
        const char* style = std::getenv("ZUL_LOG_STYLE");
        zul::log::init_headless_logging(filter, style ? style : "auto");
    }
    std::string_view args = argc == 4 ? std::string_view(argv[3]) : std::string_view("{}");
    return zul::testing::run_bridge_call(zul::platform::linux_platform(), argv[2], args, std::cout,
                                         std::cerr);
}
