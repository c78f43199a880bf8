#pragma once

#include "base/result.h"
#include "host_operations/host_operation.h"

#include <optional>
#include <string>

namespace quarvane {

// The sign-in token's one entry in the Secret Service, named from the application identifier.
// Blocking: each call is one round trip to the keyring, given up after a few seconds.
Result<std::optional<std::string>> read_credential(std::string const& identifier);
Result<Done> store_credential(std::string const& identifier, std::string const& token);
// An absent entry is no error.
Result<Done> delete_credential(std::string const& identifier);

// "host:credential|get", "|set" and "|delete", run one after another off the main thread.
void add_credential_operations(HostOperationTable& table, std::string const& identifier);

} // namespace quarvane
