#pragma once

#include "host_operations/host_operation.h"

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace quarvane {

// "plugin:dialog|open" (a folder or a file) and "plugin:dialog|message" (a question with two
// buttons). Each dialog is modal for the window that `parent` gives (none when it gives null) and
// answers from its response.
void add_dialog_operations(HostOperationTable& table, std::function<GtkWindow*()> parent);

} // namespace quarvane
