/*
 * Checks that the table built by core_operations reads the JSON arguments of the event, window and
 * app commands and answers each call with either an "ok" value or an argument error. It also
 * checks that a call touches the main window only for the one action it names. Every row gets a
 * fresh RecordingMainWindow and table, built over one shared context and Bridge. The row is run
 * through call_host, and both the flattened answer and the recorded window actions are compared.
 */
#include "host/core_operations.h"
#include "support/host_calls.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quarvane {
namespace {

// The window `main` without a display: it only notes what it was asked to do.
struct RecordingMainWindow final : MainWindow {
    void show() override { actions.push_back("show"); }
    void hide() override { actions.push_back("hide"); }
    void focus() override { actions.push_back("focus"); }
    void unminimize() override { actions.push_back("unminimize"); }
    void exit(int code) override { actions.push_back("exit " + std::to_string(code)); }
    void restart() override { actions.push_back("restart"); }
    GtkWindow* gtk_window() const override { return nullptr; }
    WebKitWebView* web_view() const override { return nullptr; }

    // One entry per call, in call order; exit keeps its code, so exit(3) is noted as "exit 3".
    std::vector<std::string> actions;
};

TEST(CoreOperations, ReadTheirArgumentsAndNameWhatTheyWanted) {
    struct Row {
        char const* name;
        char const* args;
        char const* answer;
        char const* action;
    };
    // An empty action means no window call at all. The event rows refuse a non-string event and a
    // negative or fractional handler. They also refuse an eventId given as the string "4242". The
    // window rows accept both {} and [] for show. A label of null or "other" is refused with the
    // one existing label listed.
    constexpr Row rows[] = {
        {"plugin:event|listen", R"({})",
         "invalid args `event` for command `plugin:event|listen`: expected an event name", ""},
        {"plugin:event|listen", R"([])",
         "invalid args `event` for command `plugin:event|listen`: expected an event name", ""},
        {"plugin:event|listen", R"({"event":5,"handler":1})",
         "invalid args `event` for command `plugin:event|listen`: expected an event name", ""},
        {"plugin:event|listen", R"({"event":"window-focus"})",
         "invalid args `handler` for command `plugin:event|listen`: expected a handler number", ""},
        {"plugin:event|listen", R"({"event":"window-focus","handler":-1})",
         "invalid args `handler` for command `plugin:event|listen`: expected a handler number", ""},
        {"plugin:event|listen", R"({"event":"window-focus","handler":1.5})",
         "invalid args `handler` for command `plugin:event|listen`: expected a handler number", ""},
        {"plugin:event|listen", R"({"event":"window-focus","handler":4242})", "ok 4242", ""},
        {"plugin:event|unlisten", R"({"eventId":"4242"})",
         "invalid args `eventId` for command `plugin:event|unlisten`: expected an event id", ""},
        {"plugin:event|unlisten", R"({"event":"window-focus","eventId":4242})", "ok null", ""},
        {"plugin:window|show", R"({})", "ok null", "show"},
        {"plugin:window|show", R"([])", "ok null", "show"},
        {"plugin:window|hide", R"({"label":"main"})", "ok null", "hide"},
        {"plugin:window|set_focus", R"({"label":"main"})", "ok null", "focus"},
        {"plugin:window|set_focus", R"({"label":"other"})",
         "invalid args `label` for command `plugin:window|set_focus`: expected the label of an existing "
         "window "
         "(\"main\")",
         ""},
        {"plugin:window|hide", R"({"label":null})",
         "invalid args `label` for command `plugin:window|hide`: expected the label of an existing window "
         "(\"main\")",
         ""},
        {"plugin:app|version", R"({})", "ok \"1.2.3\"", ""},
    };
    // The context is built from empty inputs and its version is then set, so the app version row
    // answers "1.2.3".
    AppContext context = build_app_context({}, {}, {});
    context.identity.version = "1.2.3";
    // The bridge is given the context's allowed plugin commands and a callback that hands back
    // each call it receives unchanged.
    auto const bridge = std::make_shared<Bridge>(
        "run-key", context.allowed_plugin_commands,
        [](CommandCall call) { return std::optional<CommandCall>{call}; }, std::make_shared<Host>());
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.name} + " " + row.args);
        // A new window per row, so its actions show only this row's call.
        RecordingMainWindow window;
        auto const table = core_operations(window, *bridge, context);
        auto const answer = testing::call_host(table, row.name, nlohmann::json::parse(row.args));
        ASSERT_TRUE(answer.answered);
        // Success and failure are flattened into one string, so the listen row with handler 4242
        // compares as "ok 4242".
        EXPECT_EQ(answer.ok ? "ok " + answer.value.dump() : answer.error, row.answer);
        // An empty action string expects no window call; any other expects exactly that one
        // action.
        EXPECT_EQ(window.actions, std::string_view{row.action}.empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{row.action});
    }
}

} // namespace
} // namespace quarvane
