// zul-test: the program with the test requests of the desktop tests on its instance socket.  Built from
// the same sources as `zul`; only this entry adds the hooks.
//
// Requests (one JSON line each, answered {"ok": ...} or {"err": ...}):
//   {"kind": "eval", "script": "<async function body>"}  runs it in the page, answers its JSON result
//   {"kind": "picker", "path": string|null}              the folder picker answers this from now on
//   {"kind": "biometric", "biometry_type": n, "authenticate_ok": bool}
//   {"kind": "emit", "event": name, "payload": value}    emits as the program would
//   {"kind": "window"}                                   the window's size and state
//   {"kind": "close"}                                    closes the window as its close button does
//   {"kind": "pid"}                                      the process id

#include <unistd.h>

#include "answering_doubles.hpp"
#include "app/shell_hooks.hpp"
#include "app/start.hpp"

namespace {

// The stand-ins for the picker and the check of the user, put into the page bridge by the first request
// that gives one an answer; until then the window's own answer.
struct Doubles {
    zul::testing::AnsweringPicker picker;
    zul::testing::AnsweringVerifier verifier;
};

Doubles& doubles_of(zul::app::TestHookHost& host) {
    static Doubles* doubles = nullptr;  // never freed: the page bridge uses it until the process ends
    if (doubles == nullptr) {
        auto& bridge = host.bridge();
        doubles = new Doubles{zul::testing::AnsweringPicker(bridge.picker),
                              zul::testing::AnsweringVerifier(bridge.verifier)};
        bridge.picker = &doubles->picker;
        bridge.verifier = &doubles->verifier;
    }
    return *doubles;
}

bool handle_test_request(const nlohmann::json& msg, zul::app::TestHookHost& host,
                         zul::app::InstanceRespond respond) {
    using nlohmann::json;
    const std::string kind = msg.value("kind", "");
    if (kind == "eval") {
        if (!msg.contains("script") || !msg["script"].is_string()) {
            respond(json{{"err", "eval needs a script"}});
            return true;
        }
        host.evaluate(msg["script"].get<std::string>(), [respond](zul::app::OpResult r) {
            respond(r ? json{{"ok", *r}} : json{{"err", r.error()}});
        });
        return true;
    }
    if (kind == "picker") {
        const auto& path = msg.contains("path") ? msg["path"] : json(nullptr);
        doubles_of(host).picker.answer(path.is_string() ? std::optional<std::string>(path.get<std::string>())
                                                        : std::nullopt);
        respond(json{{"ok", nullptr}});
        return true;
    }
    if (kind == "biometric") {
        // Any type but 0 is the system's check, the only kind this system has.
        doubles_of(host).verifier.answer(msg.value("biometry_type", 0) != 0,
                                         msg.value("authenticate_ok", false));
        respond(json{{"ok", nullptr}});
        return true;
    }
    if (kind == "emit") {
        host.app().shell.emit(msg.value("event", ""),
                              msg.contains("payload") ? msg["payload"] : json(nullptr));
        respond(json{{"ok", nullptr}});
        return true;
    }
    if (kind == "window") {
        respond(json{{"ok", host.window_state()}});
        return true;
    }
    if (kind == "close") {
        host.request_close();
        respond(json{{"ok", nullptr}});
        return true;
    }
    if (kind == "pid") {
        respond(json{{"ok", ::getpid()}});
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    static const zul::app::TestHookHandler hooks = handle_test_request;
    zul::app::use_test_timings();
    zul::app::start_app(argc, argv, &hooks);
}
