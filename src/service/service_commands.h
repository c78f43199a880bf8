#pragma once

#include "base/result.h"
#include "command/command_call.h"

#include <string>
#include <string_view>

namespace quarvane {

inline constexpr std::string_view GROUPS_PATH = "/api/uploader/groups";
inline constexpr std::string_view PREVIEW_PATH = "/api/uploader/preview";

// Where a service command goes and who it goes as: its `baseUrl` and `token` arguments, as passed.
struct ServiceAccess {
    std::string base_url;
    std::string token;
};

// Reads `baseUrl`, then `token`; the first bad one gives its argument error text.
Result<ServiceAccess> read_service_access(CommandCall const& call);

// The service commands. Each takes the whole call, reads its own arguments and answers the call
// itself, with the service's reply or one error text.
void list_groups(CommandCall const& call);
void preview_log(CommandCall const& call);

} // namespace quarvane
