#include "host/operations/notifications.h"

#include <libnotify/notify.h>
#include <mutex>

namespace quarvane {

namespace {
std::mutex notify_mutex;
} // namespace

Result<Done> show_notification(std::string const& title, std::string const& body) {
    // libnotify keeps one global connection, so calls take turns.
    std::lock_guard lock{notify_mutex};
    if (!notify_is_initted() && !notify_init("Quarvane Uploader"))
        return Error{"the notification service cannot be reached"};
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool const shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown)
        return Done{};
    std::string text = error ? error->message : "the notification could not be shown";
    g_clear_error(&error);
    // libnotify stays bound to a daemon that went away; a fresh start finds the next one.
    notify_uninit();
    return Error{std::move(text)};
}

} // namespace quarvane
