#include "service/http.h"

#include "base/ascii.h"
#include "base/json_reading.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quarvane {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

constexpr long MaxRedirects = 10;
constexpr std::size_t SmallestUploadBuffer = 16 * 1024;
constexpr std::size_t LargestUploadBuffer = 2 * 1024 * 1024;
// Writing JSON back recurses once per level: a reply nested far deeper than any record would
// otherwise exhaust the thread's stack.
constexpr int MaxJsonDepth = 128;
// A request waits as long as its connection lasts, and only keep-alive probes tell that a silent
// connection is gone (a pulled cable, a NAT that forgot it): a vanished peer ends the request within
// 60 + 6 * 10 seconds of silence, while a live server that takes long to answer answers the probes.
constexpr long KeepAliveIdleSeconds = 60;
constexpr long KeepAliveIntervalSeconds = 10;
constexpr int KeepAliveProbes = 6;

bool curl_ready() {
    static std::once_flag once;
    static CURLcode status = CURLE_FAILED_INIT;
    std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return status == CURLE_OK;
}

// Only an absolute http or https address forms a request. Parsing it here, with the parser the
// transfer uses, keeps the library from guessing a scheme for a relative text.
CurlUrl parse_web_address(std::string const& url) {
    if (url.find('\0') != std::string::npos)
        return nullptr;
    CurlUrl handle{curl_url()};
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return nullptr;
    char* raw_scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK)
        return nullptr;
    CurlText scheme{raw_scheme};
    if (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0)
        return nullptr;
    return handle;
}

bool is_header_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == ':' || c == ';'; });
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// What one transfer learns while it runs, and the callbacks' view of the request.
struct Transfer {
    CURL* handle = nullptr;
    HttpRequest const* request = nullptr;
    Bytes body;
    bool body_too_long = false; // past LongestReplyBody
    bool too_large = false;     // past the request's own body_limit
    std::exception_ptr callback_failure;

    // The reply whose headers are arriving.
    long status = 0;
    bool has_location = false;
    std::string reply_url;
    // The last complete header block asked for a redirect, which the library now follows.
    bool redirect_pending = false;
    std::string redirecting_url;
    bool any_reply = false;
    bool final_headers = false;

    // What is left of the streamed body's current piece.
    std::span<std::uint8_t const> piece;

    std::size_t body_bound() const {
        return request->body_limit != 0 ? request->body_limit : LongestReplyBody;
    }
    void set_over_bound() { (request->body_limit != 0 ? too_large : body_too_long) = true; }

    void final_headers_arrived() {
        final_headers = true;
        if (request->on_response_headers)
            request->on_response_headers(status);
    }
};

std::string effective_url(CURL* handle) {
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return {};
    return url;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    std::string_view const line{data, length};
    try {
        if (line.starts_with("HTTP/")) {
            transfer.any_reply = true;
            transfer.redirect_pending = false;
            transfer.has_location = false;
            transfer.status = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
            transfer.reply_url = effective_url(transfer.handle);
        } else if (starts_with_ignoring_ascii_case(line, "location:")) {
            transfer.has_location = !trim_ascii_whitespace(line.substr(9)).empty();
        } else if (trim_ascii_whitespace(line).empty() && transfer.status != 0) {
            // The blank line ends a header block: an interim reply, a redirect that the library
            // follows (any 3xx with a Location), or the final reply.
            bool const interim = transfer.status >= 100 && transfer.status < 200;
            bool const redirect = transfer.status >= 300 && transfer.status < 400 && transfer.has_location;
            if (redirect) {
                transfer.redirect_pending = true;
                transfer.redirecting_url = transfer.reply_url;
            } else if (!interim && !transfer.final_headers) {
                // A body announced longer than the bound is refused before any of it is read.
                curl_off_t announced = -1;
                if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                        CURLE_OK &&
                    announced > 0 && static_cast<std::uint64_t>(announced) > transfer.body_bound()) {
                    transfer.set_over_bound();
                    return 0;
                }
                transfer.final_headers_arrived();
            }
            transfer.status = 0;
        }
    } catch (...) {
        transfer.callback_failure = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    std::size_t const limit = transfer.body_bound();
    if (length > limit - std::min(limit, transfer.body.size())) {
        transfer.set_over_bound();
        return 0;
    }
    try {
        transfer.body.insert(transfer.body.end(), reinterpret_cast<std::uint8_t*>(data),
                             reinterpret_cast<std::uint8_t*>(data) + length);
    } catch (...) {
        transfer.callback_failure = std::current_exception();
        return 0;
    }
    return length;
}

// Hands the library the streamed body, a piece at a time, in as many calls as its buffer needs.
std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const capacity = size * count;
    try {
        if (transfer.piece.empty()) {
            transfer.piece = std::get<StreamedBody>(transfer.request->body).next_piece();
            if (transfer.piece.empty())
                return 0;
        }
        std::size_t const handed = std::min(capacity, transfer.piece.size());
        std::memcpy(buffer, transfer.piece.data(), handed);
        transfer.piece = transfer.piece.subspan(handed);
        return handed;
    } catch (...) {
        transfer.callback_failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// The library sets when the keep-alive probes start and how often they go, not how many go unanswered
// before the connection counts as dead; without it, the system's own count would decide.
int on_socket_open(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    int const probes = KeepAliveProbes;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 ? CURL_SOCKOPT_OK
                                                                                       : CURL_SOCKOPT_ERROR;
}

// A body that was pulled from a source cannot be pulled again for a redirect that keeps it.
int on_body_seek(void*, curl_off_t, int) {
    return CURL_SEEKFUNC_CANTSEEK;
}

struct Options {
    CURL* handle;
    bool ok = true;
    template <typename T> void set(CURLoption option, T value) {
        ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
    }
};

// Which failure a failed transfer is, from what it had reached.
HttpError transfer_error(CURLcode code, Transfer const& transfer, std::string const& url) {
    std::string address = transfer.any_reply ? effective_url(transfer.handle) : url;
    if (address.empty())
        address = url;
    // Only a request's own limits time it out; the library's own connect time-out is a failed send.
    if (code == CURLE_OPERATION_TIMEDOUT && transfer.request->limits != TransferLimits{})
        return HttpError{HttpFailure::TimedOut, address};
    if (transfer.final_headers || transfer.body_too_long)
        return HttpError{HttpFailure::Decode};
    if (transfer.redirect_pending) {
        switch (code) {
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_SEND_FAIL_REWIND:
            return HttpError{HttpFailure::Redirect, transfer.redirecting_url};
        default:
            break;
        }
    }
    return HttpError{HttpFailure::Send, address};
}

} // namespace

std::string http_error_text(HttpFailure failure, std::string_view url) {
    std::string text;
    switch (failure) {
    case HttpFailure::Builder:
        return "builder error";
    case HttpFailure::Decode:
        return "error decoding response body";
    case HttpFailure::TooLarge:
        return "response body too large";
    case HttpFailure::Send:
        text = "error sending request";
        break;
    case HttpFailure::Redirect:
        text = "error following redirect";
        break;
    case HttpFailure::TimedOut:
        text = "operation timed out";
        break;
    }
    text.append(" for url (").append(url).append(")");
    return text;
}

HttpError::HttpError(HttpFailure failure, std::string_view url)
    : Error{http_error_text(failure, url)}, failure(failure) {}

std::string trim_base_url(std::string_view base_url) {
    auto const end = base_url.find_last_not_of('/');
    return std::string{base_url.substr(0, end == std::string_view::npos ? 0 : end + 1)};
}

std::pair<std::string, std::string> bearer_header(std::string_view token) {
    return {"Authorization", "Bearer " + std::string{token}};
}

void set_gzip_content_type(HttpRequest& request) {
    request.headers.emplace_back("Content-Type", "application/gzip");
}

struct HttpClient::State {
    CurlEasy handle;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : m_state(std::move(state)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> HttpClient::create() {
    if (!curl_ready())
        return Error{http_error_text(HttpFailure::Builder)};
    CurlEasy handle{curl_easy_init()};
    if (!handle)
        return Error{http_error_text(HttpFailure::Builder)};
    return HttpClient{std::make_unique<State>(State{std::move(handle)})};
}

Result<HttpResponse, HttpError> HttpClient::send(HttpRequest const& request) {
    HttpError const builder_error{HttpFailure::Builder};
    CurlUrl address = parse_web_address(request.url);
    if (!address)
        return builder_error;
    bool const is_post = request.method == "POST";
    if (!is_post && request.method != "GET")
        return builder_error;
    if (!is_post && !std::holds_alternative<std::monostate>(request.body))
        return builder_error;

    bool has_content_type = false;
    CurlList headers{curl_slist_append(nullptr, "Accept: */*")};
    if (!headers)
        return builder_error;
    auto append = [&](std::string const& line) {
        return curl_slist_append(headers.get(), line.c_str()) != nullptr;
    };
    for (auto const& [name, value] : request.headers) {
        if (!is_header_name(name) || !is_header_value(value))
            return builder_error;
        if (starts_with_ignoring_ascii_case(name, "content-type") && name.size() == 12)
            has_content_type = true;
        // "Name;" is how the library is told to send a header with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value))
            return builder_error;
    }
    // The library's own additions that the request must not carry.
    bool appended = append("User-Agent:") && append("Expect:");
    if (is_post && !has_content_type)
        appended = appended && append("Content-Type:");
    if (!appended)
        return builder_error;

    CURL* const handle = m_state->handle.get();
    curl_easy_reset(handle);
    Transfer transfer;
    transfer.handle = handle;
    transfer.request = &request;

    Options options{handle};
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_CURLU, address.get());
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, MaxRedirects);
    options.set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Debian's library reads only its compiled-in trust store; these two are how the system's
    // OpenSSL programs are pointed at another one.
    if (char const* file = std::getenv("SSL_CERT_FILE"); file && *file)
        options.set(CURLOPT_CAINFO, file);
    if (char const* folder = std::getenv("SSL_CERT_DIR"); folder && *folder)
        options.set(CURLOPT_CAPATH, folder);
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    options.set(CURLOPT_TCP_KEEPALIVE, 1L);
    options.set(CURLOPT_TCP_KEEPIDLE, KeepAliveIdleSeconds);
    options.set(CURLOPT_TCP_KEEPINTVL, KeepAliveIntervalSeconds);
    options.set(CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    options.set(CURLOPT_HTTPHEADER, headers.get());
    options.set(CURLOPT_HEADERFUNCTION, on_header_line);
    options.set(CURLOPT_HEADERDATA, &transfer);
    options.set(CURLOPT_WRITEFUNCTION, on_body_data);
    options.set(CURLOPT_WRITEDATA, &transfer);
    if (auto const& limits = request.limits; limits.connect_timeout.count() > 0)
        options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    if (auto const& limits = request.limits;
        limits.low_speed_bytes > 0 && limits.low_speed_time.count() > 0) {
        options.set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
        options.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    }
    if (is_post) {
        options.set(CURLOPT_POST, 1L);
        if (auto const* streamed = std::get_if<StreamedBody>(&request.body)) {
            options.set(CURLOPT_READFUNCTION, on_body_read);
            options.set(CURLOPT_READDATA, &transfer);
            options.set(CURLOPT_SEEKFUNCTION, on_body_seek);
            options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed->length));
            if (streamed->piece_size != 0) {
                auto const buffer =
                    std::clamp(streamed->piece_size, SmallestUploadBuffer, LargestUploadBuffer);
                options.set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(buffer));
            }
        } else {
            static constexpr char Empty[] = "";
            auto const* whole = std::get_if<Bytes>(&request.body);
            bool const given = whole && !whole->empty();
            options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(given ? whole->size() : 0));
            options.set(CURLOPT_POSTFIELDS, given ? reinterpret_cast<char const*>(whole->data()) : Empty);
        }
    } else {
        options.set(CURLOPT_HTTPGET, 1L);
    }
    if (!options.ok)
        return builder_error;

    CURLcode const code = curl_easy_perform(handle);
    // The handle keeps pointers into this call's lists and buffers only until the next reset.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
    if (transfer.callback_failure)
        std::rethrow_exception(transfer.callback_failure);
    if (transfer.too_large)
        return HttpError{HttpFailure::TooLarge};
    if (code != CURLE_OK)
        return transfer_error(code, transfer, request.url);

    // The library takes a reply whose headers end early for a complete one.
    if (!transfer.final_headers)
        return transfer_error(CURLE_RECV_ERROR, transfer, request.url);
    HttpResponse response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

namespace {

// The JSON reader would skip a leading byte-order mark, which is no whitespace.
bool starts_with_byte_order_mark(Bytes const& body) {
    static constexpr std::uint8_t ByteOrderMark[] = {0xef, 0xbb, 0xbf};
    return body.size() >= 3 && std::equal(std::begin(ByteOrderMark), std::end(ByteOrderMark), body.begin());
}

} // namespace

Result<nlohmann::json> http_response_json(HttpResponse const& response) {
    if (!starts_with_byte_order_mark(response.body)) {
        if (auto parsed = parse_json<nlohmann::json>(as_text(response.body), MaxJsonDepth))
            return std::move(parsed->value);
    }
    return Error{http_error_text(HttpFailure::Decode)};
}

Result<std::string> fetch_json_answer(HttpRequest const& request) {
    auto client = TRY(HttpClient::create());
    auto const response = TRY(client.send(request));
    // Written anew straight from the text: the parsed value of a reply of many small values would
    // take many times the reply's size.
    if (!starts_with_byte_order_mark(response.body)) {
        if (auto answer = rewrite_json(as_text(response.body), MaxJsonDepth))
            return std::move(*answer);
    }
    return Error{http_error_text(HttpFailure::Decode)};
}

} // namespace quarvane
