#include "host/core_operations.h"

#include "command/command_args.h"
#include "host/application.h"

namespace quarvane {

namespace {

CommandAnswer ok_null() {
    return {CommandAnswer::Kind::Result, "null"};
}

// What the page's bad arguments are told, in every argument error's wording.
CommandAnswer argument_error(std::string_view command, nlohmann::json const& args, std::string_view argument,
                             std::string_view wanted) {
    return {CommandAnswer::Kind::Error,
            invalid_arg({command, args}, argument, "expected " + std::string{wanted}).text};
}

constexpr char const* WindowLabelWanted = "the label of an existing window (\"main\")";
constexpr char const* EventWanted = "an event name";
constexpr char const* HandlerWanted = "a handler number";
constexpr char const* EventIdWanted = "an event id";

// Window operations name their window; "main" is the only one.
HostOperation window_operation(std::string name, std::function<void()> action) {
    return
        [name = std::move(name), action = std::move(action)](nlohmann::json const& args, HostAnswer answer) {
            auto const label = args.is_object() ? args.find("label") : args.end();
            if (args.is_object() && label != args.end() && (!label->is_string() || *label != "main")) {
                answer(argument_error(name, args, "label", WindowLabelWanted));
                return;
            }
            action();
            answer(ok_null());
        };
}

} // namespace

HostOperationTable core_operations(Application& app) {
    HostOperationTable table;
    table.emplace("plugin:event|listen", [&app](nlohmann::json const& args, HostAnswer answer) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            answer(argument_error("plugin:event|listen", args, "event", EventWanted));
            return;
        }
        if (!args.contains("handler") || !args["handler"].is_number_unsigned()) {
            answer(argument_error("plugin:event|listen", args, "handler", HandlerWanted));
            return;
        }
        auto const id =
            app.bridge().listen(args["event"].get<std::string>(), args["handler"].get<std::uint64_t>());
        answer({CommandAnswer::Kind::Result, std::to_string(id)});
    });
    table.emplace("plugin:event|unlisten", [&app](nlohmann::json const& args, HostAnswer answer) {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
            answer(argument_error("plugin:event|unlisten", args, "eventId", EventIdWanted));
            return;
        }
        app.bridge().unlisten(args["eventId"].get<std::uint64_t>());
        answer(ok_null());
    });
    table.emplace("plugin:window|show",
                  window_operation("plugin:window|show", [&app] { app.show_window(); }));
    table.emplace("plugin:window|hide",
                  window_operation("plugin:window|hide", [&app] { app.hide_window(); }));
    table.emplace("plugin:window|set_focus",
                  window_operation("plugin:window|set_focus", [&app] { app.focus_window(); }));
    table.emplace("plugin:app|version", [&app](nlohmann::json const&, HostAnswer answer) {
        answer({CommandAnswer::Kind::Result,
                nlohmann::json(std::string{app.context().identity.version}).dump()});
    });
    return table;
}

} // namespace quarvane
