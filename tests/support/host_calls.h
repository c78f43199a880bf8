#pragma once

#include "host_operations/host_operation.h"

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quarvane::testing {

struct HostCallAnswer {
    bool answered = false;
    bool ok = false;
    nlohmann::json value; // the result's JSON value
    std::string error;    // the error text
};

// A call made as the bridge makes it, whose answer may come from any thread.
class PendingHostCall {
  public:
    PendingHostCall(HostOperationTable const& table, std::string const& name,
                    nlohmann::json const& args = nlohmann::json::object());
    bool answered() const;
    // Runs the default main context until the answer is in or the limit passes.
    HostCallAnswer wait(std::chrono::milliseconds limit = std::chrono::seconds{30});

  private:
    struct Shared;
    std::string m_name;
    std::shared_ptr<Shared> m_shared;
};

HostCallAnswer call_host(HostOperationTable const& table, std::string const& name,
                         nlohmann::json const& args = nlohmann::json::object(),
                         std::chrono::milliseconds limit = std::chrono::seconds{30});

// Runs the default main context until `done` holds or the limit passes; answers `done()`.
bool run_main_until(std::function<bool()> const& done,
                    std::chrono::milliseconds limit = std::chrono::seconds{30});

} // namespace quarvane::testing
