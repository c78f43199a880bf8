#pragma once

#include "host/application.h"

#include <vector>

namespace quarvane {

// The host's plugins in the order they are registered: store, dialog, notification, updater, process.
std::vector<Plugin> default_plugins();

} // namespace quarvane
