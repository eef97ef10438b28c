/*
 * Performs one blocking HTTPS GET on a fresh libcurl handle and sorts the outcome into a response
 * or a categorised error. https_get configures the handle and gives curl a Transfer on its stack;
 * while curl_easy_perform runs, on_header decides which header block is the final one and on_body
 * stores bytes only after that decision. Either callback stops the transfer by returning 0 and
 * leaves the reason in the Transfer, which https_get consults before curl's own result code. The
 * library's global set-up is done once per process.
 */
#include "commands/update/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zul::commands::update {
namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Follows far enough for a mirror hop or two, short enough that a loop ends quickly.
constexpr long MAX_REDIRECTS = 10;

// Header names compare without regard to case, and HTTP/2 sends them in lower case. The length
// test comes first so that text[i] stays in range.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, so a char with its high
        // bit set must go through unsigned char.
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Returns a view into the argument. Line ends are stripped at the back because curl hands over
// each header line with its CR LF; a block's closing line therefore trims to empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What the callbacks learn while curl runs.  A header block ends with an empty line; the block that is
// neither interim (1xx) nor a redirect curl is about to follow is the final response, and only its body
// is kept.
struct Transfer {
    // Borrowed from https_get's handle, so that on_header can ask for the response code.
    CURL* curl = nullptr;
    const FetchOptions* options = nullptr;
    bool block_has_location = false;
    // Unset when the block has no usable Content-Length; the limit is then enforced by on_body
    // alone.
    std::optional<std::uint64_t> block_content_length;
    // Also separates the error kinds afterwards: a failure before this is set is Network, one
    // after it is Body.
    bool final_seen = false;
    // The two abort reasons are recorded here because curl reports either abort just as a write
    // error.
    bool status_refused = false;
    bool over_limit = false;
    long status = 0;
    std::string body;
};

// Called by curl once per header line. Returning anything but len makes curl abort the transfer,
// so ignored lines return len too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    const std::string_view line(data, len);
    if (t.final_seen)
        return len;  // trailers
    // A status line opens a new block, so what the previous one said is dropped. After a 302 with
    // a Location and a length, the 200 that follows starts with neither.
    if (starts_with_nocase(line, "HTTP/")) {
        t.block_has_location = false;
        t.block_content_length.reset();
        return len;
    }
    if (starts_with_nocase(line, "location:")) {
        // 9 is the length of "location:". A blank value counts as no Location, so such a 3xx is
        // taken as the final response.
        t.block_has_location = !trim(line.substr(9)).empty();
        return len;
    }
    if (starts_with_nocase(line, "content-length:")) {
        const auto value = trim(line.substr(15));
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be digits: "12abc" stops early at 'a' and leaves the length unset,
        // as does a number beyond 64 bits.
        if (ec == std::errc() && end == value.data() + value.size())
            t.block_content_length = n;
        return len;
    }
    // Other header lines are of no interest; past this point the line is the empty one that closes
    // the block.
    if (!trim(line).empty())
        return len;

    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200)
        return len;
    // Both conditions matter: a 304 normally carries no Location, so curl does not follow it and
    // it must be kept as final.
    if (code >= 300 && code < 400 && t.block_has_location)
        return len;  // followed by curl
    t.final_seen = true;
    t.status = code;
    // An unset accept_status accepts every code. The status is judged before the size, so a
    // refused 404 with a huge Content-Length is reported as Status, not Body.
    if (t.options->accept_status && !t.options->accept_status(code)) {
        t.status_refused = true;
        return 0;  // aborts the transfer: the body is not wanted
    }
    // Refuses an oversized body before any of it is received. With a limit of 1000, a declared
    // 1000 passes and 1001 stops here.
    if (t.block_content_length && *t.block_content_length > t.options->max_body_bytes) {
        t.over_limit = true;
        return 0;
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    // Bytes that belong to no final response are dropped but reported as consumed, or curl would
    // abort.
    if (!t.final_seen)
        return len;
    // The stored size never exceeds the limit, so the subtraction cannot wrap, whereas adding len
    // to the size could. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11
    // is refused whole.
    if (len > t.options->max_body_bytes - t.body.size()) {
        t.over_limit = true;
        return 0;
    }
    t.body.append(data, len);
    return len;
}

// For failures before any request is sent, hence the status 0.
std::unexpected<FetchError> client_error(std::string message) {
    return std::unexpected(FetchError{FetchFailure::Client, std::move(message), 0});
}

// call_once makes concurrent first calls wait for a single initialisation. The result is kept, so
// a failed set-up is reported by each later call as well and is not retried.
bool global_init_ok() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

}  // namespace

// Blocks until the transfer ends, with the callbacks running inside curl_easy_perform, so
// `options` needs to live only as long as this call. A timeout of zero means no time limit to
// curl.
FetchResult https_get(std::string_view url, const FetchOptions& options) {
    if (!global_init_ok())
        return client_error("could not initialise the HTTPS library");
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return client_error("could not create the HTTPS client");
    CURL* curl = handle.get();

    // curl reads the URL as a C string: an embedded NUL would quietly fetch a different address.
    if (url.find('\0') != std::string_view::npos)
        return std::unexpected(FetchError{FetchFailure::Network, "URL contains a NUL character", 0});
    // The view need not end in a NUL, so curl gets its C string from an owned copy.
    const std::string url_text(url);
    std::string ca_text;
    if (options.ca_bundle)
        ca_text = options.ca_bundle->string();

    Transfer transfer;
    transfer.curl = curl;
    transfer.options = &options;
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURLcode rc = CURLE_OK;
    // The first failure sticks and later options are skipped, so a single check after the list is
    // enough. curl_easy_setopt is variadic and reads numeric options as long, which is why the
    // numbers are written 1L or cast.
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(curl, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, url_text.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing the directory too makes the given file replace the default roots; a certificate
    // directory built into libcurl would otherwise still be consulted.
    if (options.ca_bundle) {
        set(CURLOPT_CAINFO, ca_text.c_str());
        set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Worker threads: no signals for time-outs; curl's own sockets never raise SIGPIPE.
    set(CURLOPT_NOSIGNAL, 1L);
    // A proxy's CONNECT answer must not be taken for the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (rc != CURLE_OK)
        return client_error(curl_easy_strerror(rc));

    rc = curl_easy_perform(curl);

    // The flags come before rc: a deliberate abort also leaves an error in rc, and its text would
    // hide the real reason.
    if (transfer.status_refused)
        return std::unexpected(FetchError{FetchFailure::Status, {}, transfer.status});
    if (transfer.over_limit)
        return std::unexpected(FetchError{
            FetchFailure::Body,
            fmt::format("the response body is larger than the limit of {} bytes", options.max_body_bytes),
            transfer.status});
    if (rc != CURLE_OK) {
        // curl may fail without filling the buffer, in which case the generic text for the code
        // stands in.
        std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        // A time-out during the TLS handshake gives Network with status 0; one halfway through the
        // body of a 200 gives Body with status 200.
        const auto kind = transfer.final_seen ? FetchFailure::Body : FetchFailure::Network;
        return std::unexpected(FetchError{kind, std::move(message), transfer.status});
    }
    if (!transfer.final_seen) {
        // Only a response without a header block gets here; judge it by what curl recorded.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
        if (options.accept_status && !options.accept_status(transfer.status))
            return std::unexpected(FetchError{FetchFailure::Status, {}, transfer.status});
    }
    return FetchResponse{transfer.status, std::move(transfer.body)};
}

std::string status_text(long status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100:
            phrase = "Continue";
            break;
        case 101:
            phrase = "Switching Protocols";
            break;
        case 200:
            phrase = "OK";
            break;
        case 201:
            phrase = "Created";
            break;
        case 202:
            phrase = "Accepted";
            break;
        case 203:
            phrase = "Non-Authoritative Information";
            break;
        case 204:
            phrase = "No Content";
            break;
        case 205:
            phrase = "Reset Content";
            break;
        case 206:
            phrase = "Partial Content";
            break;
        case 300:
            phrase = "Multiple Choices";
            break;
        case 301:
            phrase = "Moved Permanently";
            break;
        case 302:
            phrase = "Found";
            break;
        case 303:
            phrase = "See Other";
            break;
        case 304:
            phrase = "Not Modified";
            break;
        case 305:
            phrase = "Use Proxy";
            break;
        case 307:
            phrase = "Temporary Redirect";
            break;
        case 308:
            phrase = "Permanent Redirect";
            break;
        case 400:
            phrase = "Bad Request";
            break;
        case 401:
            phrase = "Unauthorized";
            break;
        case 402:
            phrase = "Payment Required";
            break;
        case 403:
            phrase = "Forbidden";
            break;
        case 404:
            phrase = "Not Found";
            break;
        case 405:
            phrase = "Method Not Allowed";
            break;
        case 406:
            phrase = "Not Acceptable";
            break;
        case 407:
            phrase = "Proxy Authentication Required";
            break;
        case 408:
            phrase = "Request Timeout";
            break;
        case 409:
            phrase = "Conflict";
            break;
        case 410:
            phrase = "Gone";
            break;
        case 411:
            phrase = "Length Required";
            break;
        case 412:
            phrase = "Precondition Failed";
            break;
        case 413:
            phrase = "Content Too Large";
            break;
        case 414:
            phrase = "URI Too Long";
            break;
        case 415:
            phrase = "Unsupported Media Type";
            break;
        case 416:
            phrase = "Range Not Satisfiable";
            break;
        case 417:
            phrase = "Expectation Failed";
            break;
        case 421:
            phrase = "Misdirected Request";
            break;
        case 422:
            phrase = "Unprocessable Content";
            break;
        case 426:
            phrase = "Upgrade Required";
            break;
        case 500:
            phrase = "Internal Server Error";
            break;
        case 501:
            phrase = "Not Implemented";
            break;
        case 502:
            phrase = "Bad Gateway";
            break;
        case 503:
            phrase = "Service Unavailable";
            break;
        case 504:
            phrase = "Gateway Timeout";
            break;
        case 505:
            phrase = "HTTP Version Not Supported";
            break;
        // Keeps phrase from reaching the formatter as null: 418 becomes "418 <unknown status
        // code>".
        default:
            phrase = "<unknown status code>";
            break;
    }
    return fmt::format("{} {}", status, phrase);
}

}  // namespace zul::commands::update
