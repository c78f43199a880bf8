#pragma once

#include "command/command_call.h"
#include "config/app_config.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarvane {

// web/bridge.js with the run's key in it: it builds window.Quarvane into the page before the page's
// own scripts run.
std::string bridge_script(BridgeScriptSource source, std::string_view invoke_key);

// A JavaScript string literal holding text, ASCII only, so no answer is ever spliced in as code.
std::string js_string_literal(std::string_view text);

// Quarvane.__settle(id, ok, "JSON TEXT"); an error text travels as a JSON string.
std::string settle_script(std::uint64_t id, CommandAnswer const& answer);

// Quarvane.__emit(handlerId, "JSON TEXT").
std::string emit_script(std::uint64_t handler_id, std::string_view payload_json);

std::string host_command_not_allowed_text(std::string_view name);
std::string host_command_not_served_text(std::string_view name);
std::string arguments_too_deep_text(std::string_view name, int levels);

} // namespace quarvane
