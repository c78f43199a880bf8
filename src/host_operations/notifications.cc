#include "host_operations/notifications.h"

#include "command/command_args.h"
#include "command/runtime.h"
#include "host_operations/glib_owners.h"
#include "host_operations/operation_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <glib.h>
#include <libnotify/notify.h>
#include <memory>
#include <mutex>
#include <system_error>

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

constexpr char const* NotAnsweredText =
    "The notification could not be shown: the notification server did not answer";

// Set while a call to the server runs; one stuck on a hung server holds it until the bus gives up.
std::atomic<bool> g_call_running{false};

// The outcome of one call to the server, handed over once: by the call, or by the timer when
// AnswerLimit passes first.
template <typename T> class Outcome {
  public:
    explicit Outcome(std::function<void(Result<T>)> done) : m_done(std::move(done)) {}

    void settle(Result<T> outcome) {
        if (m_settled.exchange(true))
            return;
        // Released at once: the timer that holds this outcome may fire long after.
        auto done = std::move(m_done);
        done(std::move(outcome));
    }

  private:
    std::atomic<bool> m_settled{false};
    std::function<void(Result<T>)> m_done;
};

// Runs call on a thread of its own and hands its outcome to done, from that thread; when
// AnswerLimit passes first, a timer of the main loop hands over NotAnsweredText instead. A call
// stuck on a hung server finishes by itself when the bus gives up on it; until then later calls
// are dropped, so that a hung server holds one thread and not one per notification.
template <typename T>
void within_limit(std::function<Result<T>()> call, std::function<void(Result<T>)> done) {
    if (g_call_running.exchange(true))
        return done(Error{NotAnsweredText});
    auto outcome = std::make_shared<Outcome<T>>(std::move(done));
    try {
        start_thread([outcome, call = std::move(call)] {
            auto result = call();
            g_call_running = false;
            outcome->settle(std::move(result));
        }).detach();
    } catch (std::system_error const& error) {
        g_call_running = false;
        return outcome->settle(Error{error.what()});
    }
    using Held = std::shared_ptr<Outcome<T>>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, std::chrono::milliseconds{AnswerLimit}.count(),
        [](gpointer held) {
            (*static_cast<Held*>(held))->settle(Error{NotAnsweredText});
            return G_SOURCE_REMOVE;
        },
        new Held{outcome}, [](gpointer held) { delete static_cast<Held*>(held); });
}

} // namespace

void show_notification(std::string title, std::string body, std::function<void(Result<Done>)> shown) {
    within_limit<Done>([title = std::move(title), body = std::move(body)] { return show_now(title, body); },
                       std::move(shown));
}

void check_notifications_permitted(std::function<void(bool)> answered) {
    within_limit<bool>(
        [] { return Result<bool>{server_answers_now()}; },
        [answered = std::move(answered)](Result<bool> const& answers) { answered(answers && *answers); });
}

void add_notification_operations(HostOperationTable& table) {
    table["plugin:notification|is_permission_granted"] = [](nlohmann::json const&, HostAnswer answer) {
        check_notifications_permitted([answer](bool permitted) { answer_value(answer, permitted); });
    };
    // Nobody is asked: the desktop has no such question. The answer is whether they will show.
    table["plugin:notification|request_permission"] = [](nlohmann::json const&, HostAnswer answer) {
        check_notifications_permitted(
            [answer](bool permitted) { answer_value(answer, permitted ? "granted" : "denied"); });
    };
    table["plugin:notification|notify"] = [](nlohmann::json const& args, HostAnswer answer) {
        CallArgs const call{"plugin:notification|notify", args};
        auto title = read_command_arg(call, "title");
        if (!title)
            return answer_error(answer, title.error_text());
        auto body = read_nullable_string_arg(call, "body");
        if (!body)
            return answer_error(answer, body.error_text());
        show_notification(std::move(*title), body->value_or(""), [answer](Result<Done> const& shown) {
            shown ? answer_value(answer, nullptr) : answer_error(answer, shown.error_text());
        });
    };
}

} // namespace quarvane
