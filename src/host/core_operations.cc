/*
 * Builds the table of operations the host answers itself: listening to and dropping bridge events,
 * showing, hiding and focusing the window `main`, and the context's version. Each entry takes the
 * call's JSON arguments and a HostAnswer; `operation` wraps a body that returns a Result, so an
 * argument error and a value both reach the answer through answer_result. The entries hold
 * references to the window, bridge and context, so those must outlive the table.
 */
#include "host/core_operations.h"

#include "command/command_args.h"
#include "host_operations/operation_support.h"
#include "shell/tray.h"

#include <utility>

namespace quarvane {

namespace {

constexpr char const* WindowLabelWanted = "the label of an existing window (\"main\")";
constexpr char const* EventWanted = "an event name";
constexpr char const* HandlerWanted = "a handler number";
constexpr char const* EventIdWanted = "an event id";

// An operation answering what its body gives, a value or an argument error.
template <typename Body> HostOperation operation(std::string name, Body body) {
    // The name is copied into the closure because each call rebuilds CallArgs from it to label
    // argument errors.
    return [name = std::move(name), body = std::move(body)](nlohmann::json const& args, HostAnswer answer) {
        answer_result(answer, body(CallArgs{name, args}));
    };
}

// Window operations may name their window; "main" is the only one.
HostOperation window_operation(std::string name, std::function<void()> action) {
    return operation(std::move(name), [action = std::move(action)](CallArgs call) -> Result<nlohmann::json> {
        // A missing label counts as `main`; any other text is refused before the action runs, so a
        // call with label "other" changes nothing.
        auto const label = TRY(read_optional_string_arg(call, "label", WindowLabelWanted));
        if (label && *label != MainWindowLabel)
            return invalid_arg(call, "label", std::string{"expected "} + WindowLabelWanted);
        action();
        return nlohmann::json(nullptr);
    });
}

} // namespace

HostOperationTable core_operations(MainWindow& window, Bridge& bridge, AppContext const& context) {
    HostOperationTable table;
    table.emplace("plugin:event|listen",
                  operation("plugin:event|listen", [&bridge](CallArgs call) -> Result<nlohmann::json> {
                      auto event = TRY(read_string_arg(call, "event", EventWanted));
                      auto const handler = TRY(read_u64_arg(call, "handler", HandlerWanted));
                      // Answers whatever id bridge.listen gives back; the page later passes that
                      // id to unlisten as eventId.
                      return nlohmann::json(bridge.listen(std::move(event), handler));
                  }));
    table.emplace("plugin:event|unlisten",
                  operation("plugin:event|unlisten", [&bridge](CallArgs call) -> Result<nlohmann::json> {
                      bridge.unlisten(TRY(read_u64_arg(call, "eventId", EventIdWanted)));
                      return nlohmann::json(nullptr);
                  }));
    table.emplace("plugin:window|show", window_operation("plugin:window|show", [&window] { window.show(); }));
    table.emplace("plugin:window|hide", window_operation("plugin:window|hide", [&window] { window.hide(); }));
    table.emplace("plugin:window|set_focus",
                  window_operation("plugin:window|set_focus", [&window] { window.focus(); }));
    // Reads no arguments, so whatever the page sends is ignored and the answer is always the
    // version text.
    table.emplace("plugin:app|version", [&context](nlohmann::json const&, HostAnswer answer) {
        answer_value(answer, std::string{context.identity.version});
    });
    return table;
}

} // namespace quarvane
