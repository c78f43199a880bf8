/*
 * Listens on one IPv4 address and hands each whole HTTP request, with its connection, to the
 * caller. A background thread polls an eventfd, the listener and the connections still sending. It
 * reads each head, drops the body, makes the connection blocking and queues it under the shared
 * mutex. loopback_server_receive takes queued requests and loopback_server_respond answers one.
 * stop wakes the thread through the eventfd, joins it and discards whatever is unanswered.
 */
#include "service/loopback_server.h"

#include "base/ascii.h"
#include "base/os_error.h"
#include "command/runtime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quarvane {
namespace {

// A browser's request head is a few kilobytes; anything far larger is not a sign-in callback.
constexpr std::size_t LongestHead = 64 * 1024;
// The body is read and dropped so that closing the connection does not reset it under the answer.
constexpr std::size_t LongestDroppedBody = 64 * 1024;
// Each recv takes at most this much, so a head that never ends is dropped at most this far past
// LongestHead.
constexpr std::size_t ReadPiece = 4096;
// A browser opens a few connections at most; past this many idle ones the oldest is dropped, so
// that idle or hostile local connections cannot use up the process's descriptors.
constexpr std::size_t MostPendingConnections = 16;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr int ExhaustionPauseMs = 100;

// Failures of one incoming connection, not of the listening socket (accept(2), "Error handling").
bool is_connection_error(int error_number) {
    // EAGAIN and EWOULDBLOCK are tested before this in serve, so there they end the accept loop;
    // the rest make it try the next connection.
    switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Failures that a moment may cure: the process or the system is out of descriptors or memory.
// Accepting pauses for a while rather than ending the sign-in.
bool is_exhaustion_error(int error_number) {
    // These pause accepting for ExhaustionPauseMs while the connection waits in the kernel's
    // backlog.
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
           error_number == ENOMEM;
}

// A connection whose request has not fully arrived yet.
struct Incoming {
    FileDescriptor connection;
    std::string bytes;
    bool head_complete = false;
    // Body bytes still to drop, at most LongestDroppedBody in all.
    std::size_t body_left = 0;
    LoopbackRequest request;
};

// Reads the request line and the header lines; false when the head is not HTTP.
bool parse_head(std::string_view head, LoopbackRequest& request) {
    // The method runs to the first space, the target lies between the first and last spaces, and
    // the rest must start with HTTP/: "GET /cb?x=1 HTTP/1.1" gives GET and /cb?x=1, while "GET
    // HTTP/1.1" has an empty target and is refused.
    auto const line_end = head.find("\r\n");
    std::string_view const line = head.substr(0, line_end);
    auto const first_blank = line.find(' ');
    auto const last_blank = line.rfind(' ');
    if (first_blank == std::string_view::npos || first_blank == last_blank || first_blank == 0)
        return false;
    request.method = std::string{line.substr(0, first_blank)};
    request.target = std::string{line.substr(first_blank + 1, last_blank - first_blank - 1)};
    if (request.target.empty() || !line.substr(last_blank + 1).starts_with("HTTP/"))
        return false;

    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto const end = rest.find("\r\n");
        std::string_view const header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        // Split at the first colon, so values may hold colons; duplicates are kept, and one bad
        // line refuses the whole head.
        auto const colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        request.headers.emplace_back(std::string{header.substr(0, colon)},
                                     std::string{trim_ascii_whitespace(header.substr(colon + 1))});
    }
    return true;
}

// The first Content-Length, matched without case; a value that is not all digits or does not fit,
// such as "12abc", counts as 0, so no body is waited for.
std::size_t declared_body_length(LoopbackRequest const& request) {
    for (auto const& [name, value] : request.headers) {
        if (!equals_ignoring_ascii_case(name, "Content-Length"))
            continue;
        std::size_t length = 0;
        auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc{} || end != value.data() + value.size())
            return 0;
        return length;
    }
    return 0;
}

// Complete means the head is parsed and the kept part of the body is read; Dropped gives the
// connection up.
enum class Progress { Waiting, Complete, Dropped };

// Takes what the connection has sent so far.
Progress read_more(Incoming& incoming) {
    char buffer[ReadPiece];
    for (;;) {
        auto const got = ::recv(incoming.connection.get(), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Progress::Waiting;
            return Progress::Dropped;
        }
        if (got == 0) // The browser closed its side; a complete head is still a request to answer.
            return incoming.head_complete ? Progress::Complete : Progress::Dropped;

        // Past the head, bytes are only counted; any beyond body_left in the same read are
        // discarded too.
        if (incoming.head_complete) {
            auto const taken = std::min(incoming.body_left, static_cast<std::size_t>(got));
            incoming.body_left -= taken;
        } else {
            incoming.bytes.append(buffer, static_cast<std::size_t>(got));
            auto const head_end = incoming.bytes.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                if (incoming.bytes.size() > LongestHead)
                    return Progress::Dropped;
                continue;
            }
            if (!parse_head(std::string_view{incoming.bytes}.substr(0, head_end), incoming.request))
                return Progress::Dropped;
            incoming.head_complete = true;
            // With Content-Length 10 and 4 body bytes already read, 6 remain; a declared length
            // above LongestDroppedBody is cut to it, and the rest is never read.
            auto const body_received = incoming.bytes.size() - (head_end + 4);
            auto const body_length = std::min(declared_body_length(incoming.request), LongestDroppedBody);
            incoming.body_left = body_length > body_received ? body_length - body_received : 0;
            incoming.bytes.clear();
        }
        // Reached right after a head with no body, and after each body read.
        if (incoming.body_left == 0)
            return Progress::Complete;
    }
}

bool set_blocking(int fd, bool blocking) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    int const wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

} // namespace

// Shared by the accept thread and its callers; listener, wake and port are set before the thread
// starts, and mutex guards queue, failure and stopped.
struct LoopbackServer::State {
    FileDescriptor listener;
    FileDescriptor wake; // an eventfd: written once to stop the accept thread
    std::uint16_t port = 0;
    std::thread acceptor;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<LoopbackRequest> queue;
    std::optional<int> failure; // errno of the listening socket's failure
    // Once set, receive returns ECANCELED even with requests queued.
    bool stopped = false;

    void run();
    void serve();
    void enqueue(LoopbackRequest request);
    void fail(int error_number);
};

void LoopbackServer::State::enqueue(LoopbackRequest request) {
    {
        std::lock_guard lock{mutex};
        queue.push_back(std::move(request));
    }
    arrived.notify_all();
}

// Receive reports it only once the queue is empty; a later failure replaces an earlier one.
void LoopbackServer::State::fail(int error_number) {
    {
        std::lock_guard lock{mutex};
        failure = error_number;
    }
    arrived.notify_all();
}

// Memory failures while serving become a stored ENOMEM, so waiting receivers are woken rather than
// left to their time limit.
void LoopbackServer::State::run() {
    try {
        serve();
    } catch (std::bad_alloc const&) {
        fail(ENOMEM);
    }
}

// The poll list is rebuilt each pass: slot 0 is the eventfd, slot 1 the listener, then the
// connections in order; a descriptor of -1 makes poll skip slot 1 while accepting has ended or is
// paused.
void LoopbackServer::State::serve() {
    std::vector<Incoming> incoming;
    bool listening = true;
    bool paused = false;
    std::vector<pollfd> watched;
    for (;;) {
        watched.clear();
        watched.push_back({wake.get(), POLLIN, 0});
        watched.push_back({listening && !paused ? listener.get() : -1, POLLIN, 0});
        for (auto const& connection : incoming)
            watched.push_back({connection.connection.get(), POLLIN, 0});

        // Only a paused pass has a time limit, so 0 means the pause is over.
        int const ready = ::poll(watched.data(), watched.size(), paused ? ExhaustionPauseMs : -1);
        if (ready == 0) {
            paused = false;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
            return;
        }
        // Only stop writes the eventfd; the thread ends without queuing what is still incoming.
        if (watched[0].revents != 0)
            return;

        // Connections first, so indexes into `watched` still match `incoming`.
        std::vector<Incoming> still_waiting;
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            if (watched[i + 2].revents == 0) {
                still_waiting.push_back(std::move(incoming[i]));
                continue;
            }
            switch (read_more(incoming[i])) {
            case Progress::Waiting:
                still_waiting.push_back(std::move(incoming[i]));
                break;
            case Progress::Complete:
                // The answer is written with plain blocking sends by whoever received the request.
                set_blocking(incoming[i].connection.get(), true);
                incoming[i].request.connection = std::move(incoming[i].connection);
                enqueue(std::move(incoming[i].request));
                break;
            case Progress::Dropped:
                break;
            }
        }
        incoming = std::move(still_waiting);

        if (listening && watched[1].revents != 0) {
            for (;;) {
                int const fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    FileDescriptor connection{fd};
                    // At the cap the oldest waiting connection, at the front since order is kept,
                    // is erased to make room.
                    if (incoming.size() >= MostPendingConnections)
                        incoming.erase(incoming.begin());
                    incoming.emplace_back().connection = std::move(connection);
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (is_connection_error(errno))
                    continue;
                if (is_exhaustion_error(errno)) {
                    paused = true;
                    break;
                }
                // Accepting ends for good, but connections already accepted are still read and
                // queued, and receive hands those out before the failure.
                listening = false;
                fail(errno);
                break;
            }
        }
    }
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Stopping joins the thread, which holds a raw pointer to State, before the State is freed.
LoopbackServer::~LoopbackServer() {
    stop();
}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;

// This server's thread is stopped first, since it points at the State about to be replaced.
LoopbackServer& LoopbackServer::operator=(LoopbackServer&& other) noexcept {
    if (this != &other) {
        stop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Result<LoopbackServer> loopback_server_start(std::string_view address) {
    auto const colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return Error{io_error_text(EINVAL)};
    std::string const host{address.substr(0, colon)};
    auto const port_text = address.substr(colon + 1);
    std::uint16_t port = 0;
    auto const [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() ||
        ::inet_pton(AF_INET, host.c_str(), &bind_to.sin_addr) != 1)
        return Error{io_error_text(EINVAL)};

    auto state = std::make_unique<LoopbackServer::State>();
    // Close-on-exec: a browser started by this process must not keep the port listening.
    state->listener = FileDescriptor{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!state->listener)
        return Error{io_error_text(errno)};
    if (::bind(state->listener.get(), reinterpret_cast<sockaddr const*>(&bind_to), sizeof bind_to) != 0 ||
        ::listen(state->listener.get(), SOMAXCONN) != 0)
        return Error{io_error_text(errno)};

    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return Error{io_error_text(errno)};
    state->port = ntohs(bound.sin_port);

    state->wake = FileDescriptor{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!state->wake)
        return Error{io_error_text(errno)};
    try {
        // Moving the LoopbackServer moves only the unique_ptr, so the raw State pointer stays
        // valid until stop joins.
        state->acceptor = start_thread([raw = state.get()] { raw->run(); });
    } catch (std::system_error const& e) {
        return Error{io_error_text(e.code().value())};
    }
    return LoopbackServer{std::move(state)};
}

std::uint16_t LoopbackServer::port() const {
    return m_state->port;
}

// Checks run in the order stopped, queue, failure: after a listener failure with one request
// queued, the first call returns the request and the next the failure; a timeout with nothing
// gives an empty optional.
Result<std::optional<LoopbackRequest>> loopback_server_receive(LoopbackServer& server,
                                                               std::chrono::milliseconds longest_wait) {
    auto& state = *server.m_state;
    std::unique_lock lock{state.mutex};
    state.arrived.wait_for(lock, longest_wait, [&] {
        return !state.queue.empty() || state.failure.has_value() || state.stopped;
    });
    if (state.stopped)
        return Error{io_error_text(ECANCELED)};
    if (!state.queue.empty()) {
        auto request = std::move(state.queue.front());
        state.queue.pop_front();
        return std::optional<LoopbackRequest>{std::move(request)};
    }
    if (state.failure)
        return Error{io_error_text(*state.failure)};
    return std::optional<LoopbackRequest>{};
}

// Setting stopped first makes a waiting receive return ECANCELED; the eventfd write wakes the
// thread's poll, and a second stop finds the thread joined and writes nothing.
void LoopbackServer::stop() {
    if (!m_state)
        return;
    {
        std::lock_guard lock{m_state->mutex};
        m_state->stopped = true;
    }
    m_state->arrived.notify_all();
    if (m_state->acceptor.joinable()) {
        std::uint64_t const one = 1;
        // An eventfd write of 1 cannot fail short of a counter overflow, which one write never reaches.
        [[maybe_unused]] auto const written = ::write(m_state->wake.get(), &one, sizeof one);
        m_state->acceptor.join();
    }
    m_state->listener = FileDescriptor{};
    std::lock_guard lock{m_state->mutex};
    m_state->queue.clear();
}

// Sends until every byte is out, since send may take only part. Only 200 gets a reason phrase: 404
// gives "HTTP/1.1 404 \r\n".
Result<Done> loopback_server_respond(LoopbackRequest request, int status,
                                     std::vector<std::pair<std::string, std::string>> const& headers,
                                     std::string_view body) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK\r\n" : " \r\n");
    for (auto const& [name, value] : headers)
        answer += name + ": " + value + "\r\n";
    // Always added here, so passing either in headers sends it twice.
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer.append(body);

    int const fd = request.connection.get();
    std::string_view left = answer;
    while (!left.empty()) {
        // MSG_NOSIGNAL: a browser that went away is an error value, not a SIGPIPE.
        auto const sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return Error{io_error_text(errno)};
        }
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    // The connection goes with request on return, after shutdown has already ended the answer.
    return Done{};
}

} // namespace quarvane
