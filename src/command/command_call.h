#pragma once

#include "command/result.h"

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarvane {

// What the native code asks of the application host. The defaults do nothing, so a test fake
// overrides only what it watches. Failures to emit or to show the window are the host's to drop.
class Host {
  public:
    virtual ~Host() = default;
    virtual void emit_event(std::string_view name, std::string const& payload_json);
    virtual void show_window();
    virtual void unminimize_window();
    virtual void focus_window();
    // Hands a web address to the user's browser; the error is the launcher's display text.
    virtual Result<Done> open_url_in_browser(std::string const& url);
};

// One answer to one call: a JSON text, or an error text.
struct CommandAnswer {
    enum class Kind { Result, Error };
    Kind kind;
    std::string text;
};

// One command call as the page made it. The answer channel takes exactly one answer.
struct CommandCall {
    std::string name;
    nlohmann::json args;
    std::function<void(CommandAnswer)> answer;
    std::shared_ptr<Host> host;
    // Shared so that copies of a call still answer only once.
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};

// Delivers the call's one answer; any later answer is dropped. A result is JSON text.
void respond_command(CommandCall const& call, CommandAnswer answer);
void respond_result(CommandCall const& call, std::string json_text);
void respond_error(CommandCall const& call, std::string text);
// Answers a computed JSON text or its error text.
void respond_command(CommandCall const& call, Result<std::string> result);

} // namespace quarvane
