#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quarvane::testing {

// The service stand-in (tools/service_standin.py) running as a child process on 127.0.0.1 at a
// port that the system chose; the destructor stops it and waits for it.
class ServiceStandin {
  public:
    // `arguments` follow "--port 0", for example {"--token", "T", "--fault", "close"}.
    explicit ServiceStandin(std::vector<std::string> const& arguments = {});
    ~ServiceStandin();
    ServiceStandin(ServiceStandin const&) = delete;
    ServiceStandin& operator=(ServiceStandin const&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT", or https when it serves TLS.
    std::string base_url() const;
    // Switches its failure answers while it runs ("none", "status:500", "close@/api/uploader/groups").
    void set_fault(std::string const& mode) const;

  private:
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_tls = false;
};

} // namespace quarvane::testing
