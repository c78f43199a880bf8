#include "bridge_script.h"

#include <nlohmann/json.hpp>

namespace quarvane {

std::string bridge_script(std::string_view invoke_key) {
    // The key lives only in this closure: a frame of another origin cannot read it.
    return "(() => {\n"
           "  if (window !== window.top || window.Quarvane) return;\n"
           "  const KEY = " +
           js_string_literal(invoke_key) +
           ";\n"
           "  const channel = window.webkit.messageHandlers.quarvane;\n"
           "  const pending = new Map();\n"
           "  const handlers = new Map();\n"
           "  let nextId = 1;\n"
           "  function invoke(cmd, args = {}) {\n"
           "    return new Promise((resolve, reject) => {\n"
           "      const id = nextId++;\n"
           "      pending.set(id, { resolve, reject });\n"
           "      channel.postMessage({ key: KEY, id, cmd: String(cmd), args });\n"
           "    });\n"
           "  }\n"
           "  async function listen(event, handler) {\n"
           "    const handlerId = nextId++;\n"
           "    handlers.set(handlerId, handler);\n"
           "    let eventId;\n"
           "    try {\n"
           "      eventId = await invoke('plugin:event|listen', { event, handler: handlerId });\n"
           "    } catch (error) {\n"
           "      handlers.delete(handlerId);\n"
           "      throw error;\n"
           "    }\n"
           "    return () => {\n"
           "      handlers.delete(handlerId);\n"
           "      return invoke('plugin:event|unlisten', { event, eventId });\n"
           "    };\n"
           "  }\n"
           "  function __settle(id, ok, text) {\n"
           "    const call = pending.get(id);\n"
           "    if (!call) return;\n"
           "    pending.delete(id);\n"
           "    const value = JSON.parse(text);\n"
           "    if (ok) call.resolve(value); else call.reject(value);\n"
           "  }\n"
           "  function __emit(handlerId, text) {\n"
           "    const handler = handlers.get(handlerId);\n"
           "    if (handler) handler(JSON.parse(text));\n"
           "  }\n"
           "  Object.defineProperty(window, 'Quarvane', {\n"
           "    value: Object.freeze({ invoke, listen, __settle, __emit }),\n"
           "    writable: false,\n"
           "    configurable: false,\n"
           "  });\n"
           "})();\n";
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

} // namespace quarvane
