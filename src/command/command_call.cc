/*
 * Gives each command call one answer, delivered at most once. CommandCall builds a CallAnswer
 * whose copies share one Once, and the respond functions reach it through the friend
 * respond_command. The first delivery wins. When the last copy is destroyed without an answer,
 * Once's destructor sends the unanswered-call error. A call made without a host gets a default
 * Host whose window and event hooks do nothing.
 */
#include "command/command_call.h"

#include <atomic>

namespace quarvane {

// The default hooks do nothing, and opening a web address fails with a fixed text.
void Host::emit_event(std::string_view, std::string const&) {}
void Host::show_window() {}
void Host::unminimize_window() {}
void Host::focus_window() {}
Result<Done> Host::open_url_in_browser(std::string const&) {
    return Error{"no browser is available"};
}

std::string unanswered_call_text(std::string_view name) {
    std::string text = "command ";
    text.append(name).append(" ended without an answer");
    return text;
}

class CallAnswer::Once {
  public:
    Once(std::string name, AnswerChannel channel) : m_name(std::move(name)), m_channel(std::move(channel)) {}
    Once(Once const&) = delete;
    Once& operator=(Once const&) = delete;

    ~Once() {
        try {
            // deliver does nothing once an answer has gone out, so this sends only for a call that
            // was never answered.
            deliver(CommandAnswer{CommandAnswer::Kind::Error, unanswered_call_text(m_name)});
        } catch (...) {
            // A destructor cannot report the host's failure; the page's promise stays as the host left it.
        }
    }

    void deliver(CommandAnswer answer) {
        // exchange checks and marks in one atomic step, so two threads answering at once deliver
        // only one answer.
        if (m_answered.exchange(true))
            return;
        // Without a channel the answer still counts as delivered but goes nowhere.
        if (m_channel)
            m_channel(std::move(answer));
    }

  private:
    std::string const m_name;
    AnswerChannel const m_channel;
    std::atomic<bool> m_answered{false};
};

CallAnswer::CallAnswer(std::string name, AnswerChannel channel)
    : m_once(std::make_shared<Once>(std::move(name), std::move(channel))) {}

void CallAnswer::operator()(CommandAnswer answer) const {
    // A default-constructed CallAnswer has no Once and drops every answer.
    if (m_once)
        m_once->deliver(std::move(answer));
}

CommandCall::CommandCall(std::string name, nlohmann::json args, AnswerChannel answer,
                         std::shared_ptr<Host> host)
    : name(std::move(name)), args(std::move(args)), m_answer(this->name, std::move(answer)),
      m_host(host ? std::move(host) : std::make_shared<Host>()) {}

void respond_command(CommandCall const& call, CommandAnswer answer) {
    call.m_answer(std::move(answer));
}

void respond_result(CommandCall const& call, std::string json_text) {
    respond_command(call, CommandAnswer{CommandAnswer::Kind::Result, std::move(json_text)});
}

void respond_error(CommandCall const& call, std::string text) {
    respond_command(call, CommandAnswer{CommandAnswer::Kind::Error, std::move(text)});
}

void respond_command(CommandCall const& call, Result<std::string> result) {
    if (result)
        respond_result(call, std::move(result).value());
    else
        respond_error(call, result.error_text());
}

} // namespace quarvane
