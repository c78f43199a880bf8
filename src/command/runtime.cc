#include "command/runtime.h"

#include <atomic>
#include <thread>

namespace quarvane {
namespace {

std::atomic<std::uint64_t> g_next_task_id{1};

} // namespace

std::string join_error_text(std::uint64_t task_id, JoinFailure failure,
                            std::optional<std::string> const& message) {
    std::string text = "task " + std::to_string(task_id);
    if (failure == JoinFailure::Cancelled)
        return text + " was cancelled";
    text += " panicked";
    if (message)
        text += " with message \"" + *message + "\"";
    return text;
}

std::string panic_text(std::uint64_t task_id, std::exception_ptr const& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return join_error_text(task_id, JoinFailure::Panicked, std::string{e.what()});
    } catch (...) {
        return join_error_text(task_id, JoinFailure::Panicked);
    }
}

std::uint64_t next_blocking_task_id() {
    return g_next_task_id.fetch_add(1);
}

// Every task gets a thread of its own: there are few at a time, and a five-minute wait for the
// browser must never hold up an upload or the group list.
void start_blocking_thread(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

void spawn_command_task(CommandCall call, std::function<void(CommandCall const&)> task) {
    auto const id = next_blocking_task_id();
    std::thread([id, call = std::move(call), task = std::move(task)] {
        try {
            task(call);
        } catch (...) {
            respond_error(call, panic_text(id, std::current_exception()));
        }
    }).detach();
}

} // namespace quarvane
