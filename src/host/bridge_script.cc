#include "host/bridge_script.h"

#include <nlohmann/json.hpp>

namespace quarvane {

namespace {

// The string literal in web/bridge.js that stands for the key; the build checks it is there once.
constexpr std::string_view KeyPlaceholder = "\"QUARVANE_INVOKE_KEY\"";

} // namespace

std::string bridge_script(BridgeScriptSource source, std::string_view invoke_key) {
    std::string script{source};
    if (auto const at = script.find(KeyPlaceholder); at != std::string::npos)
        script.replace(at, KeyPlaceholder.size(), js_string_literal(invoke_key));
    return script;
}

std::string js_string_literal(std::string_view text) {
    // JSON string syntax is JavaScript string syntax; ASCII output leaves U+2028 and U+2029 escaped too.
    return nlohmann::json(std::string{text}).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string settle_script(std::uint64_t id, CommandAnswer const& answer) {
    bool const ok = answer.kind == CommandAnswer::Kind::Result;
    std::string const json_text = ok ? answer.text : js_string_literal(answer.text);
    return "window.Quarvane.__settle(" + std::to_string(id) + ", " + (ok ? "true" : "false") + ", " +
           js_string_literal(json_text) + ");";
}

std::string emit_script(std::uint64_t handler_id, std::string_view payload_json) {
    return "window.Quarvane.__emit(" + std::to_string(handler_id) + ", " + js_string_literal(payload_json) +
           ");";
}

std::string host_command_not_allowed_text(std::string_view name) {
    return "Host command " + std::string{name} + " is not allowed";
}

std::string host_command_not_served_text(std::string_view name) {
    return "Host command " + std::string{name} + " is not served by this application";
}

std::string arguments_too_deep_text(std::string_view name, int levels) {
    return "The arguments of " + std::string{name} + " are nested deeper than " + std::to_string(levels) +
           " levels";
}

} // namespace quarvane
