#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvane::testing {
namespace {

// Compares ASCII letters without regard to case, as header names need; adding 32 turns 'A'..'Z'
// into 'a'..'z' and leaves every other byte as it is.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Port 0 in the zeroed address lets the system choose, and getsockname reads the chosen port back
// into `port`. SOCK_CLOEXEC keeps the socket out of programs that run_process starts.
int bound_socket(int& port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::string_view reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

std::optional<ReceivedRequest> LoopbackConnection::read_request_head() {
    std::size_t end;
    // Reads until the blank line that ends the head; whatever recv returned past it stays in
    // m_pending. A close or error before that gives nullopt and drops the partial head.
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        char buffer[65536];
        ssize_t const got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
    ReceivedRequest request;
    request.head = m_pending.substr(0, end + 4);
    m_pending.erase(0, end + 4);
    std::size_t line_end = request.head.find("\r\n");
    std::string const request_line = request.head.substr(0, line_end);
    auto const first_space = request_line.find(' ');
    auto const second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    // `end` points at the CRLF that closes the last header line, so the loop stops there; a head
    // with only a request line yields no headers, and lines without a colon are skipped.
    for (std::size_t start = line_end + 2; start < end; start = line_end + 2) {
        line_end = request.head.find("\r\n", start);
        std::string const line = request.head.substr(start, line_end - start);
        auto const colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto const value_start = line.find_first_not_of(" \t", colon + 1);
        request.headers.emplace_back(line.substr(0, colon),
                                     value_start == std::string::npos ? "" : line.substr(value_start));
    }
    return request;
}

std::optional<ReceivedRequest> LoopbackConnection::read_request() {
    auto request = read_request_head();
    if (!request)
        return std::nullopt;
    // Without Content-Length the body stays empty; read_bytes may give fewer bytes than announced
    // when the peer closes early.
    if (auto const length = request->header("Content-Length"))
        request->body = read_bytes(std::stoull(*length));
    if (m_record)
        m_record(*request);
    return request;
}

std::string LoopbackConnection::read_bytes(std::size_t count) {
    while (m_pending.size() < count) {
        char buffer[65536];
        ssize_t const got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
    std::string bytes = m_pending.substr(0, count);
    m_pending.erase(0, bytes.size());
    return bytes;
}

bool LoopbackConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, so the loop goes on with the rest; MSG_NOSIGNAL
        // turns a closed peer into a failed send instead of a SIGPIPE that would end the test
        // process.
        ssize_t const put = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Shutdown rather than close: the worker closes the descriptor after the handler returns, so its
// number cannot be reused while the server still lists it.
void LoopbackConnection::close() {
    ::shutdown(m_fd, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
    m_listen_fd = bound_socket(m_port);
    if (::listen(m_listen_fd, 64) != 0) {
        ::close(m_listen_fd);
        throw std::runtime_error("listen failed");
    }
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::Handler LoopbackServer::replying(Replier replier) {
    return [replier = std::move(replier)](LoopbackConnection& connection) {
        if (auto request = connection.read_request())
            connection.write(replier(*request));
    };
}

// One Gate is shared by every connection this handler serves. Each arrival counts itself and wakes
// the others; with count 3, the first two wait until the third arrives, then all three reply. The
// count is never reset, so later requests pass at once.
LoopbackServer::Handler LoopbackServer::replying_together(std::size_t count, Replier replier) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t waiting = 0;
    };
    auto gate = std::make_shared<Gate>();
    return [count, gate, replier = std::move(replier)](LoopbackConnection& connection) {
        auto const request = connection.read_request();
        if (!request)
            return;
        {
            std::unique_lock lock{gate->mutex};
            ++gate->waiting;
            gate->arrived.notify_all();
            gate->arrived.wait_for(lock, std::chrono::seconds{30}, [&] { return gate->waiting >= count; });
        }
        connection.write(replier(*request));
    };
}

// Shutting down the open connections under the lock makes recv calls blocked in handlers return,
// so their workers can end.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock{m_mutex};
        m_stopping = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the blocked accept.
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // The acceptor is joined before the listening socket is closed and before the workers, so
    // m_workers no longer grows while it is walked.
    m_acceptor.join();
    ::close(m_listen_fd);
    for (auto& worker : m_workers)
        worker.join();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int const fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a connection dropped before accept only retries; any other error,
            // including the one after the destructor's shutdown, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // With the lock held here, the destructor either finds this descriptor in m_open_fds or
        // this loop finds m_stopping set.
        std::lock_guard lock{m_mutex};
        if (m_stopping) {
            ::close(fd);
            return;
        }
        ++m_connections;
        m_open_fds.push_back(fd);
        m_workers.emplace_back([this, fd] {
            LoopbackConnection connection{fd};
            // The recorder takes the lock itself; the handler runs without it, so handlers on
            // other connections go on in parallel.
            connection.m_record = [this](ReceivedRequest const& request) {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(request);
                m_recorded.notify_all();
            };
            m_handler(connection);
            // The descriptor leaves m_open_fds before it is closed, both under the lock, so the
            // destructor never shuts down a number already closed.
            std::lock_guard lock{m_mutex};
            std::erase(m_open_fds, fd);
            ::close(fd);
        });
    }
}

std::string LoopbackServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock{m_mutex};
    return m_requests;
}

std::size_t LoopbackServer::connections() const {
    std::lock_guard lock{m_mutex};
    return m_connections;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock{m_mutex};
    // The predicate form rechecks after each wake; false means the limit passed with fewer than
    // `count` requests recorded.
    return m_recorded.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

std::string http_reply(int status, std::string_view body, std::string_view content_type,
                       std::vector<std::string> const& extra_headers) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason(status)} + "\r\n";
    // An empty content type leaves that header out.
    if (!content_type.empty())
        reply.append("Content-Type: ").append(content_type).append("\r\n");
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto const& line : extra_headers)
        reply.append(line).append("\r\n");
    reply.append("Connection: close\r\n\r\n").append(body);
    return reply;
}

RefusedPort::RefusedPort() : m_fd(bound_socket(m_port)) {}

RefusedPort::~RefusedPort() {
    ::close(m_fd);
}

std::string RefusedPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace quarvane::testing
