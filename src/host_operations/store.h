#pragma once

#include "host_operations/host_operation.h"

#include <filesystem>

namespace quarvane {

// The key-value stores of the page, "plugin:store|..." : JSON objects kept in files of the
// application data folder, with their keys in the order they were first set.
void add_store_operations(HostOperationTable& table, std::filesystem::path const& data_folder);

} // namespace quarvane
