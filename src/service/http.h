#pragma once

#include "command/result.h"
#include "service/log_compression.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvane {

// The ways a service request fails, each with one display text.
enum class HttpFailure {
    Builder,  // "builder error": the address or a header cannot form a request; nothing is sent
    Send,     // "error sending request for url (ADDRESS)": connect, TLS, send, status and headers
    Redirect, // "error following redirect for url (ADDRESS)": too many or an unusable target
    Decode,   // "error decoding response body": the body cannot be read or is not what is expected
    TooLarge, // "response body too large": longer than the request's body_limit
};

// The display text; `url` is shown for the failures of a request that has begun to be sent.
std::string http_error_text(HttpFailure failure, std::string_view url = {});

// `baseUrl` without the "/" characters at its end; nothing else changes.
std::string trim_base_url(std::string_view base_url);

// Pulls the next piece of a streamed body into `buffer` (at most `capacity` bytes); 0 ends it.
using BodySource = std::function<std::size_t(std::uint8_t* buffer, std::size_t capacity)>;

// A JSON POST (the code exchange) is a POST with `body` holding the JSON text and the header
// Content-Type: application/json.
struct HttpRequest {
    std::string method{}; // "GET" or "POST"
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{}; // sent in this order
    // The body, either whole or streamed with a known length; both go with Content-Length and
    // never with chunked transfer coding.
    std::optional<Bytes> body{};
    BodySource body_source{};
    std::uint64_t body_length = 0;
    // How much the client asks of body_source at a time: each call fills one piece of this size
    // (the last may be shorter). 0 lets the transfer choose.
    std::size_t stream_piece_size = 0;
    // Called once when the final reply's status and headers have arrived (never for a redirect
    // that is followed), before any of its body is read.
    std::function<void(long status)> on_response_headers{};
    // The most reply body bytes to take in (0: no limit); a longer body ends the transfer.
    std::size_t body_limit = 0;
};

struct HttpResponse {
    long status = 0;
    Bytes body;
};

// One client per command call, with the library's defaults and nothing of the program's own:
// no time-out, no retry, no user agent, Accept: */*, at most 10 redirects, proxy from the
// environment, TLS verified against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// replace its file and folder, as they do for OpenSSL's own programs).
class HttpClient {
  public:
    static Result<HttpClient> create();
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Sends the request, follows redirects, and reads the whole reply body. An exception thrown
    // by one of the request's callbacks ends the transfer and is rethrown here.
    Result<HttpResponse> send(HttpRequest const& request);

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
