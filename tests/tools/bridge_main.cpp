// zul-bridge: runs the program's commands outside the desktop shell, for scripted tests.
//
//   zul-bridge call <command> ['<json arguments>']
//   zul-bridge commands     prints every registered command as a JSON array of {"name", "mode", "args"}
//                           (args: the keys of the arguments object it reads)
//   zul-bridge events       prints the name of every event the program sends, as a JSON array
//   zul-bridge serve        the front end and the bridge on 127.0.0.1 (see bridge_serve.hpp)

#include <cstdlib>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "tools/bridge.hpp"
#include "tools/bridge_serve.hpp"

namespace {

// The registry's own list, so the front end's command table can be checked against it.
int print_commands() {
    const auto& registry = zul::commands::builtin_commands();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& name : registry.names()) {
        const auto* command = registry.find(name);
        list.push_back({{"name", name},
                        {"mode", command->mode == zul::commands::CommandMode::Async ? "async" : "sync"},
                        {"args", command->arg_keys}});
    }
    std::cout << list.dump() << '\n';
    return 0;
}

// The program's list of events, so the front end's table of events can be checked against it.
int print_events() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto name : zul::commands::PROGRAM_EVENTS)
        list.push_back(name);
    std::cout << list.dump() << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "commands") {
        return print_commands();
    }
    if (argc == 2 && std::string_view(argv[1]) == "events") {
        return print_events();
    }
    if (argc == 2 && std::string_view(argv[1]) == "serve") {
        if (const char* filter = std::getenv("ZUL_LOG"))
            zul::log::init_headless_logging(filter, "never");
        return zul::testing::run_bridge_serve(zul::platform::linux_platform(), std::cout, std::cerr);
    }
    if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "call") {
        std::cerr << "usage: zul-bridge call <command> ['<json arguments>'] | zul-bridge commands | "
                     "zul-bridge events | zul-bridge serve\n";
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
