#include "host/bridge.h"

#include "base/json_reading.h"
#include "host/bridge_script.h"
#include "host_operations/post_to_main.h"
#include "shell/dispatch.h"

namespace quarvane {
namespace {

// A message is the call's object around its arguments. Copying and writing a value recurse once per
// level; every host operation and command takes values far shallower than this.
constexpr int MaxMessageDepth = 256;

} // namespace

Bridge::Bridge(std::string invoke_key, AllowedPluginCommands const& allowed, CommandHandler commands,
               std::shared_ptr<Host> host)
    : m_invoke_key(std::move(invoke_key)), m_allowed(allowed), m_commands(std::move(commands)),
      m_host(std::move(host)) {}

bool Bridge::from_embedded_page() const {
    // The script message carries no frame; the bridge script runs only in the top frame and the view
    // never navigates away, so the view's address is the sender's origin.
    return m_view && m_view->uri().starts_with(std::string{EmbeddedOrigin} + "/");
}

void Bridge::handle_message_text(std::string_view text) {
    if (auto parsed = parse_json<nlohmann::json>(text, MaxMessageDepth, DeeperValues::ReadAsNull))
        handle_message(parsed->value, parsed->cut);
}

void Bridge::handle_message(nlohmann::json const& message, bool cut) {
    if (!message.is_object())
        return;
    auto const key = message.find("key");
    auto const id = message.find("id");
    auto const cmd = message.find("cmd");
    // Without the run's key the message is not the page's; it gets no answer at all.
    if (key == message.end() || !key->is_string() || key->get_ref<std::string const&>() != m_invoke_key)
        return;
    if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string())
        return;
    if (!from_embedded_page())
        return;
    std::uint64_t const call_id = id->get<std::uint64_t>();
    std::string const name = cmd->get<std::string>();
    if (cut) {
        answer_channel(call_id)(
            {CommandAnswer::Kind::Error, arguments_too_deep_text(name, MaxMessageDepth - 1)});
        return;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());

    bool const plugin_command = name.starts_with("plugin:");
    if (plugin_command || name.starts_with("host:")) {
        if (plugin_command) {
            auto const rule = m_allowed.find(name);
            if (rule == m_allowed.end() || rule->second.window != "main") {
                answer_channel(call_id)({CommandAnswer::Kind::Error, host_command_not_allowed_text(name)});
                return;
            }
        }
        auto const operation = m_operations.find(name);
        if (operation == m_operations.end()) {
            answer_channel(call_id)({CommandAnswer::Kind::Error, host_command_not_served_text(name)});
            return;
        }
        operation->second(args, HostAnswer{name, answer_channel(call_id)});
        return;
    }

    if (auto declined = m_commands(CommandCall{name, std::move(args), answer_channel(call_id), m_host}))
        respond_error(*declined, command_not_found_text(declined->name));
}

AnswerChannel Bridge::answer_channel(std::uint64_t id) {
    // Called once per call: the call's answer, or the bridge's own refusal.
    return [weak = weak_from_this(), id, page = m_page](CommandAnswer answer) {
        // A call dropped after the bridge is gone (the program ending) has no page to answer.
        if (weak.expired())
            return;
        post_to_main([weak, id, page, answer = std::move(answer)]() mutable {
            auto bridge = weak.lock();
            if (bridge && bridge->m_page == page)
                bridge->answer(id, std::move(answer));
        });
    };
}

void Bridge::answer(std::uint64_t id, CommandAnswer answer) {
    run_script(settle_script(id, answer));
}

void Bridge::emit_event(std::string name, std::string payload_json) {
    post_to_main([weak = weak_from_this(), name = std::move(name), payload = std::move(payload_json)] {
        auto bridge = weak.lock();
        if (!bridge)
            return;
        for (auto const& [handler_id, event] : bridge->m_listeners) {
            if (event == name)
                bridge->run_script(emit_script(handler_id, payload));
        }
    });
}

std::uint64_t Bridge::listen(std::string event, std::uint64_t handler_id) {
    m_listeners[handler_id] = std::move(event);
    return handler_id;
}

void Bridge::unlisten(std::uint64_t event_id) {
    m_listeners.erase(event_id);
}

void Bridge::run_script(std::string const& script) {
    if (m_view)
        m_view->run_script(script);
}

} // namespace quarvane
