/*
 * Tests the sign-in flow from the bottom up: state generation and checking, reading callback
 * queries, the loopback server, waiting for the browser's callback, the whole sign_in command on
 * the command runtime, and finally a built invoke binary with curl or headless Chromium as the
 * browser. The test thread usually plays the browser through libcurl or raw sockets while the wait
 * or command runs on its own thread. Hosts record what sign_in asks of them and may run a script
 * against the callback port. After every wait, expect_port_refuses checks that the callback
 * listener is closed again.
 */
#include "command/runtime.h"
#include "fakes/recording_host.h"
#include "service/loopback_server.h"
#include "service/sign_in.h"
#include "support/headless_chromium.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/service_standin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quarvane {
namespace {

using namespace std::chrono_literals;

// What a browser got back from one request.
struct BrowserReply {
    // HTTP status read from CURLINFO_RESPONSE_CODE; it stays 0 only when no reply was read.
    long status = 0;
    // Empty when the reply carried no Content-Type header.
    std::string content_type;
    std::string body;
};

// Lets std::unique_ptr release an easy handle with curl_easy_cleanup.
struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// libcurl write callback: appends each chunk to the string passed as WRITEDATA. Returning the full
// size * count tells curl every byte was taken; a smaller count would make curl abort the
// transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// One request by libcurl, as a browser would make it; the error is curl's own text.
Result<BrowserReply> browse(std::string const& url, std::string const& method = "GET") {
    // The unique_ptr frees the handle on every return path, the error path included.
    std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
    BrowserReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // CUSTOMREQUEST sets the method word, so the same helper can send GET, POST or any other
    // method.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST gets a fixed form body; the tests only look at what the server makes of the query.
    if (method == "POST")
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "ignored=body");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Bounds a server that never answers to 30 seconds, instead of hanging the test.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    auto const code = curl_easy_perform(curl.get());
    // Only transport failures become errors; an HTTP error status still counts as a reply and is
    // reported in status.
    if (code != CURLE_OK)
        return Error{curl_easy_strerror(code)};
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    // CURLINFO_CONTENT_TYPE gives null when the header was absent, so this maps that case to "".
    reply.content_type = type ? type : "";
    return reply;
}

std::string loopback_url(std::uint16_t port, std::string_view path_and_query) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string{path_and_query};
}

// A socket connected to the loopback port, or -1 with errno set.
FileDescriptor connect_to(std::uint16_t port) {
    // SOCK_CLOEXEC keeps these sockets out of processes the tests spawn, such as invoke.
    FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is dropped and an empty FileDescriptor is returned, which callers test
    // with its bool conversion.
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return FileDescriptor{};
    return socket;
}

// A refused connect with ECONNREFUSED shows that nothing listens on the port any more. errno is
// cleared first, so a stale value cannot pass the second check.
void expect_port_refuses(std::uint16_t port) {
    errno = 0;
    auto const socket = connect_to(port);
    EXPECT_FALSE(socket) << "something still listens on port " << port;
    EXPECT_EQ(errno, ECONNREFUSED);
}

// send may take only part of the buffer, so the loop resends the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of SIGPIPE. A failed ASSERT returns only from this
// helper.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(sent, 0) << "send: " << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Blocks until the peer closes the connection (recv returns 0) or recv fails (-1); both end the
// loop, and the bytes gathered so far are returned.
std::string read_to_end(int fd) {
    std::string bytes;
    char buffer[1024];
    for (;;) {
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Binds to LOOPBACK_BIND_ADDRESS. A start error is recorded as a non-fatal test failure carrying
// the server's error text.
LoopbackServer start_server() {
    auto server = loopback_server_start(LOOPBACK_BIND_ADDRESS);
    if (!server)
        ADD_FAILURE() << server.error_text();
    return std::move(server).value();
}

// The wait on a thread of its own, as the sign-in task runs it.
std::future<Result<std::string>> start_wait(LoopbackServer server, std::string state,
                                            std::chrono::milliseconds timeout = 60s) {
    // The lambda owns the moved server, and it is mutable so the server can be moved again into
    // wait_for_sign_in_callback. launch::async gives the wait a real thread while the test thread
    // acts as the browser.
    return std::async(std::launch::async, [server = std::move(server), state, timeout]() mutable {
        return wait_for_sign_in_callback(std::move(server), state, timeout);
    });
}

// Gives the wait 60 s; if it has not finished by then, returns an error instead of calling get.
Result<std::string> finish(std::future<Result<std::string>>& wait) {
    if (wait.wait_for(60s) != std::future_status::ready)
        return Error{"the wait did not end"};
    return wait.get();
}

// Same length as a generated state (24 characters), and every character comes from the
// 62-character alphabet.
constexpr std::string_view State = "AbCdEfGhIjKlMnOpQrStUv12";

// Checks status 200, the exact HTML content type and the exact page. A failed request stops only
// this helper.
void expect_page(Result<BrowserReply> const& reply, std::string_view page) {
    ASSERT_TRUE(reply) << reply.error_text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(reply->body, page);
}

TEST(GenerateSignInState, RefusesTheValuesThatWouldBiasTheIndex) {
    // Each value is multiplied by 62: the high half is the index, a low half of 62 * 2^58 or more
    // is refused and the next value taken.
    std::vector<std::uint64_t> values = {
        std::uint64_t{1} << 58,       // low half exactly at the limit: refused
        UINT64_MAX,                   // refused
        297528130221121800ULL,        // 2^64 - 16: index 0 but refused
        0,                            // 'A'
        (std::uint64_t{1} << 58) - 1, // the largest low half still taken: 'A'
        297528130221121801ULL,        // the smallest value of index 1: 'B'
        18149215943488429816ULL,      // index 61: '9'
    };
    // The generator hands out the values in order, then 0 forever. next == values.size() proves
    // every refused value was drawn and skipped, not just the accepted ones.
    std::size_t next = 0;
    // Three refusals, then letters A, A, B, 9 from the four accepted values; the 20 remaining
    // positions draw 0, which gives 'A', for 24 in all.
    auto const state = generate_sign_in_state([&] { return next < values.size() ? values[next++] : 0; });
    EXPECT_EQ(next, values.size());
    EXPECT_EQ(state, "AAB9AAAAAAAAAAAAAAAAAAAA");
}

// 2000 states of 24 characters are 48000 draws. The test expects all 62 characters to appear and
// all 2000 states to be distinct.
TEST(GenerateSignInState, DrawsLettersAndDigitsFromTheSecureSource) {
    std::set<std::string> states;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        auto const state = generate_sign_in_state();
        ASSERT_EQ(state.size(), 24u);
        for (char c : state) {
            ASSERT_NE(SIGN_IN_STATE_ALPHABET.find(c), std::string_view::npos) << state;
            seen.insert(c);
        }
        states.insert(state);
    }
    EXPECT_EQ(states.size(), 2000u);
    // Each of the 62 alphabet characters must have been drawn at least once.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(ReadCallbackQuery, TakesTheLastCodeAndStateDecoded) {
    struct Row {
        std::string_view target;
        std::optional<std::string> code, state;
    };
    // Rules shown by the rows: keys must match exactly in lowercase and are not percent-decoded
    // (%63ode is not code), and bare keys set nothing. '+' becomes a space, %XX decodes in either
    // case, and malformed escapes stay literal. The last repeat of a key wins. Only the first '?'
    // splits off the query ("/path?x=1?code=4" makes x's value "1?code=4"). Invalid UTF-8 becomes
    // U+FFFD (EF BF BD), and an absolute-form target is read by its query.
    Row const rows[] = {
        {"/?code=abc&state=xyz", "abc", "xyz"},
        {"/favicon.ico", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"/?", std::nullopt, std::nullopt},
        {"/?error=access_denied&state=xyz", std::nullopt, "xyz"},
        {"/?code=&state=xyz", "", "xyz"},
        {"/?code=a+b&state=%41bc", "a b", "Abc"},
        {"/?code=%7a%7A&state=x", "zz", "x"},
        {"/?code=%zz&state=%4", "%zz", "%4"},
        {"/?code=%%41&state=100%", "%A", "100%"},
        {"/?code=a=b=c&state=s", "a=b=c", "s"},
        {"/?state=first&state=second&code=1", "1", "second"},
        {"/?STATE=upper&Code=2", std::nullopt, std::nullopt},
        {"/?code&state&&=x&code=3", "3", std::nullopt},
        {"/path?x=1?code=4&state=y?z", std::nullopt, "y?z"},
        {"/?code=%C3%A9&state=%FF", "\xC3\xA9", "\xEF\xBF\xBD"},
        {"/?%63ode=5&state=s", std::nullopt, "s"},
        {"http://127.0.0.1:1/?code=6&state=s", "6", "s"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.target});
        // Each row is checked on code and state separately, so a missing value (nullopt) is told
        // apart from an empty one.
        auto const query = read_callback_query(row.target);
        EXPECT_EQ(query.code, row.code);
        EXPECT_EQ(query.state, row.state);
    }
}

// Equal only with the same length and the same bytes; a prefix, an extension or one changed
// character is unequal, and two empty strings are equal.
TEST(SameSignInState, NeedsEqualLengthAndBytes) {
    EXPECT_TRUE(same_sign_in_state(State, State));
    EXPECT_FALSE(same_sign_in_state("XbCdEfGhIjKlMnOpQrStUv12", State));
    EXPECT_FALSE(same_sign_in_state("AbCdEfGhIjKlMnOpQrStUv13", State));
    EXPECT_FALSE(same_sign_in_state(State.substr(0, 23), State));
    EXPECT_FALSE(same_sign_in_state(std::string{State} + "3", State));
    EXPECT_FALSE(same_sign_in_state("", State));
    EXPECT_TRUE(same_sign_in_state("", ""));
}

// The base URL is used as given, followed by "/uploader/connect?port=" and "&state=".
TEST(SignInBrowserAddress, JoinsPortAndState) {
    EXPECT_EQ(sign_in_browser_address("https://svc.example", 49152, State),
              "https://svc.example/uploader/connect?port=49152&state=AbCdEfGhIjKlMnOpQrStUv12");
}

TEST(WaitForSignInCallback, MatchingCallbacksYieldTheirCode) {
    struct Row {
        std::string_view method;
        std::string query;
        std::string code;
    };
    std::string const state{State};
    // Method and path do not matter, only the decoded query. In the third row, %41 decodes to 'A'
    // and restores State's first letter. A repeated state or code takes its last value, and STATE
    // in capitals is ignored.
    Row const rows[] = {
        {"GET", "/?code=the-code&state=" + state, "the-code"},
        {"POST", "/any/path?code=posted&state=" + state, "posted"},
        {"GET", "/?state=%41" + state.substr(1) + "&code=a+b", "a b"},
        {"GET", "/?code=%zz%4&state=" + state, "%zz%4"},
        {"GET", "/?code=&state=" + state, ""},
        {"GET", "/?state=wrong&code=x&state=" + state, "x"},
        {"GET", "/?code=first&code=last&STATE=no&state=" + state, "last"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.query);
        // Each row needs a fresh server, because a matching callback ends the wait and closes the
        // port.
        auto server = start_server();
        auto const port = server.port();
        auto wait = start_wait(std::move(server), state);
        // The browser gets the connected page. The wait's result then holds the decoded code, and
        // the port must refuse afterwards.
        expect_page(browse(loopback_url(port, row.query), std::string{row.method}), SIGN_IN_CONNECTED_PAGE);
        auto const code = finish(wait);
        ASSERT_TRUE(code) << code.error_text();
        EXPECT_EQ(*code, row.code);
        expect_port_refuses(port);
    }
}

TEST(WaitForSignInCallback, RejectsEveryOtherRequestAndWaitsOn) {
    std::string const state{State};
    // Every request here must get the rejected page while the wait goes on. In the last row, "%2"
    // followed by State's leading 'A' decodes "%2A" to '*', which changes the state. In the row
    // before it, a trailing "&state=other" wins over the correct value.
    std::string const rejected[] = {
        "/favicon.ico",
        "/",
        "/?error=access_denied&state=" + state,
        "/?code=c&state=XbCdEfGhIjKlMnOpQrStUv12",
        "/?code=c&state=" + state.substr(0, 23),
        "/?code=c&state=" + state + "3",
        "/?code=c",
        "/?code=c&STATE=" + state,
        "/?code=c&state=" + state + "&state=other",
        "/?code=c&state=%2" + state,
    };
    // A single server and wait serves all the rejected requests, showing that none of them ends
    // the wait.
    auto server = start_server();
    auto const port = server.port();
    auto wait = start_wait(std::move(server), state);
    for (auto const& query : rejected) {
        SCOPED_TRACE(query);
        expect_page(browse(loopback_url(port, query)), SIGN_IN_REJECTED_PAGE);
    }
    // A POST that carries only an error parameter is rejected too.
    expect_page(browse(loopback_url(port, "/?error=x"), "POST"), SIGN_IN_REJECTED_PAGE);
    // Only this matching request ends the wait, and its code is the result.
    expect_page(browse(loopback_url(port, "/?code=finally&state=" + state)), SIGN_IN_CONNECTED_PAGE);
    auto const code = finish(wait);
    ASSERT_TRUE(code) << code.error_text();
    EXPECT_EQ(*code, "finally");
    expect_port_refuses(port);
}

TEST(WaitForSignInCallback, TimesOutWithoutAMatchingRequest) {
    // Runs once without and once with a rejected request; the rejected request does not end the
    // wait early.
    for (bool const with_rejected_request : {false, true}) {
        SCOPED_TRACE(with_rejected_request);
        auto server = start_server();
        auto const port = server.port();
        // Taken before the wait starts, so the elapsed time covers the whole 1500 ms timeout.
        auto const started = std::chrono::steady_clock::now();
        auto wait = start_wait(std::move(server), std::string{State}, 1500ms);
        if (with_rejected_request)
            expect_page(browse(loopback_url(port, "/?error=denied&state=" + std::string{State})),
                        SIGN_IN_REJECTED_PAGE);
        auto const result = finish(wait);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error_text(), "Timed out waiting for sign-in.");
        // The timeout error must not arrive before the full 1500 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
        expect_port_refuses(port);
    }
}

TEST(WaitForSignInCallback, AnswersRequestsThatCameBeforeTheWait) {
    auto server = start_server();
    auto const port = server.port();
    // A raw request line with a Host header, sent straight over the socket without libcurl.
    std::string const head = "GET /?code=early&state=" + std::string{State} + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Both connections are made and written before any wait exists, so their requests sit queued
    // at the listener until the wait starts accepting.
    auto const rejected = connect_to(port);
    auto const matching = connect_to(port);
    ASSERT_TRUE(rejected && matching);
    send_all(rejected.get(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    send_all(matching.get(), head);

    // The wait starts only now and must work through the queued connections.
    auto wait = start_wait(std::move(server), std::string{State});
    auto const code = finish(wait);
    ASSERT_TRUE(code) << code.error_text();
    EXPECT_EQ(*code, "early");
    // read_to_end returns because the server closes each connection after its answer.
    auto const rejected_answer = read_to_end(rejected.get());
    // The queued favicon request was answered with the rejected page as well, not left hanging.
    EXPECT_TRUE(rejected_answer.starts_with("HTTP/1.1 200 OK\r\n")) << rejected_answer;
    EXPECT_TRUE(rejected_answer.ends_with("\r\n\r\n" + std::string{SIGN_IN_REJECTED_PAGE}))
        << rejected_answer;
    auto const matching_answer = read_to_end(matching.get());
    EXPECT_NE(matching_answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(matching_answer.ends_with("\r\n\r\n" + std::string{SIGN_IN_CONNECTED_PAGE}))
        << matching_answer;
    expect_port_refuses(port);
}

TEST(WaitForSignInCallback, KeepsTheCodeOfAConnectionClosedBeforeTheAnswer) {
    // The browser either closes normally or resets, and in both cases before the wait starts; the
    // queued request must still yield its code.
    for (bool const reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto server = start_server();
        auto const port = server.port();
        {
            // The block closes the browser socket before start_wait, so the wait only ever sees a
            // peer that has already gone.
            auto const browser = connect_to(port);
            ASSERT_TRUE(browser);
            send_all(browser.get(), "GET /?code=gone&state=" + std::string{State} + " HTTP/1.1\r\n\r\n");
            if (reset) {
                // l_onoff 1 with l_linger 0 makes close send a reset instead of a normal shutdown.
                linger const abort_on_close{1, 0};
                ::setsockopt(browser.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            }
        }
        auto wait = start_wait(std::move(server), std::string{State});
        auto const code = finish(wait);
        ASSERT_TRUE(code) << code.error_text();
        EXPECT_EQ(*code, "gone");
        expect_port_refuses(port);
    }
}

// Two servers with their own generated states and ports run at the same time, each with its own
// wait.
TEST(WaitForSignInCallback, TwoWaitsAtOnceKeepToTheirOwnPort) {
    std::string const first_state = generate_sign_in_state();
    std::string const second_state = generate_sign_in_state();
    auto first_server = start_server();
    auto second_server = start_server();
    auto const first_port = first_server.port();
    auto const second_port = second_server.port();
    ASSERT_NE(first_port, second_port);
    auto first = start_wait(std::move(first_server), first_state);
    auto second = start_wait(std::move(second_server), second_state);

    // The second state is rejected on the first port: each wait checks only its own state.
    expect_page(browse(loopback_url(first_port, "/?code=2&state=" + second_state)), SIGN_IN_REJECTED_PAGE);
    // The second wait ends here while the first one is still waiting.
    expect_page(browse(loopback_url(second_port, "/?code=2&state=" + second_state)), SIGN_IN_CONNECTED_PAGE);
    expect_page(browse(loopback_url(first_port, "/?code=1&state=" + first_state)), SIGN_IN_CONNECTED_PAGE);
    auto const first_code = finish(first);
    auto const second_code = finish(second);
    ASSERT_TRUE(first_code && second_code);
    EXPECT_EQ(*first_code, "1");
    EXPECT_EQ(*second_code, "2");
    expect_port_refuses(first_port);
    expect_port_refuses(second_port);
}

// The listening socket of this process bound to `port`.
int find_listener(std::uint16_t port) {
    // Lists the process's open descriptors. The names "." and ".." parse to 0 and fall under the
    // fd > 2 check, and non-sockets fail getsockname.
    std::unique_ptr<DIR, int (*)(DIR*)> fds{::opendir("/proc/self/fd"), ::closedir};
    while (auto* entry = ::readdir(fds.get())) {
        int const fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        // Matches an IPv4 socket bound to the port that SO_ACCEPTCONN reports as listening;
        // accepted connections share the port but are not listening. Returns -1 when none matches.
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
            return fd;
    }
    return -1;
}

TEST(WaitForSignInCallback, EndsWithTheFailureOfTheListeningSocket) {
    auto server = start_server();
    auto const port = server.port();
    auto wait = start_wait(std::move(server), std::string{State});
    // The listener is found by scanning descriptors, because the wait owns the server after the
    // move.
    int const listener = find_listener(port);
    ASSERT_GE(listener, 0);
    // Shutting a listening socket down makes the next accept fail with EINVAL.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0) << std::strerror(errno);
    auto const result = finish(wait);
    ASSERT_FALSE(result);
    // The wait ends with the OS error text and does not keep waiting; the port is closed
    // afterwards.
    EXPECT_EQ(result.error_text(), "Invalid argument (os error 22)");
    expect_port_refuses(port);
}

TEST(LoopbackServer, ReportsABindFailureAndStopsWhenDropped) {
    auto server = start_server();
    auto const port = server.port();
    EXPECT_NE(port, 0);
    // Binding a second server to the port already in use fails with the OS error text.
    auto const taken = loopback_server_start("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error_text(), "Address already in use (os error 98)");

    auto const early = connect_to(port);
    ASSERT_TRUE(early);
    // This request is queued but never received by the server.
    send_all(early.get(), "GET /?code=x HTTP/1.1\r\n\r\n");
    // Assigning a new server drops the first one while the request is still queued. The early
    // connection then reads nothing before it closes, and the old port refuses.
    server = start_server();
    EXPECT_EQ(read_to_end(early.get()), "") << "a dropped server answers nothing";
    expect_port_refuses(port);
}

// Result<optional<request>>: an error, empty on timeout, or the next request with its method,
// target and headers.
TEST(LoopbackServer, HandsOutEachRequestWithItsHeadAndAnswersIt) {
    auto server = start_server();
    std::vector<FileDescriptor> browsers;
    for (int i = 0; i < 3; ++i) {
        browsers.push_back(connect_to(server.port()));
        // The header value "  b " is stored trimmed as "b".
        send_all(browsers.back().get(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nX-A:  b \r\n\r\n");
        auto received = loopback_server_receive(server, 10s);
        ASSERT_TRUE(received) << received.error_text();
        ASSERT_TRUE(received.value());
        auto& request = *received.value();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/" + std::to_string(i));
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"X-A", "b"}));
        // respond takes the request by move and writes the status line, the given headers,
        // Content-Length and Connection: close, then the body.
        auto const answered = loopback_server_respond(std::move(request), 200, {{"A", "b"}}, "hi");
        EXPECT_TRUE(answered) << answered.error_text();
    }
    // The answers are read only after all three exchanges, so respond finished each one without
    // the browser reading.
    for (auto const& browser : browsers)
        EXPECT_EQ(read_to_end(browser.get()),
                  "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    // With nothing queued, a 10 ms receive yields an empty value rather than an error.
    auto const nothing = loopback_server_receive(server, 10ms);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing.value());
}

// The port and state of a browser address, checked against its expected form.
struct OpenedAddress {
    // Parsed from the digits between "port=" and "&state=".
    std::uint16_t port = 0;
    // Everything after "&state=", which must be exactly 24 alphabet characters.
    std::string state;
};

std::optional<OpenedAddress> read_browser_address(std::string_view address,
                                                  std::string_view trimmed_base_url) {
    // The address must begin with the trimmed base URL and the connect path.
    std::string const prefix = std::string{trimmed_base_url} + "/uploader/connect?port=";
    if (!address.starts_with(prefix))
        return std::nullopt;
    address.remove_prefix(prefix.size());
    auto const separator = address.find("&state=");
    // The port takes 1 to 5 characters. For example, "port=49152&state=..." puts the separator at
    // 5.
    if (separator == std::string_view::npos || separator == 0 || separator > 5)
        return std::nullopt;
    OpenedAddress opened;
    opened.port = static_cast<std::uint16_t>(std::stoi(std::string{address.substr(0, separator)}));
    // Takes the rest of the address, so any further parameter would change the length and fail the
    // 24-character check.
    opened.state = std::string{address.substr(separator + 7)};
    if (opened.state.size() != 24)
        return std::nullopt;
    for (char c : opened.state)
        if (SIGN_IN_STATE_ALPHABET.find(c) == std::string_view::npos)
            return std::nullopt;
    return opened;
}

// A host whose browser runs a test's script against the opened address, on a thread of its own,
// as a real browser does its work beside the opener.
class ScriptedBrowserHost : public testing::RecordingHost {
  public:
    using Script = std::function<void(OpenedAddress const&)>;

    // A null script only records and parses the opened address.
    ScriptedBrowserHost(std::string trimmed_base_url, Script script)
        : m_trimmed_base_url(std::move(trimmed_base_url)), m_script(std::move(script)) {}

    // The base host records the request first. The address is parsed and waiters are woken under
    // the lock, and it is stored even when the open failed. The script runs only when the open
    // succeeded and a script is set.
    Result<Done> open_url_in_browser(std::string const& url) override {
        auto opened = RecordingHost::open_url_in_browser(url);
        std::lock_guard lock{m_mutex};
        m_address = read_browser_address(url, m_trimmed_base_url);
        m_opened.notify_all();
        if (!m_address)
            ADD_FAILURE() << "not a browser address: " << url;
        else if (opened && m_script)
            m_browsing = std::async(std::launch::async, m_script, *m_address);
        return opened;
    }

    std::optional<OpenedAddress> address() const {
        std::lock_guard lock{m_mutex};
        return m_address;
    }

    // The address once the browser has been opened, waiting at most `limit`.
    std::optional<OpenedAddress> wait_for_address(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock{m_mutex};
        // The predicate covers a notification that came before this wait began.
        m_opened.wait_for(lock, limit, [this] { return m_address.has_value(); });
        return m_address;
    }

    // Waits for the script's thread and rethrows any exception it raised; a host without a script
    // has no future and returns at once.
    void finish_browsing() {
        std::lock_guard lock{m_mutex};
        if (m_browsing.valid())
            m_browsing.get();
    }

  private:
    std::string m_trimmed_base_url;
    Script m_script;
    // Guards m_address and m_browsing, which the runtime's thread and the test thread both touch.
    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    std::optional<OpenedAddress> m_address;
    // Holds the script's thread from open_url_in_browser until finish_browsing.
    std::future<void> m_browsing;
};

// One sign_in call on the command runtime, with its host and its answer.
struct SignInCall {
    // Shared with the runtime call, so the test can still read its recorded requests afterwards.
    std::shared_ptr<ScriptedBrowserHost> host;
    // Receives the one answer the command gives.
    testing::AnswerSlot slot;

    explicit SignInCall(std::shared_ptr<ScriptedBrowserHost> host) : host(std::move(host)) {}
    SignInCall(std::string trimmed_base_url, ScriptedBrowserHost::Script script)
        : SignInCall(std::make_shared<ScriptedBrowserHost>(std::move(trimmed_base_url), std::move(script))) {}

    // Runs sign_in on the runtime's task with the given callback timeout. The tests use 1500 ms
    // for timeouts and the 60 s default otherwise.
    void start(nlohmann::json args, std::chrono::milliseconds timeout = 60s) {
        spawn_command_task(testing::make_call("sign_in", std::move(args), slot, host),
                           [timeout](CommandCall const& call) { sign_in(call, timeout); });
    }

    // "ok JSON" or "error TEXT", as invoke prints it.
    std::string answer() {
        // Waits up to 60 s for the answer, then joins the browser script, so that its expectations
        // are checked within this test.
        auto const answer = slot.wait(60s);
        host->finish_browsing();
        return testing::answer_line(answer);
    }
};

// A browser that calls back with `query` and expects the connected page.
ScriptedBrowserHost::Script calls_back(std::string query_before_state) {
    // query_before_state is empty or ends with '&'. For example, "code=c&" gives
    // "/?code=c&state=<state>".
    return [query_before_state](OpenedAddress const& opened) {
        expect_page(browse(loopback_url(opened.port, "/?" + query_before_state + "state=" + opened.state)),
                    SIGN_IN_CONNECTED_PAGE);
    };
}

testing::LoopbackServer::Handler exchange_reply(std::string reply) {
    // The service answers every request with the same raw HTTP reply, whatever the request was.
    return testing::LoopbackServer::replying([reply](testing::ReceivedRequest const&) { return reply; });
}

// A successful sign-in shows the window and then focuses it, in that order.
std::vector<std::string> const WindowBroughtForward = {"window show", "window focus"};

std::vector<std::string> window_requests(testing::RecordingHost const& host) {
    // Keeps only the recorded requests that begin with "window ", in the order they were made.
    std::vector<std::string> windows;
    for (auto const& request : host.requests())
        if (request.starts_with("window "))
            windows.push_back(request);
    return windows;
}

TEST(SignIn, ExchangesTheCallbackCodeAndBringsTheWindowForward) {
    // Status 500 with "ok":true: the answer follows the body, not the HTTP status. The extra
    // fields and the order of keys in the body do not matter.
    testing::LoopbackServer service{exchange_reply(testing::http_reply(
        500, R"({"group":{"id":5,"name":"Raid \"A\""},"ok":true,"extra":[1,{}],"token":"tok-1",)"
             R"("workspace":{"name":"My WS","id":3}})"))};
    SignInCall call{service.base_url(), [](OpenedAddress const& opened) {
                        // The favicon request is rejected first; the wait goes on to the real
                        // callback.
                        expect_page(browse(loopback_url(opened.port, "/favicon.ico")), SIGN_IN_REJECTED_PAGE);
                        // "c+1%2F" decodes to "c 1/", which must be sent as the exchange code.
                        expect_page(browse(loopback_url(opened.port, "/?code=c+1%2F&state=" + opened.state)),
                                    SIGN_IN_CONNECTED_PAGE);
                    }};
    // The trailing slashes on the base URL are trimmed before the connect and exchange paths are
    // joined.
    call.start({{"baseUrl", service.base_url() + "///"}});
    EXPECT_EQ(call.answer(),
              R"(ok {"token":"tok-1","workspace":"My WS","group":{"id":5,"name":"Raid \"A\""}})");

    auto const requests = call.host->requests();
    // Three requests: open-url, window show, window focus.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("open-url " + service.base_url() + "/uploader/connect?port="));
    EXPECT_EQ(window_requests(*call.host), WindowBroughtForward);

    auto const exchanges = service.requests();
    ASSERT_EQ(exchanges.size(), 1u);
    auto const& exchange = exchanges[0];
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/api/uploader/exchange");
    EXPECT_EQ(exchange.header("Content-Type"), "application/json");
    // The exchange is sent without an Authorization header.
    EXPECT_EQ(exchange.header("Authorization"), std::nullopt);
    EXPECT_EQ(exchange.body, R"({"code":"c 1/"})");
    expect_port_refuses(call.host->address()->port);
}

TEST(SignIn, AnswersWhatTheExchangeReplySays) {
    struct Row {
        std::string reply;
        std::string answer;
    };
    // Rows: "ok" true with fields missing or null gives empty strings and a null group. An array
    // body is read by position, and the minimum int64 id survives. "ok" false without an error
    // gives "Exchange failed.", while an error text, even an empty one, is used as given whatever
    // the status. A non-JSON body, an empty body, a workspace without a name, a duplicate key or
    // trailing data all give the decode error.
    Row const rows[] = {
        {testing::http_reply(200, R"({"ok":true})"), R"(ok {"token":"","workspace":"","group":null})"},
        {testing::http_reply(200, R"({"ok":true,"token":null,"workspace":null,"group":null})"
                                  "\n"),
         R"(ok {"token":"","workspace":"","group":null})"},
        {testing::http_reply(200, R"([true,"t",null,[-9223372036854775808,"g"],null])"),
         R"(ok {"token":"t","workspace":"","group":{"id":-9223372036854775808,"name":"g"}})"},
        {testing::http_reply(200, R"({"ok":false})"), "error Exchange failed."},
        {testing::http_reply(400, R"({"ok":false,"error":""})"), "error "},
        {testing::http_reply(401, R"({"ok":false,"error":"That code has expired.","token":"x"})"),
         "error That code has expired."},
        {testing::http_reply(500, "<html>Service error</html>", "text/html"),
         "error error decoding response body"},
        {testing::http_reply(200, ""), "error error decoding response body"},
        {testing::http_reply(200, R"({"ok":true,"workspace":{"id":1}})"),
         "error error decoding response body"},
        {testing::http_reply(200, R"({"ok":true,"ok":true})"), "error error decoding response body"},
        {testing::http_reply(200, R"({"ok":true} x)"), "error error decoding response body"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        testing::LoopbackServer service{exchange_reply(row.reply)};
        SignInCall call{service.base_url(), calls_back("code=the-code&")};
        call.start({{"baseUrl", service.base_url()}});
        EXPECT_EQ(call.answer(), row.answer);
        // The window is brought forward only on success.
        EXPECT_EQ(window_requests(*call.host),
                  row.answer.starts_with("ok ") ? WindowBroughtForward : std::vector<std::string>{});
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0].body, R"({"code":"the-code"})");
        expect_port_refuses(call.host->address()->port);
    }
}

// An empty code is exchanged as "" rather than refused.
TEST(SignIn, SendsAnEmptyCodeAsIs) {
    testing::LoopbackServer service{exchange_reply(testing::http_reply(200, R"({"ok":true,"token":"t"})"))};
    SignInCall call{service.base_url(), calls_back("code=&")};
    call.start({{"baseUrl", service.base_url()}});
    EXPECT_EQ(call.answer(), R"(ok {"token":"t","workspace":"","group":null})");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"({"code":""})");
}

TEST(SignIn, FailsWithTheClientTextWhenTheExchangeCannotBeSent) {
    // Nothing listens at this base URL, so the exchange cannot be sent.
    testing::RefusedPort refused;
    SignInCall call{refused.base_url(), calls_back("code=c&")};
    call.start({{"baseUrl", refused.base_url() + "/"}});
    // The client's error text names the full exchange URL, with the base URL's trailing slash
    // trimmed.
    EXPECT_EQ(call.answer(),
              "error error sending request for url (" + refused.base_url() + "/api/uploader/exchange)");
    EXPECT_TRUE(window_requests(*call.host).empty());
    expect_port_refuses(call.host->address()->port);
}

TEST(SignIn, StopsTheServerWhenTheBrowserCannotBeOpened) {
    testing::LoopbackServer service{exchange_reply(testing::http_reply(200, R"({"ok":true})"))};
    SignInCall call{service.base_url(), nullptr};
    // The host's open fails with this text before any script could run.
    call.host->fail_browser("no browser could be started");
    call.start({{"baseUrl", service.base_url()}});
    EXPECT_EQ(call.answer(), "error no browser could be started");
    // The address is still parsed from the failed open, so the test knows which port must now
    // refuse.
    ASSERT_TRUE(call.host->address());
    expect_port_refuses(call.host->address()->port);
    // Only the open-url request was made, and the service never saw an exchange.
    EXPECT_EQ(call.host->requests().size(), 1u);
    EXPECT_TRUE(service.requests().empty());
}

TEST(SignIn, ReadsBaseUrlBeforeAnythingElse) {
    struct Row {
        nlohmann::json args;
        std::string answer;
    };
    // Each row fails on baseUrl before the host sees any request; an array counts as missing the
    // key.
    Row const rows[] = {
        {nlohmann::json::object(),
         "error invalid args `baseUrl` for command `sign_in`: command sign_in missing required key baseUrl"},
        {{{"baseUrl", nullptr}},
         "error invalid args `baseUrl` for command `sign_in`: invalid type: null, expected a string"},
        {nlohmann::json::array(),
         "error invalid args `baseUrl` for command `sign_in`: command sign_in missing required key baseUrl"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args.dump());
        SignInCall call{"", nullptr};
        call.start(row.args);
        EXPECT_EQ(call.answer(), row.answer);
        EXPECT_TRUE(call.host->requests().empty());
    }
}

TEST(SignIn, TimesOutWhenNoCallbackMatches) {
    testing::LoopbackServer service{exchange_reply(testing::http_reply(200, R"({"ok":true})"))};
    // The browser only sends an error callback, which is rejected, so no code ever arrives.
    SignInCall call{service.base_url(), [](OpenedAddress const& opened) {
                        expect_page(
                            browse(loopback_url(opened.port, "/?error=access_denied&state=" + opened.state)),
                            SIGN_IN_REJECTED_PAGE);
                    }};
    // A 1500 ms timeout keeps this case short.
    call.start({{"baseUrl", service.base_url()}}, 1500ms);
    EXPECT_EQ(call.answer(), "error Timed out waiting for sign-in.");
    expect_port_refuses(call.host->address()->port);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(window_requests(*call.host).empty());
}

// A browser that has sent its callback before the opener returns, so the request waits in the queue.
class EagerBrowserHost : public ScriptedBrowserHost {
  public:
    // No script: this host makes its own request before returning from the opener.
    EagerBrowserHost(std::string trimmed_base_url, bool close_early)
        : ScriptedBrowserHost(std::move(trimmed_base_url), nullptr), m_close_early(close_early) {}

    // The base host records and parses the address first. The matching request is sent before the
    // opener returns, so it sits at the listener before sign_in starts waiting.
    Result<Done> open_url_in_browser(std::string const& url) override {
        auto opened = ScriptedBrowserHost::open_url_in_browser(url);
        m_browser = connect_to(address()->port);
        send_all(m_browser.get(), "GET /?code=early&state=" + address()->state + " HTTP/1.1\r\n\r\n");
        if (m_close_early)
            m_browser = FileDescriptor{};
        return opened;
    }

    // Reads the answer until the server closes the connection.
    std::string page() { return read_to_end(m_browser.get()); }

  private:
    bool m_close_early;
    FileDescriptor m_browser;
};

TEST(SignIn, AnswersACallbackThatCameWhileTheBrowserWasStarting) {
    for (bool const close_early : {false, true}) {
        SCOPED_TRACE(close_early ? "closed before the answer" : "kept open");
        testing::LoopbackServer service{
            exchange_reply(testing::http_reply(200, R"({"ok":true,"token":"t"})"))};
        auto host = std::make_shared<EagerBrowserHost>(service.base_url(), close_early);
        SignInCall call{host};
        call.start({{"baseUrl", service.base_url()}});
        EXPECT_EQ(call.answer(), R"(ok {"token":"t","workspace":"","group":null})");
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0].body, R"({"code":"early"})");
        if (!close_early) {
            // Only the kept-open browser can read the connected page.
            EXPECT_TRUE(host->page().ends_with("\r\n\r\n" + std::string{SIGN_IN_CONNECTED_PAGE}));
        }
        expect_port_refuses(host->address()->port);
    }
}

TEST(SignIn, TwoSignInsAtOnceKeepToTheirOwnStateAndPort) {
    testing::LoopbackServer service{
        testing::LoopbackServer::replying([](testing::ReceivedRequest const& request) {
            // The body is {"code":"X"}, whose first 9 characters are {"code":", so substr(9, 1) is
            // the code's first character; "2" gives "for 2".
            return testing::http_reply(200,
                                       R"({"ok":true,"token":"for )" + request.body.substr(9, 1) + R"("})");
        })};
    SignInCall first{service.base_url(), nullptr};
    SignInCall second{service.base_url(), nullptr};
    first.start({{"baseUrl", service.base_url()}});
    second.start({{"baseUrl", service.base_url()}});
    // Both calls have opened their browsers before any callback is sent.
    auto const a = first.host->wait_for_address();
    auto const b = second.host->wait_for_address();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port, b->port);
    EXPECT_NE(a->state, b->state);

    // The second state sent to the first port is rejected there.
    expect_page(browse(loopback_url(a->port, "/?code=2&state=" + b->state)), SIGN_IN_REJECTED_PAGE);
    expect_page(browse(loopback_url(b->port, "/?code=2&state=" + b->state)), SIGN_IN_CONNECTED_PAGE);
    // The second sign-in finishes while the first is still waiting.
    EXPECT_EQ(second.answer(), R"(ok {"token":"for 2","workspace":"","group":null})");
    expect_page(browse(loopback_url(a->port, "/?code=1&state=" + a->state)), SIGN_IN_CONNECTED_PAGE);
    EXPECT_EQ(first.answer(), R"(ok {"token":"for 1","workspace":"","group":null})");
    expect_port_refuses(a->port);
    expect_port_refuses(b->port);
}

// What the stand-in's sign-in gives: its token, its workspace and its default group.
constexpr std::string_view StandinSignIn =
    R"({"token":"standin-token","workspace":"Stand-in Workspace","group":{"id":1,"name":"Main raid"}})";

// A host whose browser is headless Chromium.
class ChromiumHost : public testing::RecordingHost {
  public:
    Result<Done> open_url_in_browser(std::string const& url) override {
        // Recorded in the same "open-url" form as the recording host uses.
        record("open-url " + url);
        // On failure, the error text carries Chromium's log.
        if (!m_chromium.open(url))
            return Error{"chromium could not be started: " + m_chromium.log()};
        return Done{};
    }
    // Gives the test access to stop Chromium and read its log.
    testing::HeadlessChromium& chromium() { return m_chromium; }

  private:
    testing::HeadlessChromium m_chromium;
};

TEST(SignIn, SignsInEndToEndWithChromiumAndTheStandin) {
    testing::ServiceStandin standin;
    auto host = std::make_shared<ChromiumHost>();
    testing::AnswerSlot slot;
    // Built directly with the slot's channel. The command's 120 s timeout ends before the test's
    // 150 s wait.
    spawn_command_task(CommandCall{"sign_in", {{"baseUrl", standin.base_url() + "/"}}, slot.channel(), host},
                       [](CommandCall const& call) { sign_in(call, 120s); });
    auto const answer = slot.wait(150s);
    // Stopped before any assertion, so Chromium's log is complete and no browser is left running
    // on failure.
    host->chromium().stop();
    ASSERT_TRUE(answer) << host->chromium().log();
    EXPECT_EQ(answer->kind, CommandAnswer::Kind::Result) << answer->text << "\n" << host->chromium().log();
    EXPECT_EQ(answer->text, StandinSignIn);

    auto const requests = host->requests();
    ASSERT_EQ(requests.size(), 3u);
    // substr(9) drops "open-url ". The trailing slash given in baseUrl is trimmed in the opened
    // address.
    auto const opened = read_browser_address(requests[0].substr(9), standin.base_url());
    ASSERT_TRUE(opened) << requests[0];
    EXPECT_EQ(window_requests(*host), WindowBroughtForward);
    expect_port_refuses(opened->port);
}

// build/invoke running beside the test, read line by line as it prints.
class RunningInvoke {
  public:
    // `wrapper` runs before invoke, as in {"prlimit", "--nofile=64", "--"}.
    RunningInvoke(std::string const& name, std::string const& args_json,
                  std::vector<std::string> wrapper = {}) {
        // The pipe ends are close-on-exec. dup2 onto descriptor 1 clears that flag on the copy, so
        // only stdout reaches invoke.
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        std::vector<std::string> argv = std::move(wrapper);
        // The wrapper's words come first, then QUARVANE_INVOKE with the command name and the JSON
        // arguments.
        argv.insert(argv.end(), {QUARVANE_INVOKE, name, args_json});
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // posix_spawnp looks up args[0] on PATH, which is how a wrapper such as prlimit is found.
        int const spawned = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        m_output = FileDescriptor{out_pipe[0]};
        if (spawned != 0)
            throw std::runtime_error("cannot start invoke");
    }

    // Kills and reaps an invoke that is still running; after wait, m_pid is -1 and nothing is
    // killed.
    ~RunningInvoke() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }

    // The next line it prints, waiting at most `limit`; nothing at its end or after the limit.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 60s) {
        // Output arrives in arbitrary chunks, so partial lines wait in m_pending. A line is
        // returned without its '\n', and a final line with no newline is never returned.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto const end = m_pending.find('\n'); end != std::string::npos) {
                auto line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{m_output.get(), POLLIN, 0};
            // poll gets the milliseconds that are left. Passing the deadline, end of output or a
            // read error all give nullopt.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            auto const got = ::read(m_output.get(), buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Its exit status once it has ended.
    int wait() {
        int status = 0;
        // Retries when a signal interrupts waitpid.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Marks the process as reaped, so the destructor does not kill or wait again.
        m_pid = -1;
        // The raw waitpid status; 0 means a normal exit with code 0.
        return status;
    }

  private:
    pid_t m_pid = -1;
    FileDescriptor m_output;
    std::string m_pending;
};

TEST(SignIn, RunsThroughInvokeWithCurlAsTheBrowser) {
    testing::ServiceStandin standin;
    RunningInvoke invoke{"sign_in", nlohmann::json{{"baseUrl", standin.base_url()}}.dump()};
    // invoke prints each host request as a line; the first must be the opened address.
    auto const opened_line = invoke.next_line();
    ASSERT_TRUE(opened_line);
    ASSERT_TRUE(opened_line->starts_with("open-url ")) << *opened_line;
    auto const address = opened_line->substr(9);
    auto const opened = read_browser_address(address, standin.base_url());
    ASSERT_TRUE(opened) << address;

    // The stand-in plays the user who signs in and sends the browser back to the callback.
    auto const browser = testing::run_process({"curl", "-sS", "-L", "--noproxy", "*", address});
    EXPECT_EQ(browser.exit_code, 0) << browser.err;
    EXPECT_EQ(browser.out, SIGN_IN_CONNECTED_PAGE);

    std::vector<std::string> rest;
    // Reads until invoke's output ends, which happens when it exits.
    while (auto line = invoke.next_line())
        rest.push_back(*line);
    EXPECT_EQ(rest,
              (std::vector<std::string>{"window show", "window focus", "ok " + std::string{StandinSignIn}}));
    EXPECT_EQ(invoke.wait(), 0);
    expect_port_refuses(opened->port);
}

// Idle local connections, each a descriptor in the signing-in process, used to use up a process
// limited to 64 and end its sign-in with "Too many open files".
TEST(SignIn, SignsInPastManyIdleConnectionsUnderADescriptorLimit) {
    testing::LoopbackServer service{exchange_reply(testing::http_reply(200, R"({"ok":true,"token":"t"})"))};
    RunningInvoke invoke{
        "sign_in", nlohmann::json{{"baseUrl", service.base_url()}}.dump(), {"prlimit", "--nofile=64", "--"}};
    auto const opened_line = invoke.next_line();
    ASSERT_TRUE(opened_line && opened_line->starts_with("open-url ")) << opened_line.value_or("(none)");
    auto const opened = read_browser_address(opened_line->substr(9), service.base_url());
    ASSERT_TRUE(opened) << *opened_line;

    // Every connection is one descriptor in invoke, so 80 is more than its limit of 64.
    std::vector<FileDescriptor> idle;
    // The same address as connect_to uses, but a failed connect reports errno here.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(opened->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // None of these connections ever sends a request.
    for (int i = 0; i < 80; ++i) {
        FileDescriptor connection{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        ASSERT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address), 0)
            << std::strerror(errno);
        idle.push_back(std::move(connection));
    }
    // The real callback comes after all the idle connections and must still succeed.
    expect_page(browse(loopback_url(opened->port, "/?code=c&state=" + opened->state)),
                SIGN_IN_CONNECTED_PAGE);
    std::vector<std::string> rest;
    while (auto line = invoke.next_line())
        rest.push_back(*line);
    EXPECT_EQ(rest, (std::vector<std::string>{"window show", "window focus",
                                              R"(ok {"token":"t","workspace":"","group":null})"}));
}

TEST(LoopbackServer, StopWakesAWaitingReceive) {
    // Started directly, so the test holds the server and can stop it while a receive is waiting.
    auto server = loopback_server_start(LOOPBACK_BIND_ADDRESS);
    ASSERT_TRUE(server) << server.error_text();
    auto const started = std::chrono::steady_clock::now();
    // Receives with 60 s on another thread while this thread stops the server.
    auto waiting = std::async(std::launch::async, [&] { return loopback_server_receive(*server, 60s); });
    // The wait may begin before or after the stop; either way it ends at once.
    server->stop();
    auto const received = waiting.get();
    // Far below the 60 s limit: stop woke the receive.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(received);
    // The receive fails with the ECANCELED text rather than returning empty.
    EXPECT_EQ(received.error_text(), "Operation canceled (os error 125)");
}

TEST(ServiceStandin, SendsTheBrowserBackAndTradesEachCodeOnce) {
    testing::ServiceStandin standin;
    // -w prints only the status and the redirect target, not the body.
    auto const redirect = testing::run_process(
        {"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
         standin.base_url() + "/uploader/connect?port=4321&state=Ab9"});
    ASSERT_EQ(redirect.exit_code, 0) << redirect.err;
    std::string const prefix = "302 http://127.0.0.1:4321/?code=";
    ASSERT_TRUE(redirect.out.starts_with(prefix)) << redirect.out;
    ASSERT_TRUE(redirect.out.ends_with("&state=Ab9")) << redirect.out;
    // Takes the code between the prefix and "&state=Ab9", which is 10 characters long.
    auto const code = redirect.out.substr(prefix.size(), redirect.out.size() - prefix.size() - 10);

    auto exchange = [&](std::string const& body) {
        auto const reply =
            testing::run_process({"curl", "-sS", "--noproxy", "*", "-H", "Content-Type: application/json",
                                  "--data-binary", body, standin.base_url() + "/api/uploader/exchange"});
        EXPECT_EQ(reply.exit_code, 0) << reply.err;
        return reply.out;
    };
    // One refusal body serves every bad code and every malformed request.
    std::string const refused = R"({"ok": false, "error": "That sign-in code is not valid."})";
    // The first exchange of an issued code gives the full reply. Its group carries fields that
    // sign_in does not keep, as StandinSignIn shows.
    EXPECT_EQ(
        exchange(nlohmann::json{{"code", code}}.dump()),
        R"({"ok": true, "token": "standin-token", "workspace": {"id": 7, "name": "Stand-in Workspace"}, )"
        R"("group": {"id": 1, "name": "Main raid", "guildName": "Stand-in Guild", "isDefault": true}})");
    // The same code a second time is refused: each code is traded only once.
    EXPECT_EQ(exchange(nlohmann::json{{"code", code}}.dump()), refused);
    EXPECT_EQ(exchange(R"({"code":"never-issued"})"), refused);
    EXPECT_EQ(exchange("not json"), refused);

    auto const without_port =
        testing::run_process({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                              standin.base_url() + "/uploader/connect?state=x"});
    // A connect request without a port gets status 400.
    EXPECT_EQ(without_port.out, "400");
}

} // namespace
} // namespace quarvane
