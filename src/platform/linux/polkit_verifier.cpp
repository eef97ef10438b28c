#include <gio/gio.h>

#include <array>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "platform/user_verifier.hpp"

namespace zul::platform {

namespace {

constexpr const char* POLKIT_NAME = "org.freedesktop.PolicyKit1";
constexpr const char* POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 ALLOW_USER_INTERACTION = 1;
// Long enough for polkit to be started on demand; the check itself waits on the user, without limit.
constexpr int QUERY_TIMEOUT_MS = 10000;

constexpr std::array<PolkitAction, 2> ACTIONS{{
    {"Unlock Zulvane", "com.zul.app.unlock"},
    {"Reveal your PIN", "com.zul.app.reveal-pin"},
}};

VerifyError unavailable(std::string_view detail) {
    log::debug(log::TARGET_PLATFORM, "polkit cannot be asked: {}", detail);
    return VerifyError{VerifyFailure::Unavailable, std::string(VERIFIER_UNAVAILABLE_TEXT)};
}

// An error of a call to polkit: a service that is not there, or a bus that went away, means polkit
// cannot be asked; a check cancelled by polkit counts as cancelled.
VerifyError call_error(GError* error) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    gchar* remote = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
    const std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.PolicyKit1.Error.Cancelled")
        return VerifyError{VerifyFailure::Cancelled, std::string(VERIFY_CANCELLED_TEXT)};
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Disconnected" ||
        (error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))))
        return unavailable(message);
    if (error != nullptr)
        g_dbus_error_strip_remote_error(error);
    return VerifyError{VerifyFailure::Failed,
                       "polkit: " + std::string(error != nullptr ? error->message : "unknown error")};
}

// CheckAuthorization's answer (is authorized, is challenge, details).  A prompt the user dismissed is
// marked in the details; a challenge that is still open with user interaction allowed means no agent
// could ask.
VerifyResult check_result(GVariant* reply) {
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant* details = nullptr;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &details);
    const gchar* dismissed = nullptr;
    const bool was_dismissed =
        details != nullptr && g_variant_lookup(details, "polkit.dismissed", "&s", &dismissed);
    if (details != nullptr)
        g_variant_unref(details);
    if (authorized)
        return {};
    if (was_dismissed)
        return std::unexpected(VerifyError{VerifyFailure::Cancelled, std::string(VERIFY_CANCELLED_TEXT)});
    if (challenge)
        return std::unexpected(VerifyError{VerifyFailure::NoAgent, std::string(VERIFY_NO_AGENT_TEXT)});
    return std::unexpected(VerifyError{VerifyFailure::Refused, std::string(VERIFY_REFUSED_TEXT)});
}

// One call in flight: the caller's continuation and the connection it runs on.
struct Pending {
    VerifyDone done;
    std::string action_id;  // empty for the status query
    GDBusConnection* bus = nullptr;

    ~Pending() {
        if (bus != nullptr) {
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        auto failed = call_error(error);
        g_clear_error(&error);
        return pending->done(std::unexpected(std::move(failed)));
    }
    VerifyResult answer;
    if (!pending->action_id.empty())
        answer = check_result(reply);
    g_variant_unref(reply);
    pending->done(std::move(answer));
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    pending->bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (pending->bus == nullptr) {
        auto failed = unavailable(error != nullptr ? error->message : "no system bus");
        g_clear_error(&error);
        return pending->done(std::unexpected(std::move(failed)));
    }
    GDBusConnection* bus = pending->bus;
    if (pending->action_id.empty()) {
        // Reading a property of the authority proves that polkit itself answers under its name.
        g_dbus_connection_call(bus, POLKIT_NAME, POLKIT_PATH, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", POLKIT_INTERFACE, "BackendName"), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, QUERY_TIMEOUT_MS, nullptr, on_reply,
                               pending.release());
        return;
    }
    // The subject is this program's own connection, which the bus vouches for: no process id that could be
    // reused by another process.
    GVariantBuilder subject_details;
    g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject_details, "{sv}", "name",
                          g_variant_new_string(g_dbus_connection_get_unique_name(bus)));
    // No details: polkit takes them only from privileged callers; the action's own message is the prompt.
    GVariant* args = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details,
                                   pending->action_id.c_str(), nullptr, ALLOW_USER_INTERACTION, "");
    g_dbus_connection_call(bus, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization", args,
                           G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_reply,
                           pending.release());
}

// Each call has a connection of its own: a system bus that restarted or went away never leaves a dead
// connection behind, and the bus's own connection (which ends the process when the bus closes) is never
// used.
void call_polkit(std::string action_id, VerifyDone done) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        auto failed = unavailable(error != nullptr ? error->message : "no system bus address");
        g_clear_error(&error);
        return done(std::unexpected(std::move(failed)));
    }
    auto* pending = new Pending{std::move(done), std::move(action_id)};
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_connected, pending);
    g_free(address);
}

class PolkitVerifier final : public UserVerifier {
  public:
    void query(VerifyDone done) override { call_polkit("", std::move(done)); }

    void verify(std::string_view reason, VerifyDone done) override {
        for (const auto& action : ACTIONS) {
            if (action.reason == reason)
                return call_polkit(std::string(action.action_id), std::move(done));
        }
        done(std::unexpected(
            VerifyError{VerifyFailure::UnknownReason,
                        "No system prompt is known for the reason \"" + std::string(reason) + "\""}));
    }
};

}  // namespace

std::span<const PolkitAction> polkit_actions() {
    return ACTIONS;
}

std::unique_ptr<UserVerifier> make_polkit_verifier() {
    return std::make_unique<PolkitVerifier>();
}

}  // namespace zul::platform
