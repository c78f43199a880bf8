#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarvane::testing {

// One HTTP/1.1 request as it arrived.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string head; // the request line and headers as sent, up to and with the blank line
    std::vector<std::pair<std::string, std::string>> headers; // values without leading blanks
    std::string body;

    // The first header of that name (any case); trailing blanks of its value are kept.
    std::optional<std::string> header(std::string_view name) const;
};

// The server's side of one accepted connection.
class LoopbackConnection {
  public:
    explicit LoopbackConnection(int fd) : m_fd(fd) {}
    // The next request head; nullopt when the peer closes first.
    std::optional<ReceivedRequest> read_request_head();
    // The next request with its Content-Length body, recorded on the server.
    std::optional<ReceivedRequest> read_request();
    // Up to `count` bytes of what follows (fewer when the peer closes).
    std::string read_bytes(std::size_t count);
    bool write(std::string_view bytes);
    // Ends the connection at once, without waiting for the peer.
    void close();

  private:
    friend class LoopbackServer;
    int m_fd;
    std::string m_pending;
    std::function<void(ReceivedRequest const&)> m_record;
};

// A plain HTTP server on 127.0.0.1 at a port that the system chooses, for canned and hand-made
// replies. Each connection is served on a thread of its own by the handler; the destructor ends
// every connection and waits for the handlers.
class LoopbackServer {
  public:
    using Handler = std::function<void(LoopbackConnection&)>;
    // Answers one request per connection with the reply's bytes, then closes the connection; an
    // empty reply closes it without an answer.
    using Replier = std::function<std::string(ReceivedRequest const&)>;

    explicit LoopbackServer(Handler handler);
    static Handler replying(Replier replier);
    // Like `replying`, but no reply leaves before `count` requests are in (at most 30 s), so
    // callers that waited for each other would never be answered.
    static Handler replying_together(std::size_t count, Replier replier);
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    int port() const { return m_port; }
    std::string base_url() const;
    std::vector<ReceivedRequest> requests() const;
    std::size_t connections() const;
    // Waits until `count` requests have been recorded, at most `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{30});

  private:
    void accept_loop();

    Handler m_handler;
    int m_listen_fd = -1;
    int m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_recorded;
    std::vector<ReceivedRequest> m_requests;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_workers;
    std::size_t m_connections = 0;
    bool m_stopping = false;
};

// A whole reply with Content-Length and "Connection: close"; `extra_headers` are full lines.
std::string http_reply(int status, std::string_view body, std::string_view content_type = "application/json",
                       std::vector<std::string> const& extra_headers = {});

// A port on 127.0.0.1 that is bound but never listens, so every connection to it is refused and
// no other program can take it while the object lives.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(RefusedPort const&) = delete;
    RefusedPort& operator=(RefusedPort const&) = delete;
    int port() const { return m_port; }
    std::string base_url() const;

  private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace quarvane::testing
