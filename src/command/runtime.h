#pragma once

#include "command/command_call.h"
#include "command/result.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace quarvane {

// How a task on the blocking pool ended when it gave no result.
enum class JoinFailure { Panicked, Cancelled };

// "task N panicked", "task N panicked with message \"...\"" or "task N was cancelled".
std::string join_error_text(std::uint64_t task_id, JoinFailure failure,
                            std::optional<std::string> const& message = std::nullopt);

// The text of an exception that ended task `task_id`.
std::string panic_text(std::uint64_t task_id, std::exception_ptr const& exception);

// Starts a command task, detached: nobody waits for it and nothing cancels it. The task answers its
// own call; an exception that escapes it answers the call with the task's panic text.
void spawn_command_task(CommandCall call, std::function<void(CommandCall const&)> task);

// The number the next blocking task gets; numbers start at 1 and are never reused.
std::uint64_t next_blocking_task_id();

// Starts one closure on a thread of its own.
void start_blocking_thread(std::function<void()> work);

template <typename T> struct BlockingTask {
    std::uint64_t id;
    std::future<T> result;
};

// Runs fn on the pool for blocking work, so that no command task waits for the disk or a socket.
template <typename Fn> auto spawn_blocking_task(Fn fn) -> BlockingTask<std::invoke_result_t<Fn>> {
    using T = std::invoke_result_t<Fn>;
    auto promise = std::make_shared<std::promise<T>>();
    BlockingTask<T> task{next_blocking_task_id(), promise->get_future()};
    start_blocking_thread([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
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
