// The decoding of a command's arguments from the page's JSON text: the text is parsed as the shell
// parses it and every argument reader is asked for the keys the commands use and for each key the text
// itself carries.  Only the readers run: no command is looked up, dispatched or run, since a command run
// here (as root in CI) would lock, unlock or uninstall for real.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"

namespace {

namespace cmd = zul::commands;

// A reader's answer is either the value or a rejection that names the key and the command.
template <typename Result>
void check(const Result& result, std::string_view key) {
    if (!result && result.error().find(key) == std::string::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const nlohmann::json args = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded())
        return 0;

    std::vector<std::string> keys = {
        "path", "pin",    "folderId", "durationMinutes", "defaultUnlockMinutes", "lockBeforeExit",
        "url",  "sha256", ""};
    if (args.is_object()) {
        for (const auto& [key, value] : args.items())
            keys.push_back(key);
    }
    for (const auto& key : keys) {
        check(cmd::arg_string("fuzz_command", args, key), key);
        check(cmd::arg_bool("fuzz_command", args, key), key);
        auto i64 = cmd::arg_i64("fuzz_command", args, key);
        check(i64, key);
        auto u32 = cmd::arg_u32("fuzz_command", args, key);
        check(u32, key);
        // A value read as u32 is a non-negative integer, so it reads as the same i64.
        if (u32 && (!i64 || *i64 != static_cast<std::int64_t>(*u32)))
            std::abort();
    }
    return 0;
}
