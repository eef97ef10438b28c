// The update server's answer and the version text in it: the body is read as the update check reads
// a fetched manifest, and each version text the fuzzer makes goes through the version parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = zul::commands::update;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto version = up::parse_version(input)) {
        // An accepted version prints back to a text that parses to the same triple.
        const std::string again = std::to_string(version->major) + "." + std::to_string(version->minor) +
                                  "." + std::to_string(version->patch);
        if (up::parse_version(again) != version)
            std::abort();
    }

    const std::string prefix = "https://downloads.example.invalid/";
    auto answer = up::read_update_manifest(input, prefix);
    if (answer) {
        if (answer->latest_version.empty() || !up::parse_version(answer->latest_version))
            std::abort();
        if (!answer->download_url.empty() && !answer->download_url.starts_with(prefix))
            std::abort();
    } else if (answer.error().empty()) {
        std::abort();
    }
    return 0;
}
