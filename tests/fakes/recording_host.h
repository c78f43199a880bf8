#pragma once

#include "command/command_call.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarvane::testing {

// A host that records what the native code asked of it, in order, as invoke prints it:
// "event NAME PAYLOAD", "window ACTION", "open-url URL".
class RecordingHost : public Host {
  public:
    void emit_event(std::string_view name, std::string const& payload_json) override {
        record("event " + std::string{name} + " " + payload_json);
    }
    void show_window() override { record("window show"); }
    void unminimize_window() override { record("window unminimize"); }
    void focus_window() override { record("window focus"); }
    Result<Done> open_url_in_browser(std::string const& url) override {
        record("open-url " + url);
        if (m_browser_error)
            return Error{*m_browser_error};
        return Done{};
    }

    void fail_browser(std::string text) { m_browser_error = std::move(text); }

    std::vector<std::string> requests() const {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

  protected:
    void record(std::string line) {
        std::lock_guard lock{m_mutex};
        m_requests.push_back(std::move(line));
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::optional<std::string> m_browser_error;
};

// Collects the one answer of a call; `answers` counts every delivery so a second one shows.
class AnswerSlot {
  public:
    std::function<void(CommandAnswer)> channel() {
        return [this](CommandAnswer answer) {
            std::lock_guard lock{m_mutex};
            ++m_deliveries;
            m_answer = std::move(answer);
            m_changed.notify_all();
        };
    }

    // The answer, waiting at most `limit` for it.
    std::optional<CommandAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds{30}) {
        std::unique_lock lock{m_mutex};
        m_changed.wait_for(lock, limit, [&] { return m_answer.has_value(); });
        return m_answer;
    }

    int deliveries() const {
        std::lock_guard lock{m_mutex};
        return m_deliveries;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<CommandAnswer> m_answer;
    int m_deliveries = 0;
};

inline CommandCall make_call(std::string name, nlohmann::json args, AnswerSlot& slot,
                             std::shared_ptr<Host> host = std::make_shared<RecordingHost>()) {
    return CommandCall{std::move(name), std::move(args), slot.channel(), std::move(host)};
}

// "ok JSON" or "error TEXT", as invoke prints an answer.
inline std::string answer_line(std::optional<CommandAnswer> const& answer) {
    if (!answer)
        return "(no answer)";
    return (answer->kind == CommandAnswer::Kind::Result ? "ok " : "error ") + answer->text;
}

} // namespace quarvane::testing
