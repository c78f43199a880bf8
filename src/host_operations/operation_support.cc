/*
 * Turns values and errors into command answers and runs answering work off the main thread, on a
 * new detached thread per call or queued on a SerialWorker's single thread. Both paths go through
 * run_answering, which sends a failure's text to the call's answer, or to stderr when there is
 * none.
 */
#include "host_operations/operation_support.h"

#include "command/runtime.h"

#include <cstdio>
#include <glib.h>
#include <system_error>

namespace quarvane {

void answer_value(HostAnswer const& answer, nlohmann::json const& value) {
    // The value is sent as its JSON text: nullptr becomes "null" and true becomes "true".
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

namespace {

void run_answering(std::uint64_t id, HostAnswer const& answer, AnsweringWork const& work) {
    run_as_task(
        id, [&] { work(answer); },
        [&](std::string text) {
            if (answer)
                answer_error(answer, std::move(text));
            else
                std::fprintf(stderr, "%s\n", text.c_str());
        });
}

} // namespace

void answer_off_main(HostAnswer answer, AnsweringWork work) {
    try {
        auto const id = next_task_id();
        start_thread([id, answer, work = std::move(work)] { run_answering(id, answer, work); }).detach();
    } catch (std::system_error const& error) {
        answer_error(answer, error.what());
    }
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock{m_mutex};
        // Setting m_stopping under the lock and then waking makes run leave its wait. run returns
        // only once the queue is empty, so queued jobs still run before join.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialWorker::post(HostAnswer answer, AnsweringWork job) {
    std::lock_guard lock{m_mutex};
    m_jobs.push_back(Job{next_task_id(), std::move(answer), std::move(job)});
    // A worker that cannot start leaves the job queued; the next post tries again.
    if (!m_thread.joinable()) {
        try {
            // The new thread's run blocks on m_mutex until this post releases it, so it finds the
            // job just pushed.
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
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The lock is released while the job runs, so post can queue more in the meantime.
        lock.unlock();
        run_answering(job.id, job.answer, job.work);
        lock.lock();
    }
}

} // namespace quarvane
