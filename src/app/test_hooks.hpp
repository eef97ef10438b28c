#pragma once
// The seam through which a test program (never `zul` itself) adds requests to the instance socket:
// evaluating a script in the page, replacing the picker's and the biometric check's answers, emitting.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "app/app_handle.hpp"
#include "app/instance.hpp"
#include "app/page_bridge.hpp"

namespace zul::app {

// What the running window offers to test requests; used on the main thread only.
class TestHookHost {
  public:
    virtual ~TestHookHost() = default;
    // Runs `function_body` as the body of an async function in the page; `done` gets its JSON result.
    virtual void evaluate(const std::string& function_body, OpDone done) = 0;
    // The page bridge's services: a test program puts its own picker and check of the user in them.
    virtual BridgeServices& bridge() = 0;
    virtual AppHandle& app() = 0;
    // The window's size and state as the toolkit reports them.
    virtual nlohmann::json window_state() = 0;
    // Asks the window to close, as its close button does.
    virtual void request_close() = 0;
};

// Handles one instance-socket request of a kind the program itself does not know; false when the kind is
// not a test request either.
using TestHookHandler =
    std::function<bool(const nlohmann::json& message, TestHookHost& host, InstanceRespond respond)>;

// The answer `zul` gives to every request other than a second start's hand-over.
inline constexpr const char* INSTANCE_REQUEST_REFUSED =
    "Request refused: the program accepts only the hand-over of a second start";

}  // namespace zul::app
