#pragma once

#include "command/command_call.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// Serves a call of the page's own commands: inline commands are answered before it returns
// (an exception inside one becomes its error answer), task commands by their task. A name that is
// none of ours hands the call back unanswered; its caller answers it with command_not_found_text.
[[nodiscard]] std::optional<CommandCall> dispatch_command(CommandCall call);

// What the host answers for a declined call: "Command NAME not found".
std::string command_not_found_text(std::string_view name);

} // namespace quarvane
