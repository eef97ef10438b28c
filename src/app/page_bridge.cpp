/*
 * Answers the messages the page sends, and keeps the page's event listeners and the time of the
 * last passed user check. handle_page_message parses the text and takes one of two paths: a shell
 * operation is checked against the permissions and run from a table, while another command goes to
 * the dispatcher, and only for local content. Results come back through callbacks that may run
 * after the handler has returned, so these hold copies of what they need. The page receives a JSON
 * object with either an "ok" or an "err" member.
 */
#include "app/page_bridge.hpp"

#include <algorithm>

#include "commands/dispatcher.hpp"
#include "log/log.hpp"

namespace zul::app {

using nlohmann::json;

std::int64_t ListenerBook::listen(const std::string& event) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        // One counter serves all events and clear() does not reset it, so a late unlisten with an
        // old id cannot hit a newer listener.
        id = m_next++;
        m_listeners[event][id] = true;
    }
    // Called after the mutex is released, so the callback can use this book itself, for example
    // has_listener.
    if (m_listened)
        m_listened(event);
    return id;
}

// Set this before other threads can call listen, as m_listened is written and read outside the
// mutex.
void ListenerBook::on_listen(std::function<void(const std::string& event)> listened) {
    m_listened = std::move(listened);
}

void ListenerBook::unlisten(const std::string& event, std::int64_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(event);
    if (it == m_listeners.end())
        return;
    it->second.erase(id);
    // The emptied entry has to go, because has_listener looks only for the event's key and would
    // go on answering true. An unknown event or id changes nothing.
    if (it->second.empty())
        m_listeners.erase(it);
}

bool ListenerBook::has_listener(std::string_view event) const {
    std::lock_guard lock(m_mutex);
    return m_listeners.find(event) != m_listeners.end();
}

void ListenerBook::clear() {
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
}

// The replace handler puts a replacement character where a string is not valid UTF-8; the default
// handler would throw, and the page would get no answer.
std::string ok_text(const json& value) {
    return json{{"ok", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string err_text(std::string_view text) {
    return json{{"err", std::string(text)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::optional<std::string> string_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A missing key or a value of another type, such as the string "true", reads as false.
bool bool_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string missing_text(const std::string& op, const char* key, const char* type) {
    return "invalid args `" + std::string(key) + "` for operation `" + op + "`: expected " + type;
}

// Deny entries are tried first, so a URL that matches both lists is refused. Entries without a
// "url" are passed over, and a missing scope or no match at all refuses too.
bool scope_allows(const CommandScope* scope, const std::string& url) {
    if (scope == nullptr)
        return false;
    for (const auto& deny : scope->deny) {
        auto it = deny.find("url");
        if (it != deny.end() && url_matches(it->second, url))
            return false;
    }
    for (const auto& allow : scope->allow) {
        auto it = allow.find("url");
        if (it != allow.end() && url_matches(it->second, url))
            return true;
    }
    return false;
}

// The status record of the biometric facility.
json available_status(int type) {
    return json{{"biometry_type", type}, {"is_available", true}, {"error", nullptr}, {"error_code", nullptr}};
}

json unavailable_status(std::string_view why) {
    return json{{"biometry_type", 0},
                {"is_available", false},
                {"error", std::string(why)},
                {"error_code", "biometryNotAvailable"}};
}

// The steady clock does not follow changes of the system time, so setting the clock neither
// lengthens nor shortens the verification window.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void VerificationMark::mark() {
    // Zero means "never passed" in recent(), so the stored time is kept at 1 or more.
    m_passed_ns.store(std::max<std::int64_t>(steady_ns(), 1));
}

bool VerificationMark::recent() const {
    const auto passed = m_passed_ns.load();
    // The comparison is strict: a check exactly one window old no longer counts.
    return passed != 0 &&
           steady_ns() - passed <
               std::chrono::duration_cast<std::chrono::nanoseconds>(USER_VERIFICATION_WINDOW).count();
}

namespace {

// One shell operation as the page calls it.
struct ShellCall {
    // Everything here is borrowed for the duration of the call. A handler whose callback may run
    // later copies out what it needs instead of capturing the ShellCall.
    BridgeServices& s;
    const std::string& op;
    const json& args;
    const CommandScope* scope;
};

void listen_op(const ShellCall& c, OpDone done) {
    auto event = string_arg(c.args, "event");
    if (!event)
        return done(std::unexpected(missing_text(c.op, "event", "a string")));
    done(json(c.s.listeners.listen(*event)));
}

void unlisten_op(const ShellCall& c, OpDone done) {
    auto event = string_arg(c.args, "event");
    auto id = c.args.find("id");
    if (!event)
        return done(std::unexpected(missing_text(c.op, "event", "a string")));
    if (id == c.args.end() || !id->is_number_integer())
        return done(std::unexpected(missing_text(c.op, "id", "an integer")));
    c.s.listeners.unlisten(*event, id->get<std::int64_t>());
    done(json(nullptr));
}

void picker_op(const ShellCall& c, OpDone done) {
    PickerOptions options{bool_arg(c.args, "directory"), bool_arg(c.args, "multiple"),
                          string_arg(c.args, "title")};
    c.s.picker->open_picker(options, std::move(done));
}

void user_check_status_op(const ShellCall& c, OpDone done) {
    // A missing verifier is a normal status record with is_available false, not an error; the
    // status operation succeeds either way.
    if (c.s.verifier == nullptr)
        return done(unavailable_status(BIOMETRIC_UNAVAILABLE_TEXT));
    c.s.verifier->query([done](platform::VerifyResult r) {
        done(r ? available_status(SYSTEM_CHECK_TYPE) : unavailable_status(r.error().text));
    });
}

void user_check_op(const ShellCall& c, OpDone done) {
    auto reason = string_arg(c.args, "reason");
    if (!reason)
        return done(std::unexpected(missing_text(c.op, "reason", "a string")));
    // Copied out of the call because the lambda below may outlive it.
    VerificationMark* verified = c.s.verified;
    if (c.s.verifier == nullptr)
        return done(std::unexpected(std::string(BIOMETRIC_UNAVAILABLE_TEXT)));
    // The reason picks the prompt; whether the sign-in may stand in for a biometric is the system's own
    // choice here, as its agent asks for whatever the user's sign-in takes.
    c.s.verifier->verify(*reason, [done, verified](platform::VerifyResult r) {
        if (!r) {
            log::debug(log::TARGET_LIB, "The system's check of the user did not pass: {}", r.error().text);
            return done(std::unexpected(r.error().text));
        }
        // Marked before the answer goes out, so a command the page sends on receiving it already
        // finds the check recent.
        if (verified != nullptr)
            verified->mark();
        done(json(nullptr));
    });
}

void open_url_op(const ShellCall& c, OpDone done) {
    auto url = string_arg(c.args, "url");
    if (!url)
        return done(std::unexpected(missing_text(c.op, "url", "a string")));
    // Control characters, spaces and DEL are refused before the scope patterns are tried. The
    // bytes are read as unsigned, since a signed char would make UTF-8 bytes from 0x80 up negative
    // and so refuse them as well.
    for (unsigned char ch : *url) {
        if (ch <= 0x20 || ch == 0x7f)
            return done(std::unexpected("URL " + *url + " is not allowed by the shell-open scope"));
    }
    if (!scope_allows(c.scope, *url))
        return done(std::unexpected("URL " + *url + " is not allowed by the shell-open scope"));
    done(c.s.window.open_url(*url));
}

// Every shell operation this shell carries out, by name (the permission table grants more).
struct ShellOperation {
    std::string_view name;
    void (*run)(const ShellCall& call, OpDone done);
};
constexpr ShellOperation SHELL_OPERATIONS[] = {
    {"event:listen", listen_op},
    {"event:unlisten", unlisten_op},
    {"app:version", [](const ShellCall& c, OpDone done) { done(json(c.s.version)); }},
    {"window:set_focus", [](const ShellCall& c, OpDone done) { done(c.s.window.focus_window()); }},
    {"window:start_dragging", [](const ShellCall& c, OpDone done) { done(c.s.window.start_dragging()); }},
    {"window:toggle_maximize", [](const ShellCall& c, OpDone done) { done(c.s.window.toggle_maximize()); }},
    {"dialog:open", picker_op},
    {"biometric:status", user_check_status_op},
    {"biometric:authenticate", user_check_op},
    {"shell:open", open_url_op},
};

}  // namespace

void run_shell_operation(BridgeServices& s, const std::string& op, const json& args,
                         const CommandScope* scope, OpDone done) {
    for (const auto& operation : SHELL_OPERATIONS) {
        if (operation.name == op)
            return operation.run(ShellCall{s, op, args, scope}, std::move(done));
    }
    // Reached by an operation that was permitted but has no entry in the table.
    done(std::unexpected(unsupported_text(op)));
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view message) {
    // With exceptions off, malformed text yields a discarded value, which the next test turns into
    // an error answer.
    json msg = json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
        return std::unexpected(
            std::string("Invalid bridge message: expected {\"cmd\": string, \"args\": object}"));
    // Missing or null "args" become an empty object, so {"cmd":"app:version"} is valid, while an
    // array or a string is refused below. Handlers can therefore look up keys without testing the
    // type first.
    PageMessage parsed{msg["cmd"].get<std::string>(), msg.contains("args") ? msg["args"] : json::object()};
    if (parsed.args.is_null())
        parsed.args = json::object();
    if (!parsed.args.is_object())
        return std::unexpected(std::string("Invalid bridge message: \"args\" must be an object"));
    return parsed;
}

void handle_page_message(BridgeServices& s, std::string_view message, Origin origin,
                         std::function<void(std::string)> answer) {
    auto parsed = parse_page_message(message);
    if (!parsed)
        return answer(err_text(parsed.error()));
    const std::string cmd = std::move(parsed->cmd);
    json args = std::move(parsed->args);

    if (is_shell_operation(cmd)) {
        auto decision = check_operation(s.permissions, cmd, "main", origin);
        if (!decision.allowed) {
            log::debug(log::TARGET_LIB, "Refused shell operation {}", cmd);
            return answer(err_text(refusal_text(cmd)));
        }
        // The scope comes from the permission that allowed the call; of the operations in the
        // table only shell:open reads it.
        return run_shell_operation(s, cmd, args, decision.scope,
                                   [answer](OpResult r) { answer(r ? ok_text(*r) : err_text(r.error())); });
    }
    // Stands before the dispatcher, so foreign content gets this same refusal whether or not the
    // command exists.
    if (origin != Origin::Local)
        return answer(err_text(FOREIGN_CONTENT_TEXT));

    commands::CommandContext ctx{s.platform, s.shell, s.runtime.load(), s.tasks};
    commands::Reply reply(
        [answer](const commands::Answer& v) {
            // Wrapped as ordered JSON so that the members keep the order of the answer's record.
            nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
            wrapped["ok"] = v;
            answer(wrapped.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        },
        [answer](const commands::Answer& v) {
            // A string error is passed on as it is; any other value is first written as JSON text,
            // so {"code":1} reaches the page as a string holding that text, and "err" is a string
            // in both cases.
            answer(err_text(v.is_string()
                                ? v.get<std::string>()
                                : v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        });
    if (!commands::dispatch_command(ctx, cmd, args, reply))
        answer(err_text(commands::unknown_command_text(cmd)));
}

}  // namespace zul::app
