#include "host_operations/notifications.h"

#include "command/command_args.h"
#include "command/runtime.h"
#include "host_operations/glib_owners.h"
#include "host_operations/operation_support.h"

#include <atomic>
#include <chrono>
#include <future>
#include <libnotify/notify.h>
#include <memory>
#include <mutex>

namespace quarvane {
namespace {

constexpr auto AnswerLimit = std::chrono::seconds{4};
constexpr char const* ApplicationName = "Quarvane Uploader";

// libnotify's state is global and not made for threads; every use holds this lock. It is never
// destroyed, since a call stuck on a hung server may outlive everything else.
std::mutex& libnotify_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// After a failure libnotify stays bound to a server that may have gone; starting it again
// finds the one that answers now.
void forget_server() {
    if (notify_is_initted())
        notify_uninit();
}

bool ready() {
    return notify_is_initted() || notify_init(ApplicationName);
}

// A server that reads markup in bodies would take a report title's "<b>" or "&" for its own.
bool server_reads_markup() {
    OwnedTextList const capabilities{notify_get_server_caps()};
    return g_list_find_custom(capabilities.get(), "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) !=
           nullptr;
}

std::string body_for_server(std::string const& body) {
    if (!server_reads_markup())
        return body;
    return OwnedText{g_markup_escape_text(body.c_str(), -1)}.get();
}

Result<Done> show_now(std::string const& title, std::string const& body) {
    std::lock_guard lock{libnotify_lock()};
    if (!ready())
        return Error{"Notifications are not available"};
    auto const shown_body = body_for_server(body);
    OwnedError error;
    bool shown = false;
    {
        // The notification goes first: released after a failure has started libnotify again, it
        // would connect to the server anew.
        OwnedObject<NotifyNotification> const notification{
            notify_notification_new(title.c_str(), shown_body.c_str(), nullptr)};
        shown = notify_notification_show(notification.get(), ErrorOut{error});
    }
    if (shown)
        return Done{};
    std::string text = "The notification could not be shown: ";
    text += error && error->message ? error->message : "no notification server answered";
    forget_server();
    return Error{std::move(text)};
}

bool server_answers_now() {
    std::lock_guard lock{libnotify_lock()};
    if (!ready())
        return false;
    // There is no permission in the protocol: a server that tells who it is will show them. Only
    // whether it answers counts, so none of its texts is asked for.
    bool const answered = notify_get_server_info(nullptr, nullptr, nullptr, nullptr);
    if (!answered)
        forget_server();
    return answered;
}

// Set while a call to the server runs; one stuck on a hung server holds it until the bus gives up.
std::atomic<bool> g_call_running{false};

// Runs fn on a thread of its own and waits at most AnswerLimit for it. A call stuck on a hung
// server finishes by itself when the bus gives up on it; until then later calls are dropped, so
// that a hung server holds one thread and not one per notification.
template <typename T, typename Fn> std::optional<T> within_limit(Fn fn) {
    if (g_call_running.exchange(true))
        return std::nullopt;
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    try {
        start_thread([promise, fn = std::move(fn)] {
            auto value = fn();
            g_call_running = false;
            promise->set_value(std::move(value));
        }).detach();
    } catch (std::system_error const&) {
        g_call_running = false;
        return std::nullopt;
    }
    if (result.wait_for(AnswerLimit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

} // namespace

Result<Done> show_notification(std::string const& title, std::string const& body) {
    auto shown = within_limit<Result<Done>>([title, body] { return show_now(title, body); });
    if (!shown)
        return Error{"The notification could not be shown: the notification server did not answer"};
    return std::move(*shown);
}

bool notifications_permitted() {
    return within_limit<bool>([] { return server_answers_now(); }).value_or(false);
}

void add_notification_operations(HostOperationTable& table) {
    table["plugin:notification|is_permission_granted"] = [](nlohmann::json const&, HostAnswer answer) {
        answer_off_main(std::move(answer),
                        [](HostAnswer const& answer) { answer_value(answer, notifications_permitted()); });
    };
    // Nobody is asked: the desktop has no such question. The answer is whether they will show.
    table["plugin:notification|request_permission"] = [](nlohmann::json const&, HostAnswer answer) {
        answer_off_main(std::move(answer), [](HostAnswer const& answer) {
            answer_value(answer, notifications_permitted() ? "granted" : "denied");
        });
    };
    table["plugin:notification|notify"] = [](nlohmann::json const& args, HostAnswer answer) {
        CallArgs const call{"plugin:notification|notify", args};
        auto title = read_command_arg(call, "title");
        if (!title)
            return answer_error(answer, title.error_text());
        auto body = read_nullable_string_arg(call, "body");
        if (!body)
            return answer_error(answer, body.error_text());
        answer_off_main(std::move(answer),
                        [title = std::move(*title), body = body->value_or("")](HostAnswer const& answer) {
                            auto shown = show_notification(title, body);
                            shown ? answer_value(answer, nullptr) : answer_error(answer, shown.error_text());
                        });
    };
}

} // namespace quarvane
