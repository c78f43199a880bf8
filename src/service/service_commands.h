#pragma once

#include "command/command_call.h"

#include <string_view>

namespace quarvane {

inline constexpr std::string_view GROUPS_PATH = "/api/uploader/groups";
inline constexpr std::string_view PREVIEW_PATH = "/api/uploader/preview";

// The service commands. Each takes the whole call, reads its own arguments and answers the call
// itself, with the service's reply or one error text.
void list_groups(CommandCall const& call);
void preview_log(CommandCall const& call);

} // namespace quarvane
