#pragma once
// One HTTPS GET through libcurl with the safety rules the update code relies on: certificate and host
// verification always on, https only (redirects included), a whole-request time-out and a body limit.
// Proxies come from the usual environment variables, as libcurl reads them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zul::commands::update {

// How far a request got before it failed.
enum class FetchFailure {
    Client,   // the client could not be built or configured
    Network,  // no final response: connection, TLS, time-out before the response, redirect errors
    Status,   // the final response's status was refused by FetchOptions::accept_status
    Body,     // the final response arrived but its body could not be read in full (or is over the limit)
};

struct FetchError {
    FetchFailure kind = FetchFailure::Network;
    std::string message;  // the client's own text; empty for Status
    long status = 0;      // the final status code (Status and Body)
};

struct FetchOptions {
    std::chrono::milliseconds timeout{0};  // whole request: connect, redirects, headers and body
    std::size_t max_body_bytes = 0;
    std::optional<std::filesystem::path> ca_bundle;  // unset: the system's roots
    // Decides, as soon as the final response's headers are in, whether its body is wanted at all.
    std::function<bool(long status)> accept_status;
};

struct FetchResponse {
    long status = 0;
    std::string body;
};

using FetchResult = std::expected<FetchResponse, FetchError>;

// Sends one GET for `url` with no headers of our own and follows https redirects; answers the final
// response's status and whole body, or where and why it failed.  Never throws and never follows a
// redirect to another scheme.
FetchResult https_get(std::string_view url, const FetchOptions& options);

// The status code, a blank and its RFC 9110 reason phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase for a code that has none.
std::string status_text(long status);

}  // namespace zul::commands::update
