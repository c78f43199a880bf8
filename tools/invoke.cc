// Runs one command call through the real dispatch with a console host:
//   invoke NAME [JSON]
// Prints each event, window request and link it would open, then the answer, one per line. Exits
// 0 when the command answers a value, 1 when it answers an error and 2 when it is called wrongly.

#include "command/command_call.h"
#include "shell/dispatch.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {

std::mutex g_output;

void print_line(std::string const& line) {
    std::lock_guard lock{g_output};
    std::cout << line << '\n' << std::flush;
}

class ConsoleHost final : public quarvane::Host {
  public:
    void emit_event(std::string_view name, std::string const& payload_json) override {
        print_line("event " + std::string{name} + " " + payload_json);
    }
    void show_window() override { print_line("window show"); }
    void unminimize_window() override { print_line("window unminimize"); }
    void focus_window() override { print_line("window focus"); }
    quarvane::Result<quarvane::Done> open_url_in_browser(std::string const& url) override {
        print_line("open-url " + url);
        return quarvane::Done{};
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: invoke NAME [JSON]\n";
        return 2;
    }
    nlohmann::json args = nlohmann::json::object();
    if (argc == 3) {
        try {
            args = nlohmann::json::parse(argv[2]);
        } catch (nlohmann::json::parse_error const& e) {
            std::cerr << "invoke: the arguments are not JSON: " << e.what() << '\n';
            return 2;
        }
    }

    auto answer = std::make_shared<std::promise<quarvane::CommandAnswer>>();
    auto answered = answer->get_future();
    quarvane::CommandCall call{
        argv[1], std::move(args),
        [answer](quarvane::CommandAnswer result) { answer->set_value(std::move(result)); },
        std::make_shared<ConsoleHost>()};
    if (auto declined = quarvane::dispatch_command(std::move(call))) {
        quarvane::respond_error(*declined, quarvane::command_not_found_text(declined->name));
    }
    auto const result = answered.get();
    bool const ok = result.kind == quarvane::CommandAnswer::Kind::Result;
    print_line((ok ? "ok " : "error ") + result.text);
    // Tasks may still be winding down on their own threads; the answer is all the caller waits for.
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
}
