#include "service/http.h"
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/tcp.h>
#include <random>
#include <span>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvane {
namespace {

using testing::http_reply;
using testing::LoopbackConnection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::RefusedPort;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string text_of(Bytes const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Sends one request with a client of its own; the answer as "STATUS BODY" or the error text.
std::string send_text(HttpRequest const& request) {
    auto client = HttpClient::create();
    if (!client)
        return "(no client) " + client.error_text();
    auto response = client->send(request);
    if (!response)
        return response.error_text();
    // E.g. a 200 with the body "{}" gives "200 {}".
    return std::to_string(response->status) + " " + text_of(response->body);
}

LoopbackServer::Handler always(std::string reply) {
    // The reply string is copied into the handler, so every connection gets the same answer.
    return LoopbackServer::replying([reply](ReceivedRequest const&) { return reply; });
}

TEST(TrimBaseUrl, RemovesOnlyTheSlashesAtTheEnd) {
    struct Row {
        std::string_view base_url, want;
    };
    // Only '/' is removed; spaces, tabs and backslashes stay, and an address made of slashes alone
    // becomes empty.
    constexpr Row rows[] = {
        {"https://a.example", "https://a.example"},
        {"https://a.example/", "https://a.example"},
        {"https://a.example///", "https://a.example"},
        {"https://a.example/base/", "https://a.example/base"},
        {"https://a.example/ ", "https://a.example/ "},
        {"https://a.example/\t", "https://a.example/\t"},
        {"https://a.example/\\", "https://a.example/\\"},
        {"//a//b//", "//a//b"},
        {"/", ""},
        {"///", ""},
        {"", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.base_url});
        EXPECT_EQ(trim_base_url(row.base_url), row.want);
    }
}

TEST(HttpErrorText, NamesTheAddressOnlyForRequestsOnTheirWay) {
    // Only Send, Redirect and TimedOut name the address; builder, decode and size errors never do.
    EXPECT_EQ(http_error_text(HttpFailure::Builder, "http://x/"), "builder error");
    EXPECT_EQ(http_error_text(HttpFailure::Send, "http://x/a"), "error sending request for url (http://x/a)");
    EXPECT_EQ(http_error_text(HttpFailure::Redirect, "http://x/a"),
              "error following redirect for url (http://x/a)");
    EXPECT_EQ(http_error_text(HttpFailure::Decode, "http://x/a"), "error decoding response body");
    EXPECT_EQ(http_error_text(HttpFailure::TooLarge, "http://x/a"), "response body too large");
    EXPECT_EQ(http_error_text(HttpFailure::TimedOut, "http://x/a"),
              "operation timed out for url (http://x/a)");
}

TEST(BearerHeader, KeepsTheTokenExactly) {
    // An empty token still gives "Bearer " with its space.
    EXPECT_EQ(bearer_header(""), (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
    EXPECT_EQ(bearer_header(" a b\t").second, "Bearer  a b\t");
}

TEST(HttpClient, SendsNothingForAnAddressOrHeaderThatCannotFormARequest) {
    LoopbackServer server{always(http_reply(200, "{}"))};
    std::string const live = server.base_url() + "/api/uploader/groups";
    std::string const port = std::to_string(server.port());
    struct Row {
        std::string url;
        std::string header_value;
    };
    // No scheme or host, schemes other than http, an empty host, a port past 65535, a space or NUL
    // in the path, and header values holding line breaks, NUL or other control bytes.
    std::vector<Row> const rows = {
        {"/api/uploader/groups", "Bearer t"},
        {"", "Bearer t"},
        {"127.0.0.1:" + port + "/api/uploader/groups", "Bearer t"},
        {"ftp://127.0.0.1:" + port + "/", "Bearer t"},
        {"file:///etc/passwd", "Bearer t"},
        {"mailto:someone@example.org", "Bearer t"},
        {"http://", "Bearer t"},
        {"http://127.0.0.1:99999/", "Bearer t"},
        {"http://127.0.0.1:" + port + "/a b", "Bearer t"},
        {std::string{"http://127.0.0.1:"} + port + std::string{"/\0x", 3}, "Bearer t"},
        {live, "Bearer a\nb"},
        {live, "Bearer a\r"},
        {live, std::string{"Bearer \0", 8}},
        {live, "Bearer \x1f"},
        {live, "Bearer \x7f"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url + " / " + row.header_value);
        HttpRequest request{"GET", row.url, {{"Authorization", row.header_value}}};
        // Each is refused as "builder error".
        EXPECT_EQ(send_text(request), "builder error");
    }
    // PUT is refused too, and so is a header name with a space in it.
    EXPECT_EQ(send_text({"PUT", live, {}}), "builder error");
    EXPECT_EQ(send_text({"GET", live, {{"Bad Name", "x"}}}), "builder error");
    // The live server saw no connection, so every one of these checks runs before connecting.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, SendsTabsAndBytesAboveAsciiInHeaderValues) {
    LoopbackServer server{always(http_reply(200, "{}"))};
    // A tab and bytes above ASCII pass through unchanged.
    HttpRequest request{"GET", server.base_url() + "/x", {{"Authorization", "Bearer a\tb\xc3\xa9\xff"}}};
    EXPECT_EQ(send_text(request), "200 {}");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer a\tb\xc3\xa9\xff");
}

TEST(HttpClient, SendsAcceptAnyAndNoHeadersOfItsOwn) {
    LoopbackServer server{always(http_reply(200, "[]"))};
    HttpRequest request{"GET", server.base_url() + "/api/uploader/groups", {bearer_header("")}};
    EXPECT_EQ(send_text(request), "200 []");
    ASSERT_EQ(server.requests().size(), 1u);
    auto const received = server.requests()[0];
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.target, "/api/uploader/groups");
    // The client adds Accept itself; searching the raw head with CRLF on both sides checks the
    // exact line, including the empty token's trailing space.
    EXPECT_NE(received.head.find("\r\nAccept: */*\r\n"), std::string::npos) << received.head;
    EXPECT_NE(received.head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << received.head;
    // None of these is sent unless the request lists it.
    for (char const* absent : {"User-Agent", "Expect", "Accept-Encoding", "Content-Type", "Content-Length",
                               "Transfer-Encoding", "Cookie", "Referer"}) {
        EXPECT_FALSE(received.header(absent)) << absent << " in " << received.head;
    }
}

TEST(HttpClient, PostsAWholeBodyWithItsLength) {
    LoopbackServer server{always(http_reply(200, "true"))};
    // 300,000 bytes from a generator seeded with 7, so every run sends the same data and any byte
    // value can occur.
    std::string payload(300'000, '\0');
    std::mt19937 random{7};
    for (auto& byte : payload)
        byte = static_cast<char>(random());

    struct Row {
        char const* label;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        char const* content_type; // nullptr: none sent
    };
    std::vector<Row> const rows = {
        {"gzip", {bearer_header("t"), {"Content-Type", "application/gzip"}}, payload, "application/gzip"},
        {"json", {{"Content-Type", "application/json"}}, R"({"code":"abc"})", "application/json"},
        {"empty", {}, "", nullptr},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        SCOPED_TRACE(row.label);
        HttpRequest request{"POST", server.base_url() + "/in", row.headers};
        request.body = bytes_of(row.body);
        EXPECT_EQ(send_text(request), "200 true");
        ASSERT_EQ(server.requests().size(), i + 1);
        auto const received = server.requests()[i];
        EXPECT_EQ(received.method, "POST");
        // Even the empty body gets "Content-Length: 0".
        EXPECT_EQ(received.header("Content-Length"), std::to_string(row.body.size()));
        EXPECT_FALSE(received.header("Transfer-Encoding"));
        EXPECT_FALSE(received.header("Expect"));
        // Content-Type is sent only when the request lists it; the client never picks one.
        EXPECT_EQ(received.header("Content-Type"),
                  row.content_type ? std::optional<std::string>{row.content_type} : std::nullopt);
        EXPECT_TRUE(received.body == row.body);
    }
}

// A streamed body that hands out `payload` in pieces of `piece` bytes and notes each.
StreamedBody pieces_of(std::string const& payload, std::size_t piece, std::vector<std::string>& steps,
                       std::size_t piece_size_hint) {
    // Shared, so that every copy of the callable advances the same position.
    auto offset = std::make_shared<std::size_t>(0);
    return StreamedBody{payload.size(),
                        [&payload, piece, &steps, offset] {
                            // The last pull may be shorter; once everything is handed out, each
                            // further pull gives 0 bytes.
                            std::size_t const count = std::min(piece, payload.size() - *offset);
                            // Points into `payload` without copying, so payload and steps must
                            // outlive the request.
                            std::span<std::uint8_t const> const taken{
                                reinterpret_cast<std::uint8_t const*>(payload.data()) + *offset, count};
                            *offset += count;
                            steps.push_back("pull " + std::to_string(piece) + " " + std::to_string(count));
                            return taken;
                        },
                        piece_size_hint};
}

TEST(HttpClient, StreamsABodyPulledOnePieceAtATime) {
    LoopbackServer server{always(http_reply(201, "{}"))};
    constexpr std::size_t Piece = 262'144;
    // Empty, exactly one piece, one byte over, and a length 5 bytes short of three pieces.
    for (std::size_t const length : {std::size_t{0}, Piece, Piece + 1, 3 * Piece - 5}) {
        SCOPED_TRACE(length);
        std::string payload(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        std::vector<std::string> steps;
        HttpRequest request{"POST", server.base_url() + "/upload", {{"Content-Type", "application/gzip"}}};
        request.body = pieces_of(payload, Piece, steps, Piece);
        request.on_response_headers = [&](long status) {
            steps.push_back("headers " + std::to_string(status));
        };
        auto const before = server.requests().size();
        EXPECT_EQ(send_text(request), "201 {}");
        ASSERT_EQ(server.requests().size(), before + 1);
        auto const received = server.requests().back();
        EXPECT_EQ(received.header("Content-Length"), std::to_string(length));
        EXPECT_FALSE(received.header("Transfer-Encoding"));
        EXPECT_TRUE(received.body == payload);

        std::vector<std::string> want;
        // For 3 × 262,144 − 5 = 786,427 bytes: pulls of 262144, 262144 and 262139.
        for (std::size_t sent = 0; sent < length; sent += Piece)
            want.push_back("pull 262144 " + std::to_string(std::min(Piece, length - sent)));
        // The status is reported once, only after the whole body has been pulled.
        want.push_back("headers 201");
        // The transfer may ask once more after the last byte; that pull gives nothing.
        if (steps.size() == want.size() + 1 && steps[want.size() - 1] == "pull 262144 0")
            steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(want.size() - 1));
        EXPECT_EQ(steps, want);
    }
}

TEST(HttpClient, CopiesAPieceLargerThanItsBufferInSeveralReads) {
    LoopbackServer server{always(http_reply(201, "{}"))};
    std::string payload(600'000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 23);
    std::vector<std::string> steps;
    HttpRequest request{"POST", server.base_url() + "/upload", {}};
    // No size hint: the library's own buffer is smaller than a piece.
    request.body = pieces_of(payload, 262'144, steps, 0);
    EXPECT_EQ(send_text(request), "201 {}");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_TRUE(server.requests().back().body == payload);
    // The transfer may stop at the declared length without asking for the empty piece.
    if (!steps.empty() && steps.back() == "pull 262144 0")
        steps.pop_back();
    // 600,000 = 2 × 262,144 + 75,712: three pulls, however many reads the library makes of each
    // piece.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"pull 262144 262144", "pull 262144 262144", "pull 262144 75712"}));
}

TEST(HttpClient, RethrowsWhatABodySourceThrows) {
    LoopbackServer server{always(http_reply(200, "{}"))};
    HttpRequest request{"POST", server.base_url() + "/upload", {}};
    request.body =
        StreamedBody{10, []() -> std::span<std::uint8_t const> { throw std::runtime_error("disk gone"); }};
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error_text();
    // The exception leaves send as it was thrown instead of becoming an error result.
    EXPECT_THROW((void)client->send(request), std::runtime_error);
}

TEST(HttpClient, RefusesAReplyBodyPastItsLimitWithoutHoldingIt) {
    // LongestReplyBody spaces, the padding every route uses.
    std::string const longest(LongestReplyBody, ' ');
    LoopbackServer server{LoopbackServer::replying([&](ReceivedRequest const& request) {
        if (request.target == "/at-limit")
            return http_reply(200, longest.substr(0, LongestReplyBody - 2) + "[]");
        if (request.target == "/unsized")
            return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + longest + "  []";
        // Two bytes over, with the length announced.
        return http_reply(200, longest + "[]");
    })};
    for (auto const* target : {"/past-limit", "/unsized"}) {
        SCOPED_TRACE(target);
        // Through fetch_json_answer, a reply that is too long reads as a decode error.
        EXPECT_EQ(fetch_json_answer({"GET", server.base_url() + target, {}}).error_text(),
                  "error decoding response body");
    }
    auto const at_limit = fetch_json_answer({"GET", server.base_url() + "/at-limit", {}});
    ASSERT_TRUE(at_limit) << at_limit.error_text();
    // The answer is the JSON written anew, so the padding spaces are gone.
    EXPECT_EQ(*at_limit, "[]");
}

// A server that sends the head and the start of a body, then nothing until the client leaves.
LoopbackServer::Handler stalling_after(std::string head_and_start) {
    return [head_and_start](LoopbackConnection& connection) {
        // A failed read means the client left before sending a whole request.
        if (!connection.read_request())
            return;
        connection.write(head_and_start);
        // Blocks until the client sends a byte or closes, which keeps the connection open while
        // the client waits.
        connection.read_bytes(1);
    };
}

TEST(HttpClient, RefusesABodyAnnouncedPastItsLimitBeforeReadingIt) {
    struct Row {
        char const* name;
        std::size_t body_limit;
        std::string length;
        HttpFailure want;
    };
    std::vector<Row> const rows = {
        {"the request's own limit", 1000, "1001", HttpFailure::TooLarge},
        {"the limit of every reply", 0, std::to_string(LongestReplyBody + 1), HttpFailure::Decode},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer server{
            stalling_after("HTTP/1.1 200 OK\r\nContent-Length: " + row.length + "\r\n\r\n[]")};
        HttpRequest request{"GET", server.base_url() + "/package", {}};
        request.body_limit = row.body_limit;
        bool headers_reported = false;
        request.on_response_headers = [&](long) { headers_reported = true; };
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error_text();
        auto const response = client->send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().failure, row.want);
        EXPECT_EQ(response.error_text(), http_error_text(row.want));
        // The refusal comes from the announced length, before on_response_headers is called.
        EXPECT_FALSE(headers_reported);
    }
    // At the limit, the body is read.
    LoopbackServer server{always(http_reply(200, std::string(1000, ' ')))};
    HttpRequest request{"GET", server.base_url() + "/package", {}};
    request.body_limit = 1000;
    EXPECT_EQ(send_text(request), "200 " + std::string(1000, ' '));
}

TEST(HttpClient, GivesUpOnAServerThatStopsSendingPastItsLowSpeedLimit) {
    // Less than 1024 bytes a second for 1 second ends the transfer; the connect timeout is long
    // enough not to be the one that fires.
    TransferLimits const limits{.connect_timeout = std::chrono::seconds{5},
                                .low_speed_bytes = 1024,
                                .low_speed_time = std::chrono::seconds{1}};
    struct Row {
        char const* name;
        std::string sent; // before the server stops sending
    };
    // A stall before any reply, one after a head that announces 100,000 bytes, and one 500 bytes
    // into that body.
    std::vector<Row> const rows = {
        {"after the request", ""},
        {"after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"},
        {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'x')},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer server{stalling_after(row.sent)};
        HttpRequest request{"GET", server.base_url() + "/package", {}};
        request.limits = limits;
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error_text();
        auto const response = client->send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().failure, HttpFailure::TimedOut);
        // A timeout names the address, as a send error does.
        EXPECT_EQ(response.error_text(), "operation timed out for url (" + server.base_url() + "/package)");
    }
}

// A port on 127.0.0.1 whose queue of connections waiting to be accepted is full: the system drops
// every further connection attempt unanswered, as a host that is unreachable would.
class FullQueuePort {
  public:
    FullQueuePort() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 lets the system choose; getsockname then reads the chosen port back into address.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        m_port = ntohs(address.sin_port);
        // Non-blocking, so each connect returns at once; their results are not checked, since only
        // filling the queue matters.
        for (int i = 0; i < 3; ++i) {
            int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(filler);
        }
    }
    ~FullQueuePort() {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }
    // Copying would close the same descriptors twice.
    FullQueuePort(FullQueuePort const&) = delete;
    FullQueuePort& operator=(FullQueuePort const&) = delete;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

TEST(HttpClient, GivesUpOnAConnectionThatIsNotTakenWithinItsConnectTimeOut) {
    FullQueuePort unreachable;
    HttpRequest request{"GET", unreachable.base_url() + "/package", {}};
    // With the attempt dropped, only this 500 ms limit can end the connect.
    request.limits = TransferLimits{.connect_timeout = std::chrono::milliseconds{500}};
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error_text();
    auto const response = client->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().failure, HttpFailure::TimedOut);
    EXPECT_EQ(response.error_text(), "operation timed out for url (" + unreachable.base_url() + "/package)");
}

// This process's socket connected to `port` on 127.0.0.1: the client's end of a loopback connection.
int socket_connected_to(int port) {
    // Each entry's name is a descriptor number of this process.
    std::unique_ptr<DIR, int (*)(DIR*)> fds{::opendir("/proc/self/fd"), ::closedir};
    while (auto* entry = ::readdir(fds.get())) {
        // "." and ".." give 0, which the fd > 2 test skips along with standard input, output and
        // error.
        int const fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The server's accepted socket has the client's port as its peer and the listener has no
        // peer, so a peer port equal to the server's port marks the client's socket.
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT of a socket, in that order.
std::string keep_alive_of(int fd) {
    std::string values;
    std::pair<int, int> const options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    for (auto [level, option] : options) {
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(fd, level, option, &value, &length);
        // A failing getsockopt, as for fd −1, leaves −1 in the list.
        values += (values.empty() ? "" : " ") + std::to_string(value);
    }
    return values;
}

// A request waits for its answer as long as the connection lasts; the probes find a dead one.
TEST(HttpClient, ProbesEveryConnectionWithKeepAlive) {
    // Answers with the options of the client's end, read while the client waits for the answer.
    std::atomic<int> port = 0;
    LoopbackServer server{[&port](LoopbackConnection& connection) {
        // Read on the server's side while the client still waits, so the options are those of a
        // live connection.
        if (connection.read_request())
            connection.write(http_reply(200, keep_alive_of(socket_connected_to(port))));
    }};
    // Stored once the server exists and before any request, so the handler reads the real port.
    port = server.port();
    std::string const payload(1000, 'x');
    std::vector<std::string> steps;
    struct Row {
        char const* name;
        HttpRequest request;
    };
    std::vector<Row> rows = {
        {"GET", {"GET", server.base_url() + "/api/uploader/groups", {}}},
        {"POST",
         {"POST", server.base_url() + "/api/uploader/exchange", {{"Content-Type", "application/json"}}}},
        {"streamed POST", {"POST", server.base_url() + "/api/uploader/upload", {}}},
        {"with transfer limits", {"GET", server.base_url() + "/download/latest.json", {}}},
    };
    rows[1].request.body = bytes_of(R"({"code":"c"})");
    // Pieces of 300 bytes from the 1000-byte payload, with no size hint.
    rows[2].request.body = pieces_of(payload, 300, steps, 0);
    rows[3].request.limits = TransferLimits{.connect_timeout = std::chrono::seconds{30},
                                            .low_speed_bytes = 1024,
                                            .low_speed_time = std::chrono::seconds{30}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Keep-alive on, 60 s idle, 10 s between probes and 6 probes, for every kind of request,
        // with transfer limits or without.
        EXPECT_EQ(send_text(row.request), "200 1 60 10 6");
    }
}

TEST(HttpClient, TellsEachFailureByItsKind) {
    RefusedPort refused;
    // Announces 100 bytes, sends one and closes.
    LoopbackServer server{always("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[")};
    struct Row {
        std::string url;
        HttpFailure want;
    };
    std::vector<Row> const rows = {
        {"ftp://127.0.0.1/x", HttpFailure::Builder},
        {refused.base_url() + "/x", HttpFailure::Send},
        {server.base_url() + "/cut", HttpFailure::Decode},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error_text();
        auto const response = client->send({"GET", row.url, {}});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().failure, row.want);
    }
}

TEST(HttpClient, FollowsRedirectsAndReportsOnlyTheFinalReply) {
    LoopbackServer server{LoopbackServer::replying([](ReceivedRequest const& request) {
        if (request.target == "/first")
            return http_reply(302, "", "", {"Location: /second"});
        if (request.target == "/second")
            return http_reply(307, "moved", "text/plain", {"Location: /final"});
        // Echoes the method and body that reached the end, so the reply shows what the redirects
        // did to them.
        return http_reply(404, request.method + " " + request.body, "text/plain");
    })};
    std::vector<long> statuses;
    HttpRequest request{"POST", server.base_url() + "/first", {}};
    request.body = bytes_of("payload");
    request.on_response_headers = [&](long status) { statuses.push_back(status); };
    // 302 turns the POST into a GET without body, which 307 then keeps.
    EXPECT_EQ(send_text(request), "404 GET ");
    // Only the final reply's status is reported; the 302 and 307 are not.
    EXPECT_EQ(statuses, std::vector<long>{404});

    statuses.clear();
    request.url = server.base_url() + "/second";
    // Starting at the 307 keeps both the POST and its body.
    EXPECT_EQ(send_text(request), "404 POST payload");
    EXPECT_EQ(statuses, std::vector<long>{404});
}

TEST(HttpClient, AnswersEachFailureWithItsText) {
    RefusedPort refused;
    LoopbackServer server{LoopbackServer::replying([&](ReceivedRequest const& request) -> std::string {
        std::string const& target = request.target;
        if (target == "/loop")
            return http_reply(302, "", "", {"Location: /loop"});
        if (target == "/to-ftp")
            return http_reply(302, "", "", {"Location: ftp://127.0.0.1/x"});
        if (target == "/to-nowhere")
            return http_reply(302, "", "", {"Location: http://[::1"});
        if (target == "/to-refused")
            return http_reply(301, "", "", {"Location: " + refused.base_url() + "/x"});
        if (target == "/keep-body")
            return http_reply(307, "", "", {"Location: /elsewhere"});
        if (target == "/cut-body")
            return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"ok\":";
        if (target == "/cut-head")
            return "HTTP/1.1 200 OK\r\nContent-Le";
        if (target == "/not-http")
            return "hello there\r\n\r\n";
        return {}; // closes without an answer
    })};
    std::string const base = server.base_url();
    struct Row {
        std::string url;
        bool streamed;
        std::string want;
    };
    // A loop, a non-http target, a Location that does not parse and a 307 that would resend a
    // streamed body fail as redirect errors; a redirect to a refused port is a send error naming
    // the target, not the first address. A close without an answer, a cut-off head or a reply that
    // is not HTTP are send errors.
    std::vector<Row> const rows = {
        {refused.base_url() + "/api/uploader/groups", false,
         "error sending request for url (" + refused.base_url() + "/api/uploader/groups)"},
        {base + "/closed", false, "error sending request for url (" + base + "/closed)"},
        {base + "/cut-head", false, "error sending request for url (" + base + "/cut-head)"},
        {base + "/not-http", false, "error sending request for url (" + base + "/not-http)"},
        {base + "/loop", false, "error following redirect for url (" + base + "/loop)"},
        {base + "/to-ftp", false, "error following redirect for url (" + base + "/to-ftp)"},
        {base + "/to-nowhere", false, "error following redirect for url (" + base + "/to-nowhere)"},
        {base + "/keep-body", true, "error following redirect for url (" + base + "/keep-body)"},
        {base + "/to-refused", false, "error sending request for url (" + refused.base_url() + "/x)"},
        {base + "/cut-body", false, "error decoding response body"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        HttpRequest request{"POST", row.url, {}};
        std::string const payload = "abc";
        std::vector<std::string> steps;
        if (row.streamed) {
            // Only the keep-body row streams; its pulls go into steps, which nothing checks.
            request.body = pieces_of(payload, 3, steps, 0);
        } else {
            request.body = bytes_of(payload);
        }
        EXPECT_EQ(send_text(request), row.want);
    }
    // The first request and ten redirects, then the eleventh redirect is refused.
    auto const requests = server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](ReceivedRequest const& request) { return request.target == "/loop"; }),
              11);
}

TEST(HttpClient, TakesAnyStatusAsAReply) {
    LoopbackServer server{LoopbackServer::replying([](ReceivedRequest const& request) {
        // The status is the path itself, so "/409" answers 409.
        int const status = std::stoi(request.target.substr(1));
        return http_reply(status, "<html>" + std::to_string(status) + "</html>", "text/html");
    })};
    for (int const status : {200, 401, 404, 409, 500, 503}) {
        std::vector<long> seen;
        HttpRequest request{"GET", server.base_url() + "/" + std::to_string(status), {}};
        request.on_response_headers = [&](long code) { seen.push_back(code); };
        // Error statuses are replies, not failures, and their bodies are kept.
        EXPECT_EQ(send_text(request),
                  std::to_string(status) + " <html>" + std::to_string(status) + "</html>");
        // One report per request, carrying the status.
        EXPECT_EQ(seen, std::vector<long>{status});
    }
}

TEST(HttpClient, ReportsTheHeadersBeforeTheBodyArrives) {
    std::mutex mutex;
    std::condition_variable changed;
    bool headers_seen = false;
    LoopbackServer server{[&](LoopbackConnection& connection) {
        if (!connection.read_request())
            return;
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        // Held only while checking: wait_for releases it while waiting, so the client's callback
        // can take it.
        std::unique_lock lock{mutex};
        // The body follows only once the client has reported the headers.
        changed.wait_for(lock, std::chrono::seconds{30}, [&] { return headers_seen; });
        connection.write("{}");
    }};
    HttpRequest request{"GET", server.base_url() + "/", {}};
    // Sets the flag the server waits for before sending the body; a client that reported only
    // after the body would make the server sit out its whole wait.
    request.on_response_headers = [&](long) {
        std::lock_guard lock{mutex};
        headers_seen = true;
        changed.notify_all();
    };
    EXPECT_EQ(send_text(request), "200 {}");
    EXPECT_TRUE(headers_seen);
}

TEST(HttpResponseJson, AcceptsOneValueAndWritesItAnew) {
    struct Row {
        std::string body;
        char const* want; // nullptr: refused
    };
    // Rows that pass show the rewrite: compact output, object keys sorted by their bytes, the last
    // of duplicate keys winning at any depth, integers exact up to the unsigned 64-bit maximum and
    // floating beyond it, and "-0" as 0 while fractions and exponents stay floating. Rows with
    // nullptr are refused: nothing or only whitespace, anything after the value, stray bytes or a
    // form feed before it, comments, trailing commas, single quotes, NaN, an out-of-range number,
    // a leading zero, invalid text bytes, a lone surrogate, and any NUL.
    std::vector<Row> const rows = {
        {"null", "null"},
        {"{\"ok\":true}\n", "{\"ok\":true}"},
        {" \t\r\n[1, 2]\r\n ", "[1,2]"},
        {"\"text\"", "\"text\""},
        {"true", "true"},
        {"-12", "-12"},
        {R"({"z":1,"a":{"y":[],"b":null},"M":2})", R"({"M":2,"a":{"b":null,"y":[]},"z":1})"},
        {R"({"\u00e9":1,"z":2,"~":3,"\u0000":4,"Z":5})",
         "{\"\\u0000\":4,\"Z\":5,\"z\":2,\"~\":3,\"\xc3\xa9\":1}"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":{"x":1},"a":[true]})", R"({"a":[true]})"},
        {R"([{"k":1,"k":{"k":2,"k":3}}])", R"([{"k":{"k":3}}])"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"-0", "0"},
        {"5.0", "5.0"},
        {"1e2", "100.0"},
        {"0.1", "0.1"},
        {"-0.0", "-0.0"},
        {"1.5E-7", "1.5e-07"},
        {"\"\\ud83d\\ude00 \\/ \\n\"", "\"\xf0\x9f\x98\x80 / \\n\""},
        {"", nullptr},
        {" \n ", nullptr},
        {"{} x", nullptr},
        {"{}{}", nullptr},
        {"1 2", nullptr},
        {"<!doctype html><html></html>", nullptr},
        {"\xef\xbb\xbf{}", nullptr},
        {"\f{}", nullptr},
        {"/* note */ {}", nullptr},
        {"{\"a\":1,}", nullptr},
        {"[1,]", nullptr},
        {"'a'", nullptr},
        {"NaN", nullptr},
        {"1e400", nullptr},
        {"01", nullptr},
        {"\"\xff\"", nullptr},
        {"\"\\ud800\"", nullptr},
        {std::string{"{}\0", 3}, nullptr},
        {std::string{"{}\0 x", 5}, nullptr},
        {std::string{"\"a\0\"", 4}, nullptr},
        {"{\"ok\":", nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.body);
        auto const value = http_response_json(HttpResponse{200, bytes_of(row.body)});
        if (row.want) {
            ASSERT_TRUE(value) << value.error_text();
            EXPECT_EQ(value->dump(), row.want);
        } else {
            // On a wrong pass, prints what was accepted.
            ASSERT_FALSE(value) << value->dump();
            EXPECT_EQ(value.error_text(), "error decoding response body");
        }
    }
}

TEST(HttpResponseJson, RefusesNestingDeeperThan128Levels) {
    auto nested = [](std::size_t depth, char open, char close) {
        // depth opening characters, then depth closing ones: nested(3, '[', ']') is "[[[]]]".
        std::string text(depth, open);
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    auto const deepest = http_response_json({200, bytes_of(nested(128, '[', ']'))});
    ASSERT_TRUE(deepest);
    // Written back unchanged at 128 levels.
    EXPECT_EQ(deepest->dump(), nested(128, '[', ']'));
    std::string objects;
    // 128 objects, each holding the next under "a", with 1 at the bottom.
    for (int i = 0; i < 128; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_TRUE(http_response_json({200, bytes_of(objects)}));
    // One level past the limit, and far deeper inputs, are all refused with the same text.
    for (std::size_t const depth : {129u, 100'000u, 1'000'000u}) {
        SCOPED_TRACE(depth);
        auto const value = http_response_json({200, bytes_of(nested(depth, '[', ']'))});
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error_text(), "error decoding response body");
    }
    // Wrapping the 128 objects in one more makes 129 levels, which is refused.
    EXPECT_FALSE(http_response_json({200, bytes_of("{\"a\":" + objects + "}")}));
}

} // namespace
} // namespace quarvane
