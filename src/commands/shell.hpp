#pragma once
// What the command surface may ask of the application shell.
//
// Commands and background work never touch the window toolkit directly; they go through this interface so
// that they can run (and be tested) without a display.  The desktop shell implements it over GTK; tests and
// the command runner use a recording stand-in.

#include <nlohmann/json.hpp>

#include <string_view>

namespace zul::commands {

class ShellHost {
  public:
    virtual ~ShellHost() = default;

    // Sends the named event with its JSON payload to every listener; callable from any thread, delivered in
    // the order of the calls, and a failed or unheard send is dropped without an error.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Hides the window labelled "main" when it exists; a missing window or a failed hide is ignored.
    virtual void hide_main_window() = 0;

    // Asks the application to exit with `code`; the shell runs its exit handler and ends the process later,
    // so this returns to the caller.
    virtual void request_exit(int code) = 0;

    // True only when the shell's own biometric or device-credential check of the user succeeded within the
    // last few seconds; never prompts the user itself.
    virtual bool recent_user_verification() = 0;
};

}  // namespace zul::commands
