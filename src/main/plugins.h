#pragma once

#include "host/application.h"

#include <vector>

namespace quarvane {

// The host's plugins in the order they are registered: store, dialog, notification, updater, process,
// and the keyring entry of the sign-in token.
std::vector<Plugin> default_plugins();

} // namespace quarvane
