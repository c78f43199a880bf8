#pragma once

#include "base/file_descriptor.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvane {

// One request as the browser sent it. Answering it closes its connection.
struct LoopbackRequest {
    std::string method;
    std::string target; // the address as written in the request line, query included
    std::vector<std::pair<std::string, std::string>> headers;
    FileDescriptor connection;
};

// A small HTTP/1.1 server for one sign-in. Its own thread accepts connections from the start and
// queues each complete request, so a request that comes before anyone receives waits in the queue.
// It keeps at most a few connections whose request is incomplete (the oldest goes first), and pauses
// accepting while the process is out of descriptors or memory. Destroying the server stops it: the port
// refuses connections from then on.
class LoopbackServer {
  public:
    ~LoopbackServer();
    LoopbackServer(LoopbackServer&&) noexcept;
    LoopbackServer& operator=(LoopbackServer&&) noexcept;

    // The port read back from the bound socket.
    std::uint16_t port() const;

    // Stops accepting and closes every connection not yet handed out; safe to call twice, and from
    // another thread than one waiting in loopback_server_receive, which it wakes.
    void stop();

  private:
    friend Result<LoopbackServer> loopback_server_start(std::string_view address);
    friend Result<std::optional<LoopbackRequest>>
    loopback_server_receive(LoopbackServer& server, std::chrono::milliseconds longest_wait);
    struct State;
    explicit LoopbackServer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Binds `address` ("IPv4:port"; port 0 lets the system choose) and starts accepting.
Result<LoopbackServer> loopback_server_start(std::string_view address);

// The next queued request, nothing after `longest_wait`, or the failure of the listening socket
// (ECANCELED's text once the server is stopped).
Result<std::optional<LoopbackRequest>> loopback_server_receive(LoopbackServer& server,
                                                               std::chrono::milliseconds longest_wait);

// Writes a complete answer and closes the connection; the failure is the system's write error.
Result<Done> loopback_server_respond(LoopbackRequest request, int status,
                                     std::vector<std::pair<std::string, std::string>> const& headers,
                                     std::string_view body);

} // namespace quarvane
