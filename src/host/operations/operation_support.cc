/*
 * Sends answers for host operations and runs their work off the calling thread. An answer is JSON
 * text or an error string. answer_off_main gives one job a detached thread. SerialWorker runs
 * posted jobs one at a time, in posting order, on a thread it starts at the first post.
 */
#include "host/operations/operation_support.h"

#include "command/runtime.h"

#include <glib.h>
#include <system_error>

namespace quarvane {

void answer_value(HostAnswer const& answer, nlohmann::json const& value) {
    answer(CommandAnswer{CommandAnswer::Kind::Result, value.dump()});
}

void answer_error(HostAnswer const& answer, std::string text) {
    answer(CommandAnswer{CommandAnswer::Kind::Error, std::move(text)});
}

void answer_result(HostAnswer const& answer, Result<nlohmann::json> const& result) {
    if (result)
        answer_value(answer, *result);
    else
        answer_error(answer, result.error_text());
}

// If no thread can start, the error is answered at once on the caller's thread, so the caller
// still gets an answer.
void answer_off_main(HostAnswer answer, std::function<void(HostAnswer const&)> work) {
    try {
        start_thread([answer, work = std::move(work)] { work(answer); }).detach();
    } catch (std::system_error const& error) {
        answer_error(answer, error.what());
    }
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock{m_mutex};
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialWorker::post(std::function<void()> job) {
    std::lock_guard lock{m_mutex};
    m_jobs.push_back(std::move(job));
    // A worker that cannot start leaves the job queued; the next post tries again.
    if (!m_thread.joinable()) {
        try {
            m_thread = start_thread([this] { run(); });
        } catch (std::system_error const&) {
        }
    }
    m_wake.notify_one();
}

void SerialWorker::run() {
    std::unique_lock lock{m_mutex};
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // Stopping takes effect only once the queue is empty, so jobs posted before destruction
        // still run before the join returns.
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The lock is released while the job runs, so post can queue more work meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace quarvane
