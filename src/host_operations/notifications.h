#pragma once

#include "base/result.h"
#include "host_operations/host_operation.h"

#include <string>

namespace quarvane {

// Shows a desktop notification; the body is plain text, escaped for a server that reads markup.
// Blocking, from any thread, and bounded: a notification server that does not answer fails the call
// after a few seconds instead of holding it for the bus's 25, and while that call still waits on
// the server, later calls fail at once.
Result<Done> show_notification(std::string const& title, std::string const& body);

// Whether a notification server answers on the session bus; as bounded as show_notification.
bool notifications_permitted();

// "plugin:notification|is_permission_granted", "|request_permission" and "|notify".
void add_notification_operations(HostOperationTable& table);

} // namespace quarvane
