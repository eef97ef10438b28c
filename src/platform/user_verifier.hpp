#pragma once
// The system's check that the person at the screen owns this account: the desktop's authentication agent
// asks for the user's own password, or a fingerprint where the system's sign-in has one.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zul::platform {

// Why a check did not pass.
enum class VerifyFailure {
    Unavailable,    // the system's authorization service cannot be asked
    NoAgent,        // no authentication agent runs to ask the user
    Cancelled,      // the user dismissed the prompt
    Refused,        // the user was not verified
    UnknownReason,  // the system has no prompt for this reason text
    Failed,         // any other error of the service
};

struct VerifyError {
    VerifyFailure kind;
    std::string text;
};

using VerifyResult = std::expected<void, VerifyError>;
using VerifyDone = std::function<void(VerifyResult)>;

// Both calls are made on the thread that runs GLib's default main context, and `done` runs there too,
// exactly once: later from the loop, or at once when the call can be answered without asking.
class UserVerifier {
  public:
    virtual ~UserVerifier() = default;
    // Success when the check can be asked for now; never prompts.
    virtual void query(VerifyDone done) = 0;
    // Asks the user to prove they own the account, the prompt saying `reason`; success only when they were
    // verified.
    virtual void verify(std::string_view reason, VerifyDone done) = 0;
};

// One purpose of the check: the reason text the prompt shows and the polkit action that shows it.
struct PolkitAction {
    std::string_view reason;
    std::string_view action_id;
};

// The program's polkit actions (installed from config/com.zul.app.policy).
std::span<const PolkitAction> polkit_actions();

// The check through polkit on the system bus, with user interaction through the desktop's agent.
std::unique_ptr<UserVerifier> make_polkit_verifier();

inline constexpr std::string_view VERIFIER_UNAVAILABLE_TEXT =
    "Biometric authentication is not available on this system";
inline constexpr std::string_view VERIFY_NO_AGENT_TEXT =
    "No authentication agent is running to ask for your password";
inline constexpr std::string_view VERIFY_CANCELLED_TEXT = "Authentication was cancelled";
inline constexpr std::string_view VERIFY_REFUSED_TEXT = "Authentication failed";

}  // namespace zul::platform
