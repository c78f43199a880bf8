#pragma once

#include "config/app_config.h"
#include "host/bridge.h"
#include "host/main_window.h"
#include "host_operations/host_operation.h"

namespace quarvane {

// The operations the host serves itself: the bridge's events, the window `main` and the context's
// version.
HostOperationTable core_operations(MainWindow& window, Bridge& bridge, AppContext const& context);

} // namespace quarvane
