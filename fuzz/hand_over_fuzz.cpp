// The single-instance message as the first instance reads it from the bytes received so far (no socket
// here): nothing until a line feed arrives, an error past the size cap or for a line that is no JSON
// object with a string "kind".  A decoded message encodes to one line that decodes to the same message;
// a hand-over read from it encodes and reads back to the same arguments and working directory.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/instance.hpp"

namespace {

namespace app = zul::app;

void check_hand_over(const nlohmann::json& message) {
    auto hand_over = app::read_hand_over(message);
    if (!hand_over) {
        if (hand_over.error().empty())
            std::abort();
        return;
    }
    const std::string line = app::encode_hand_over(*hand_over);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        std::abort();
    auto decoded = app::decode_message(line);
    if (!decoded || !*decoded)
        std::abort();
    auto again = app::read_hand_over(**decoded);
    if (!again || again->args != hand_over->args || again->cwd != hand_over->cwd)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto decoded = app::decode_message(input);
    const auto nl = input.find('\n');
    if (!decoded) {
        if (decoded.error().empty())
            std::abort();
        return 0;
    }
    if (!*decoded) {
        // Waiting for more is right only while no line has ended and the cap is not passed.
        if (nl != std::string_view::npos || size > app::INSTANCE_MESSAGE_MAX_BYTES)
            std::abort();
        return 0;
    }
    if (nl == std::string_view::npos)
        std::abort();
    const nlohmann::json& message = **decoded;
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string())
        std::abort();

    // The parsed text is valid UTF-8, so the encoding replaces nothing and reads back the same.
    const std::string line = app::encode_message(message);
    if (line.find('\n') != line.size() - 1)
        std::abort();
    auto again = app::decode_message(line);
    if (!again || !*again || **again != message)
        std::abort();

    check_hand_over(message);
    return 0;
}
