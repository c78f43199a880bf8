#pragma once

#include "command/command_call.h"
#include "config/app_config.h"
#include "host_operations/host_operation.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quarvane {

// The origin the embedded page is served from; the view never leaves it.
inline constexpr std::string_view EmbeddedScheme = "quarvane";
inline constexpr std::string_view EmbeddedOrigin = "quarvane://app";

// The two things the bridge asks of the web view; WebKit's is webkit_page_view (web_view.h).
class PageView {
  public:
    virtual ~PageView() = default;
    // The address of the page shown; empty before the first load.
    virtual std::string uri() const = 0;
    virtual void run_script(std::string const& script) = 0;
};

// Serves a call of the page's own commands; a declined call comes back unanswered.
using CommandHandler = std::function<std::optional<CommandCall>(CommandCall)>;

// Carries the page's calls of window `main` to the host operations and the command handler, and
// their answers and the host's events back. Lives on the main thread; answers and events may come
// from any thread and are carried there.
class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    Bridge(std::string invoke_key, AllowedPluginCommands const& allowed, CommandHandler commands,
           std::shared_ptr<Host> host);

    std::string const& invoke_key() const { return m_invoke_key; }
    void attach(std::unique_ptr<PageView> view) { m_view = std::move(view); }
    void serve(HostOperationTable operations) { m_operations = std::move(operations); }

    // One message posted to the script message handler, as the view wrote it as JSON.
    void handle_message_text(std::string_view text);
    // The same, already parsed; a CUT message had containers nested deeper than the bridge reads,
    // and its call is refused.
    void handle_message(nlohmann::json const& message, bool cut = false);

    // Delivers an event to every page handler listening for it; safe from any thread.
    void emit_event(std::string name, std::string payload_json);

    // Registers a page handler for an event; answers the id that unlisten takes.
    std::uint64_t listen(std::string event, std::uint64_t handler_id);
    void unlisten(std::uint64_t event_id);

    // A new page has none of the old page's handlers or calls.
    void start_page() {
        m_listeners.clear();
        ++m_page;
    }

  private:
    void answer(std::uint64_t id, CommandAnswer answer);
    AnswerChannel answer_channel(std::uint64_t id);
    bool from_embedded_page() const;
    void run_script(std::string const& script);

    std::string m_invoke_key;
    AllowedPluginCommands const& m_allowed;
    CommandHandler m_commands;
    std::shared_ptr<Host> m_host;
    HostOperationTable m_operations;
    std::unique_ptr<PageView> m_view;
    // Counts loaded pages, so an answer for the page before a reload is not taken by its successor.
    std::uint64_t m_page = 0;
    // Handler id -> event name.
    std::map<std::uint64_t, std::string> m_listeners;
};

} // namespace quarvane
