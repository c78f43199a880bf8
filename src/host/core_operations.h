#pragma once

#include "host/host_operation.h"

namespace quarvane {

class Application;

// The operations the host serves itself: events, the window `main` and the version.
HostOperationTable core_operations(Application& app);

} // namespace quarvane
