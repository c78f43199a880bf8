#pragma once

#include "command/result.h"

#include <string>

namespace quarvane {

// Shows a desktop notification; callable from any thread, it waits for the notification daemon.
Result<Done> show_notification(std::string const& title, std::string const& body);

} // namespace quarvane
