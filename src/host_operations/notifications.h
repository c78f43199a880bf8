#pragma once

#include "base/result.h"
#include "host_operations/host_operation.h"

#include <functional>
#include <string>

namespace quarvane {

// Shows a desktop notification; the body is plain text, escaped for a server that reads markup.
// Returns at once: the server is called on a thread of its own, and `shown` gets the outcome once,
// from that thread, or, from the main loop, the failure of a server that has not answered within a
// few seconds instead of the bus's 25. While a call still waits on the server, later calls fail at
// once. Wants the default main loop running, whose timer bounds the wait.
void show_notification(std::string title, std::string body, std::function<void(Result<Done>)> shown);

// Whether a notification server answers on the session bus; as bounded as show_notification.
void check_notifications_permitted(std::function<void(bool)> answered);

// "plugin:notification|is_permission_granted", "|request_permission" and "|notify".
void add_notification_operations(HostOperationTable& table);

} // namespace quarvane
