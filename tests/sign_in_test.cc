#include "service/loopback_server.h"
#include "service/sign_in.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quarvane {
namespace {

using namespace std::chrono_literals;

// What a browser got back from one request.
struct BrowserReply {
    long status = 0;
    std::string content_type;
    std::string body;
};

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// One request by libcurl, as a browser would make it; the error is curl's own text.
Result<BrowserReply> browse(std::string const& url, std::string const& method = "GET") {
    std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
    BrowserReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST")
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "ignored=body");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    auto const code = curl_easy_perform(curl.get());
    if (code != CURLE_OK)
        return Error{curl_easy_strerror(code)};
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    reply.content_type = type ? type : "";
    return reply;
}

std::string loopback_url(std::uint16_t port, std::string_view path_and_query) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string{path_and_query};
}

// A socket connected to the loopback port, or -1 with errno set.
SocketHandle connect_to(std::uint16_t port) {
    SocketHandle socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return SocketHandle{};
    return socket;
}

void expect_port_refuses(std::uint16_t port) {
    errno = 0;
    auto const socket = connect_to(port);
    EXPECT_FALSE(socket) << "something still listens on port " << port;
    EXPECT_EQ(errno, ECONNREFUSED);
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(sent, 0) << "send: " << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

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

LoopbackServer start_server() {
    auto server = LoopbackServer::start(LOOPBACK_BIND_ADDRESS);
    if (!server)
        ADD_FAILURE() << server.error_text();
    return std::move(server).value();
}

// The wait on a thread of its own, as the blocking pool runs it.
std::future<Result<std::string>> start_wait(LoopbackServer server, std::string state,
                                            std::chrono::milliseconds timeout = 60s) {
    return std::async(std::launch::async, [server = std::move(server), state, timeout]() mutable {
        return wait_for_sign_in_callback(std::move(server), state, timeout);
    });
}

Result<std::string> finish(std::future<Result<std::string>>& wait) {
    if (wait.wait_for(60s) != std::future_status::ready)
        return Error{"the wait did not end"};
    return wait.get();
}

constexpr std::string_view State = "AbCdEfGhIjKlMnOpQrStUv12";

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
    std::size_t next = 0;
    auto const state = generate_sign_in_state([&] { return next < values.size() ? values[next++] : 0; });
    EXPECT_EQ(next, values.size());
    EXPECT_EQ(state, "AAB9AAAAAAAAAAAAAAAAAAAA");
}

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
    EXPECT_EQ(seen.size(), 62u);
}

TEST(ReadCallbackQuery, TakesTheLastCodeAndStateDecoded) {
    struct Row {
        std::string_view target;
        std::optional<std::string> code, state;
    };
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
        auto const query = read_callback_query(row.target);
        EXPECT_EQ(query.code, row.code);
        EXPECT_EQ(query.state, row.state);
    }
}

TEST(SameSignInState, NeedsEqualLengthAndBytes) {
    EXPECT_TRUE(same_sign_in_state(State, State));
    EXPECT_FALSE(same_sign_in_state("XbCdEfGhIjKlMnOpQrStUv12", State));
    EXPECT_FALSE(same_sign_in_state("AbCdEfGhIjKlMnOpQrStUv13", State));
    EXPECT_FALSE(same_sign_in_state(State.substr(0, 23), State));
    EXPECT_FALSE(same_sign_in_state(std::string{State} + "3", State));
    EXPECT_FALSE(same_sign_in_state("", State));
    EXPECT_TRUE(same_sign_in_state("", ""));
}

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
        auto server = start_server();
        auto const port = server.port();
        auto wait = start_wait(std::move(server), state);
        expect_page(browse(loopback_url(port, row.query), std::string{row.method}), SIGN_IN_CONNECTED_PAGE);
        auto const code = finish(wait);
        ASSERT_TRUE(code) << code.error_text();
        EXPECT_EQ(*code, row.code);
        expect_port_refuses(port);
    }
}

TEST(WaitForSignInCallback, RejectsEveryOtherRequestAndWaitsOn) {
    std::string const state{State};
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
    auto server = start_server();
    auto const port = server.port();
    auto wait = start_wait(std::move(server), state);
    for (auto const& query : rejected) {
        SCOPED_TRACE(query);
        expect_page(browse(loopback_url(port, query)), SIGN_IN_REJECTED_PAGE);
    }
    expect_page(browse(loopback_url(port, "/?error=x"), "POST"), SIGN_IN_REJECTED_PAGE);
    expect_page(browse(loopback_url(port, "/?code=finally&state=" + state)), SIGN_IN_CONNECTED_PAGE);
    auto const code = finish(wait);
    ASSERT_TRUE(code) << code.error_text();
    EXPECT_EQ(*code, "finally");
    expect_port_refuses(port);
}

TEST(WaitForSignInCallback, TimesOutWithoutAMatchingRequest) {
    for (bool const with_rejected_request : {false, true}) {
        SCOPED_TRACE(with_rejected_request);
        auto server = start_server();
        auto const port = server.port();
        auto const started = std::chrono::steady_clock::now();
        auto wait = start_wait(std::move(server), std::string{State}, 1500ms);
        if (with_rejected_request)
            expect_page(browse(loopback_url(port, "/?error=denied&state=" + std::string{State})),
                        SIGN_IN_REJECTED_PAGE);
        auto const result = finish(wait);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error_text(), "Timed out waiting for sign-in.");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
        expect_port_refuses(port);
    }
}

TEST(WaitForSignInCallback, AnswersRequestsThatCameBeforeTheWait) {
    auto server = start_server();
    auto const port = server.port();
    std::string const head = "GET /?code=early&state=" + std::string{State} + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto const rejected = connect_to(port);
    auto const matching = connect_to(port);
    ASSERT_TRUE(rejected && matching);
    send_all(rejected.get(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    send_all(matching.get(), head);

    auto wait = start_wait(std::move(server), std::string{State});
    auto const code = finish(wait);
    ASSERT_TRUE(code) << code.error_text();
    EXPECT_EQ(*code, "early");
    auto const rejected_answer = read_to_end(rejected.get());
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
    for (bool const reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto server = start_server();
        auto const port = server.port();
        {
            auto const browser = connect_to(port);
            ASSERT_TRUE(browser);
            send_all(browser.get(), "GET /?code=gone&state=" + std::string{State} + " HTTP/1.1\r\n\r\n");
            if (reset) {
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

    expect_page(browse(loopback_url(first_port, "/?code=2&state=" + second_state)), SIGN_IN_REJECTED_PAGE);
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
    std::unique_ptr<DIR, int (*)(DIR*)> fds{::opendir("/proc/self/fd"), ::closedir};
    while (auto* entry = ::readdir(fds.get())) {
        int const fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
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
    int const listener = find_listener(port);
    ASSERT_GE(listener, 0);
    // Shutting a listening socket down makes the next accept fail with EINVAL.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0) << std::strerror(errno);
    auto const result = finish(wait);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error_text(), "Invalid argument (os error 22)");
    expect_port_refuses(port);
}

TEST(LoopbackServer, ReportsABindFailureAndStopsWhenDropped) {
    auto server = start_server();
    auto const port = server.port();
    EXPECT_NE(port, 0);
    auto const taken = LoopbackServer::start("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error_text(), "Address already in use (os error 98)");

    auto const early = connect_to(port);
    ASSERT_TRUE(early);
    send_all(early.get(), "GET /?code=x HTTP/1.1\r\n\r\n");
    server = start_server();
    EXPECT_EQ(read_to_end(early.get()), "") << "a dropped server answers nothing";
    expect_port_refuses(port);
}

TEST(LoopbackServer, HandsOutEachRequestWithItsHeadAndAnswersIt) {
    auto server = start_server();
    std::vector<SocketHandle> browsers;
    for (int i = 0; i < 3; ++i) {
        browsers.push_back(connect_to(server.port()));
        send_all(browsers.back().get(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nX-A:  b \r\n\r\n");
        auto received = server.receive(10s);
        ASSERT_TRUE(received) << received.error_text();
        ASSERT_TRUE(received.value());
        auto& request = *received.value();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/" + std::to_string(i));
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"X-A", "b"}));
        auto const answered = loopback_server_respond(std::move(request), 200, {{"A", "b"}}, "hi");
        EXPECT_TRUE(answered) << answered.error_text();
    }
    for (auto const& browser : browsers)
        EXPECT_EQ(read_to_end(browser.get()),
                  "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    auto const nothing = server.receive(10ms);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing.value());
}

} // namespace
} // namespace quarvane
