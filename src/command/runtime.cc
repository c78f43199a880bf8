/*
 * Serves the thread and CPU plumbing for command tasks: numbering tasks, starting every thread
 * through one gate that tests can cap, counting usable CPUs, and turning an exception that escapes
 * a task into an error answer. spawn_command_task joins these: it takes a number from
 * next_task_id, starts a detached thread through start_thread, and runs the task inside
 * run_as_task, whose failure path answers the call with panic_text. The two atomics below are
 * shared by every thread that calls these functions.
 */
#include "command/runtime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sched.h>
#include <system_error>

namespace quarvane {
namespace {

// fetch_add returns the old value, so the first task gets 1.
std::atomic<std::uint64_t> g_next_task_id{1};
// Negative means no limit; zero or more counts the starts still allowed.
std::atomic<int> g_threads_allowed{-1};

// The whole CPUs of a cgroup v2 quota ("max 100000" or "150000 100000"); none when unlimited.
std::optional<unsigned> cgroup_cpu_quota() {
    std::ifstream file{"/sys/fs/cgroup/cpu.max"};
    std::string quota;
    long long period = 0;
    // A failed read, the word max or a period of zero or less all mean no quota.
    if (!(file >> quota >> period) || quota == "max" || period <= 0)
        return std::nullopt;
    long long limit = 0;
    try {
        limit = std::stoll(quota);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    if (limit <= 0)
        return std::nullopt;
    // Rounds up to whole CPUs: "150000 100000" gives (150000 + 99999) / 100000 = 2.
    return static_cast<unsigned>(std::min<long long>((limit + period - 1) / period, MaxUsableCpus));
}

} // namespace

std::string panic_text(std::uint64_t task_id, std::exception_ptr const& exception) {
    std::string text = "task " + std::to_string(task_id) + " panicked";
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return text + " with message \"" + e.what() + "\"";
    } catch (...) {
        return text;
    }
}

std::uint64_t next_task_id() {
    return g_next_task_id.fetch_add(1);
}

std::thread start_thread(std::function<void()> work) {
    int allowed = g_threads_allowed.load();
    // On failure compare_exchange_weak reloads `allowed`, so the loop checks zero again; with a
    // negative count the loop is skipped. From 1, one call takes it to 0 and the next throws.
    while (allowed >= 0) {
        if (allowed == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "thread limit for testing");
        if (g_threads_allowed.compare_exchange_weak(allowed, allowed - 1))
            break;
    }
    return std::thread(std::move(work));
}

void limit_threads_for_testing(int allowed) {
    g_threads_allowed = allowed;
}

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 0;
    // A pid of 0 asks for the calling thread's mask; on failure the count stays 0 and falls back
    // below.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        count = static_cast<unsigned>(CPU_COUNT(&set));
    if (count == 0)
        count = std::thread::hardware_concurrency();
    if (auto const quota = cgroup_cpu_quota())
        count = std::min(count, *quota);
    // hardware_concurrency may answer 0; the clamp then gives 1, and 100 CPUs give 64.
    return std::clamp(count, 1u, MaxUsableCpus);
}

void run_as_task(std::uint64_t id, std::function<void()> const& work,
                 std::function<void(std::string)> const& fail) {
    try {
        work();
    } catch (...) {
        try {
            fail(panic_text(id, std::current_exception()));
        } catch (...) {
            // No memory left even for the text: what the work held answers as its last copy goes.
        }
    }
}

void spawn_command_task(CommandCall call, std::function<void(CommandCall const&)> task) {
    auto const id = next_task_id();
    // A copy stays here so that a thread that cannot start still leaves a call to answer.
    CommandCall const kept = call;
    try {
        // The thread owns its moved call and task; the fail lambda answers the thread's own copy
        // of the call.
        start_thread([id, call = std::move(call), task = std::move(task)] {
            run_as_task(
                id, [&] { task(call); }, [&](std::string text) { respond_error(call, std::move(text)); });
        }).detach();
    } catch (...) {
        respond_error(kept, panic_text(id, std::current_exception()));
    }
}

} // namespace quarvane
