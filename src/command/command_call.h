#pragma once

#include "base/result.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarvane {

// What the native code asks of the application host. The defaults do nothing, so a test fake
// overrides only what it watches. Failures to emit or to show the window are the host's to drop.
//
// Threads: each method is called on the thread named beside it, never only on the main loop, and
// none may wait for the main loop (the caller may be what the loop waits for). A host hands the
// work to its loop and returns; it copies whatever it keeps, since the arguments live only for the
// call. The call's answer channel is called from any thread in the same way.
class Host {
  public:
    virtual ~Host() = default;
    // From an upload's task thread, also inside the HTTP transfer while the body is sent.
    virtual void emit_event(std::string_view name, std::string const& payload_json);
    // From the sign-in task's thread, once the sign-in has succeeded.
    virtual void show_window();
    virtual void unminimize_window();
    virtual void focus_window();
    // From any thread: the main loop for open_url, the sign-in task for the sign-in page. Hands a
    // web address to the user's browser; the error is the launcher's display text.
    virtual Result<Done> open_url_in_browser(std::string const& url);
};

// One answer to one call: a JSON text, or an error text.
struct CommandAnswer {
    enum class Kind { Result, Error };
    Kind kind;
    std::string text;
};

using AnswerChannel = std::function<void(CommandAnswer)>;

// What a call answers when every copy of it is gone and none answered: the page's promise must
// settle even when a task ends without a word.
std::string unanswered_call_text(std::string_view name);

// The one answer of one call of the page, a command's or a host operation's. Copies share it: the
// first delivered counts, and when the last copy goes away unanswered, it answers the
// unanswered-call text. Safe from any thread. One made without a channel answers nowhere.
class CallAnswer {
  public:
    CallAnswer() = default;
    CallAnswer(std::string name, AnswerChannel channel);

    void operator()(CommandAnswer answer) const;
    explicit operator bool() const { return m_once != nullptr; }

  private:
    class Once;
    std::shared_ptr<Once> m_once;
};

// One command call as the page made it; its copies share one answer.
class CommandCall {
  public:
    // Without a host, the call gets one that does nothing and has no browser.
    CommandCall(std::string name, nlohmann::json args, AnswerChannel answer, std::shared_ptr<Host> host = {});

    std::string name;
    nlohmann::json args;

    Host& host() const { return *m_host; }

  private:
    friend void respond_command(CommandCall const& call, CommandAnswer answer);

    CallAnswer m_answer;
    std::shared_ptr<Host> m_host;
};

// Delivers the call's one answer; any later answer is dropped. A result is JSON text.
void respond_command(CommandCall const& call, CommandAnswer answer);
void respond_result(CommandCall const& call, std::string json_text);
void respond_error(CommandCall const& call, std::string text);
// Answers a computed JSON text or its error text.
void respond_command(CommandCall const& call, Result<std::string> result);

} // namespace quarvane
