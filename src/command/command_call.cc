#include "command/command_call.h"

namespace quarvane {

void Host::emit_event(std::string_view, std::string const&) {}
void Host::show_window() {}
void Host::unminimize_window() {}
void Host::focus_window() {}
Result<Done> Host::open_url_in_browser(std::string const&) {
    return Error{"no browser is available"};
}

void respond_command(CommandCall const& call, CommandAnswer answer) {
    if (call.answered->exchange(true))
        return;
    if (call.answer)
        call.answer(std::move(answer));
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
