#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarvane {

// The ways a service request fails, each with one display text.
enum class HttpFailure {
    Builder,  // "builder error": the address or a header cannot form a request; nothing is sent
    Send,     // "error sending request for url (ADDRESS)": connect, TLS, send, status and headers
    Redirect, // "error following redirect for url (ADDRESS)": too many or an unusable target
    Decode,   // "error decoding response body": the body cannot be read or is not what is expected
    TooLarge, // "response body too large": longer than the request's body_limit, or announced so
    TimedOut, // "operation timed out for url (ADDRESS)": past one of the request's TransferLimits
};

// The display text; `url` is shown for the failures of a request that has begun to be sent.
std::string http_error_text(HttpFailure failure, std::string_view url = {});

// A failed request: its display text and which failure it is.
struct HttpError : Error {
    explicit HttpError(HttpFailure failure, std::string_view url = {});
    HttpFailure failure;
};

// `baseUrl` without the "/" characters at its end; nothing else changes.
std::string trim_base_url(std::string_view base_url);

// A body handed over piece by piece. Each call of `next_piece` gives the next piece, which stays
// valid until the following call; an empty piece ends the body. `length` is the sum of the pieces.
struct StreamedBody {
    std::uint64_t length = 0;
    std::function<std::span<std::uint8_t const>()> next_piece;
    // The size of the pieces, so that the transfer takes about one at a time; 0 lets it choose.
    std::size_t piece_size = 0;
};

// No body, the whole body, or a streamed one. A POST sends its body with Content-Length, never
// with chunked transfer coding; a GET has none.
using RequestBody = std::variant<std::monostate, Bytes, StreamedBody>;

// The longest reply body read: every reply is JSON of a few kilobytes, so anything near this is a
// broken server or proxy, refused as a body that cannot be decoded.
inline constexpr std::size_t LongestReplyBody = 32 * 1024 * 1024;

// When a transfer gives up on a server: no connection within `connect_timeout`, or fewer than
// `low_speed_bytes` a second for `low_speed_time`. Zero is never, the library's default.
struct TransferLimits {
    std::chrono::milliseconds connect_timeout{0};
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};

    bool operator==(TransferLimits const&) const = default;
};

// A JSON POST (the code exchange) is a POST with the JSON text as its body and the header
// Content-Type: application/json.
struct HttpRequest {
    std::string method{}; // "GET" or "POST"
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{}; // sent in this order
    RequestBody body{};
    // Called once when the final reply's status and headers have arrived (never for a redirect
    // that is followed), before any of its body is read.
    std::function<void(long status)> on_response_headers{};
    // The most reply body bytes to take in; a longer body ends the transfer as TooLarge, and a
    // reply whose Content-Length is longer ends it before any of its body is read. 0 keeps the
    // bound of every service reply, LongestReplyBody, past which the body is undecodable.
    std::size_t body_limit = 0;
    TransferLimits limits{};
};

struct HttpResponse {
    long status = 0;
    Bytes body;
};

// One client per command call, with the library's defaults and nothing of the program's own:
// no time-out (unless the request sets its limits), no retry, no user agent, Accept: */*, at most 10
// redirects, proxy from the environment, TLS verified against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR replace its file and folder, as they do for OpenSSL's own programs). Every connection
// sends TCP keep-alive probes after 60 s of silence, every 10 s; 6 unanswered ones end the request as a
// failed send, so a connection whose peer vanished never holds a request for ever.
class HttpClient {
  public:
    static Result<HttpClient> create();
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Sends the request, follows redirects, and reads the whole reply body (at most
    // LongestReplyBody). An exception thrown by one of the request's callbacks ends the transfer
    // and is rethrown here.
    Result<HttpResponse, HttpError> send(HttpRequest const& request);

  private:
    struct State;
    explicit HttpClient(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// "Bearer " and the token exactly as passed.
std::pair<std::string, std::string> bearer_header(std::string_view token);

// Adds Content-Type: application/gzip after the headers already there.
void set_gzip_content_type(HttpRequest& request);

// The body as exactly one JSON value with only whitespace around it; else the decode failure.
Result<nlohmann::json> http_response_json(HttpResponse const& response);

// Sends the request on a new client and gives the reply's one JSON value written anew as compact
// JSON, whatever the status: the answer of the commands that pass the service's reply through.
Result<std::string> fetch_json_answer(HttpRequest const& request);

} // namespace quarvane
