#pragma once

#include "base/result.h"
#include "host_operations/host_operation.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarvane {

// The running program's own file; `fallback` when the system cannot tell. Read it before an update
// can run: once the file is replaced, the system names the old one "PATH (deleted)".
std::filesystem::path running_program_file(std::filesystem::path const& fallback = {});

// Replaces this process with `program` run with `arguments` (arguments[0] first) and the same
// environment. Returns only when that fails.
Error exec_program(std::filesystem::path const& program, std::vector<std::string> const& arguments);

// A restart runs the new program in this same process, which so inherits the old program's children
// (its web processes, which end once the image that talked to them is gone) without knowing them:
// nothing else would ever collect them, and each would stay a zombie until the program ends. Collects
// every child this process has now as it ends, from the default main context. Call it at start,
// before the program starts any child of its own, whose ends are their starters' to collect.
void reap_inherited_children();

// "plugin:process|exit" ends the event loop with the code; "plugin:process|restart" asks for the
// restart, which re-runs the program once the loop has cleaned up.
void add_process_operations(HostOperationTable& table, std::function<void(int code)> end_loop,
                            std::function<void()> request_restart);

} // namespace quarvane
