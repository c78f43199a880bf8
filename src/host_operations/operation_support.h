#pragma once

#include "base/result.h"
#include "command/command_call.h"
#include "host_operations/host_operation.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quarvane {

void answer_value(HostAnswer const& answer, nlohmann::json const& value);
void answer_error(HostAnswer const& answer, std::string text);
// A value, or the error's text.
void answer_result(HostAnswer const& answer, Result<nlohmann::json> const& result);

// Work that answers one call; an exception that escapes it answers the call with its panic text.
using AnsweringWork = std::function<void(HostAnswer const&)>;

// Runs work on a thread of its own with the answer; when the system refuses the thread, answers
// that failure's text instead, so that the page's promise still settles.
void answer_off_main(HostAnswer answer, AnsweringWork work);

// Runs jobs one after another, in the order they were posted, on one thread of its own, so that
// slow work leaves the main loop free and still happens in the page's order. The destructor lets
// the posted jobs finish, so a job must not own its worker. A job posted with no answer (a save
// nobody asked for) reports its panic on stderr.
class SerialWorker {
  public:
    SerialWorker() = default;
    ~SerialWorker();
    SerialWorker(SerialWorker const&) = delete;
    SerialWorker& operator=(SerialWorker const&) = delete;

    void post(HostAnswer answer, AnsweringWork job);

  private:
    struct Job {
        std::uint64_t id;
        HostAnswer answer;
        AnsweringWork work;
    };

    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quarvane
