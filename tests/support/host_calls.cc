/*
 * Lets tests call a host operation from a table and wait for its answer by turning the GLib
 * default main context themselves. PendingHostCall starts the operation when constructed, handing
 * it a callback that records the first answer in shared state. wait() iterates the main context
 * until that answer arrives or time runs out, then throws if more than one answer came.
 */
#include "support/host_calls.h"

#include <glib.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quarvane::testing {

// Held by a shared_ptr that the callback also captures, so an answer arriving after the
// PendingHostCall is gone still has somewhere to go.
struct PendingHostCall::Shared {
    std::mutex lock;
    HostCallAnswer answer;
    int answers = 0;
};

bool run_main_until(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A non-blocking iteration; when nothing was dispatched it sleeps 2 ms instead of
        // spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

PendingHostCall::PendingHostCall(HostOperationTable const& table, std::string const& name,
                                 nlohmann::json const& args)
    : m_name(name), m_shared(std::make_shared<Shared>()) {
    auto operation = table.find(name);
    if (operation == table.end())
        throw std::runtime_error("no host operation " + name);
    operation->second(args, HostAnswer{name, [shared = m_shared](CommandAnswer answer) {
                                           std::lock_guard lock{shared->lock};
                                           // Only the first answer is kept; later ones just raise
                                           // the count that wait() checks.
                                           if (++shared->answers > 1)
                                               return;
                                           shared->answer.answered = true;
                                           // A Result carries JSON text that is parsed into value;
                                           // any other kind keeps the text as error.
                                           shared->answer.ok = answer.kind == CommandAnswer::Kind::Result;
                                           if (shared->answer.ok)
                                               shared->answer.value = nlohmann::json::parse(answer.text);
                                           else
                                               shared->answer.error = answer.text;
                                       }});
}

bool PendingHostCall::answered() const {
    std::lock_guard lock{m_shared->lock};
    return m_shared->answer.answered;
}

HostCallAnswer PendingHostCall::wait(std::chrono::milliseconds limit) {
    // A timeout does not throw here; the returned answer then has answered false.
    run_main_until([this] { return answered(); }, limit);
    std::lock_guard lock{m_shared->lock};
    if (m_shared->answers > 1)
        throw std::runtime_error(m_name + " answered more than once");
    return m_shared->answer;
}

HostCallAnswer call_host(HostOperationTable const& table, std::string const& name, nlohmann::json const& args,
                         std::chrono::milliseconds limit) {
    PendingHostCall call{table, name, args};
    return call.wait(limit);
}

} // namespace quarvane::testing
