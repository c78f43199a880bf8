#pragma once

#include "host_operations/host_operation.h"

namespace quarvane {

class Application;

// The operations the host serves itself: events, the window `main` and the version.
HostOperationTable core_operations(Application& app);

} // namespace quarvane
