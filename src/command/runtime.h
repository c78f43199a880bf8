#pragma once

#include "base/result.h"
#include "command/command_call.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace quarvane {

// How a blocking task ended when it gave no result.
enum class JoinFailure { Panicked, Cancelled };

// "task N panicked", "task N panicked with message \"...\"" or "task N was cancelled".
std::string join_error_text(std::uint64_t task_id, JoinFailure failure,
                            std::optional<std::string> const& message = std::nullopt);

// The text of an exception that ended task `task_id`.
std::string panic_text(std::uint64_t task_id, std::exception_ptr const& exception);

// Runs work on the calling thread. An exception that escapes it is handed to `fail` as task `id`'s
// panic text, so that none leaves the entry of a thread and ends the program. When not even the
// text can be made or handed over, nothing more is tried: the call answers as its last copy goes.
void run_as_task(std::uint64_t id, std::function<void()> const& work,
                 std::function<void(std::string)> const& fail);

// Every thread of the program starts here. Throws std::system_error when the system refuses one
// (a process or memory limit); every caller has a way on without it.
std::thread start_thread(std::function<void()> work);

// Tests only: lets `allowed` more threads start, then refuses the rest as the system does (EAGAIN);
// a negative count lifts the limit.
void limit_threads_for_testing(int allowed);

// The CPUs this process may run on: its affinity mask, within its control group's CPU quota, at
// least 1 and at most MaxUsableCpus.
inline constexpr unsigned MaxUsableCpus = 64;
unsigned usable_cpu_count();

// Starts a command task on a thread of its own, detached: nobody waits for it and nothing cancels
// it. The task answers its own call; an exception that escapes it, or a thread that cannot be
// started, answers the call with the task's panic text.
void spawn_command_task(CommandCall call, std::function<void(CommandCall const&)> task);

// The number the next task gets; numbers start at 1 and are never reused.
std::uint64_t next_blocking_task_id();

template <typename T> struct BlockingTask {
    std::uint64_t id;
    std::future<T> result;
};

// Runs fn on a thread of its own, so that no command task waits for the disk or a socket on the
// thread that other work needs. One thread per task: there are few at a time, and a five-minute
// wait for the browser must never hold up an upload or the group list.
template <typename Fn> auto spawn_blocking_task(Fn fn) -> BlockingTask<std::invoke_result_t<Fn>> {
    using T = std::invoke_result_t<Fn>;
    auto promise = std::make_shared<std::promise<T>>();
    BlockingTask<T> task{next_blocking_task_id(), promise->get_future()};
    try {
        start_thread([promise, fn = std::move(fn)]() mutable {
            try {
                promise->set_value(fn());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    } catch (...) {
        // The thread never ran: its task ends with the failure to start it.
        promise->set_exception(std::current_exception());
    }
    return task;
}

// Waits for the task's value; an exception inside it becomes the join failure text.
template <typename T> Result<T> await_blocking_task(BlockingTask<T>& task) {
    try {
        return task.result.get();
    } catch (std::future_error const&) {
        return Error{join_error_text(task.id, JoinFailure::Cancelled)};
    } catch (...) {
        return Error{panic_text(task.id, std::current_exception())};
    }
}

} // namespace quarvane
