#pragma once

#include "command/command_call.h"

#include <string>
#include <string_view>

namespace quarvane {

// Serves a call of the page's own commands. Inline commands are answered before it returns, task
// commands by their task. False: the name is none of ours and the call was released unanswered.
bool dispatch_command(CommandCall call);

// What the host answers for a declined call.
std::string command_not_found_text(std::string_view name);

} // namespace quarvane
