#pragma once

#include "config/app_config.h"
#include "host/application.h"
#include "host_operations/updater.h"

#include <vector>

namespace quarvane {

// The host's plugins in the order they are registered: store, dialog, notification, updater, process,
// and the keyring entry of the sign-in token.
std::vector<Plugin> default_plugins();

// The updater plugin's options: the configuration's endpoint and key, the program's package name
// and version, the running program's file, dpkg's database and the updater's transfer limits.
UpdaterOptions updater_options(AppContext const& context);

} // namespace quarvane
