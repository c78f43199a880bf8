#pragma once

// Which thread for which work:
// - a command's blocking task (a service command): spawn_command_task, below, runs it on its own thread.
// - a slow host operation answered from its own thread: answer_off_main (host_operations/
//   operation_support.h); host operations that must keep the page's order: SerialWorker (same header).
// - a desktop call that may hang, waited for a bounded time: notifications' bounded wait (within_limit).

#include "command/command_call.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace quarvane {

// The text of an exception that ended task `task_id`: "task N panicked with message \"...\"", or
// "task N panicked" when it is no std::exception.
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
// it. Its blocking work (the disk, a socket, the browser) runs right there: one thread per task,
// as there are few at a time, and a five-minute wait for the browser must never hold up an upload
// or the group list. The task answers its own call; an exception that escapes it, or a thread that
// cannot be started, answers the call with the task's panic text.
void spawn_command_task(CommandCall call, std::function<void(CommandCall const&)> task);

// The number the next task gets; numbers start at 1 and are never reused.
std::uint64_t next_task_id();

} // namespace quarvane
