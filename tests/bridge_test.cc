/*
 * Drives the bridge between the page and the host. A message from the page is checked for the run
 * key, an id, a command name and the page's address. It is then routed to a host operation, to the
 * command handler or to an error answer, and each answer reaches the page as a script run in the
 * view. Scripts are posted to the main loop, so every test calls deliver_posted before it looks at
 * what the recording view received. The fixture shares one view state with the bridge and records
 * what the command handler and the store operation were given, so tests can check that refused
 * messages reached neither.
 */
#include "host/bridge.h"
#include "host_operations/post_to_main.h"
#include "support/host_calls.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvane {
namespace {

// The web view as the bridge sees it: the address it shows and the scripts run in it.
struct RecordingPageView : PageView {
    // Held through a shared_ptr so the test can keep changing the address and reading the scripts
    // after the view has been moved into the bridge.
    struct State {
        std::string uri = "quarvane://app/index.html";
        std::vector<std::string> scripts;
    };
    explicit RecordingPageView(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::string uri() const override { return m_state->uri; }
    void run_script(std::string const& script) override { m_state->scripts.push_back(script); }
    std::shared_ptr<State> m_state;
};

// Runs the main loop until everything posted so far has reached the page.
void deliver_posted() {
    // ASSERT_TRUE fails the test when run_main_until returns false before the marker has run.
    bool delivered = false;
    post_to_main([&delivered] { delivered = true; });
    ASSERT_TRUE(testing::run_main_until([&delivered] { return delivered; }));
}

// The three entries cover the cases the routing test needs: a served command, one allowed but
// never served, and one allowed only for a window other than main.
AllowedPluginCommands const Allowed = {
    {"plugin:store|get", {"main", true}},
    {"plugin:app|version", {"main", true}},
    {"plugin:window|close", {"other", true}},
};

class BridgeRouting : public ::testing::Test {
  protected:
    BridgeRouting() {
        // The command handler records every call it sees. It answers default_base_url itself and
        // returns nullopt. Any other call is handed back unanswered, and the bridge then settles
        // it with "Command ... not found", as the declined-name row expects.
        bridge = std::make_shared<Bridge>(
            "run-key", Allowed,
            [this](CommandCall call) -> std::optional<CommandCall> {
                commands.push_back(call.name + " " + call.args.dump());
                if (call.name != "default_base_url")
                    return call;
                respond_result(call, R"("https://reports.example")");
                return std::nullopt;
            },
            std::make_shared<Host>());
        bridge->attach(std::make_unique<RecordingPageView>(view));
        HostOperationTable operations;
        // This operation answers twice, and the routing test expects only the first answer, 42, to
        // reach the page.
        operations["plugin:store|get"] = [this](nlohmann::json const& args, HostAnswer answer) {
            operation_args.push_back(args);
            answer({CommandAnswer::Kind::Result, "42"});
            answer({CommandAnswer::Kind::Result, "43"});
        };
        // The credential operation has no allowed-list entry yet is still run, so host: names are
        // not checked against the plugin list.
        operations["host:credential|get"] = [](nlohmann::json const&, HostAnswer answer) {
            answer({CommandAnswer::Kind::Error, "No keyring"});
        };
        // Served but allowed only for the window "other", so a call from the main page is refused
        // before it runs.
        operations["plugin:window|close"] = [](nlohmann::json const&, HostAnswer answer) {
            answer({CommandAnswer::Kind::Result, "null"});
        };
        bridge->serve(std::move(operations));
    }

    std::shared_ptr<RecordingPageView::State> view = std::make_shared<RecordingPageView::State>();
    std::shared_ptr<Bridge> bridge;
    std::vector<std::string> commands;
    std::vector<nlohmann::json> operation_args;
};

TEST_F(BridgeRouting, AnswersEachMessageOfThePageOnceAndOthersNever) {
    struct Row {
        char const* what;
        std::string uri;
        nlohmann::json message;
        std::vector<std::string> scripts;
    };
    std::string const page = "quarvane://app/index.html";
    // Each message is built valid for the fixture, with id 5 unless another is given, so each row
    // changes one thing.
    auto const call = [](nlohmann::json cmd, nlohmann::json id = 5u) {
        return nlohmann::json{{"key", "run-key"}, {"id", id}, {"cmd", cmd}, {"args", {{"key", "k"}}}};
    };
    auto const with = [](nlohmann::json message, char const* field, nlohmann::json value) {
        message[field] = value;
        return message;
    };
    auto const without = [](nlohmann::json message, char const* field) {
        message.erase(field);
        return message;
    };
    // Rows with no scripts are dropped without any answer. These cover a bad key, a missing or
    // malformed id, a non-text name, a non-object message, and any page address other than the app
    // page, including the bare origin and the empty address before the first load.
    Row const rows[] = {
        {"served host command",
         page,
         call("plugin:store|get"),
         {R"(window.Quarvane.__settle(5, true, "42");)"}},
        {"credential operation without an allowed entry",
         page,
         call("host:credential|get"),
         {R"(window.Quarvane.__settle(5, false, "\"No keyring\"");)"}},
        {"plugin name outside the allowed list",
         page,
         call("plugin:store|set"),
         {R"(window.Quarvane.__settle(5, false, "\"Host command plugin:store|set is not allowed\"");)"}},
        {"allowed for another window only",
         page,
         call("plugin:window|close"),
         {R"(window.Quarvane.__settle(5, false, "\"Host command plugin:window|close is not allowed\"");)"}},
        {"allowed but not served",
         page,
         call("plugin:app|version"),
         {R"(window.Quarvane.__settle(5, false, "\"Host command plugin:app|version is not served by this application\"");)"}},
        {"host name not served",
         page,
         call("host:credential|list"),
         {R"(window.Quarvane.__settle(5, false, "\"Host command host:credential|list is not served by this application\"");)"}},
        {"page command",
         page,
         call("default_base_url", 6u),
         {R"(window.Quarvane.__settle(6, true, "\"https://reports.example\"");)"}},
        {"declined name",
         page,
         call("no_such_command"),
         {R"(window.Quarvane.__settle(5, false, "\"Command no_such_command not found\"");)"}},
        {"wrong key", page, with(call("plugin:store|get"), "key", "other-key"), {}},
        {"key not text", page, with(call("plugin:store|get"), "key", 7), {}},
        {"no key", page, without(call("plugin:store|get"), "key"), {}},
        {"no id", page, without(call("plugin:store|get"), "id"), {}},
        {"negative id", page, call("plugin:store|get", -1), {}},
        {"id as text", page, call("plugin:store|get", "5"), {}},
        {"name not text", page, call(12), {}},
        {"not an object", page, nlohmann::json::array({"run-key", 5, "plugin:store|get"}), {}},
        {"another host of the scheme", "quarvane://other/index.html", call("plugin:store|get"), {}},
        {"the origin without its path", "quarvane://app", call("plugin:store|get"), {}},
        {"another origin", "https://reports.quarvane-gg.example/", call("default_base_url"), {}},
        {"before the first load", "", call("plugin:store|get"), {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row sets the address the bridge checks before it handles the message.
        view->uri = row.uri;
        view->scripts.clear();
        bridge->handle_message(row.message);
        deliver_posted();
        EXPECT_EQ(view->scripts, row.scripts);
    }
    // Only calls from the page reached the operations and the commands, with their arguments.
    EXPECT_EQ(operation_args, (std::vector<nlohmann::json>{{{"key", "k"}}}));
    // Only the two names that are neither plugin nor host names reach the command handler; refused
    // plugin names and host names never do.
    EXPECT_EQ(commands, (std::vector<std::string>{R"(default_base_url {"key":"k"})",
                                                  R"(no_such_command {"key":"k"})"}));
}

TEST_F(BridgeRouting, ArgumentsDefaultToAnEmptyObject) {
    // With no args field at all, the operation receives an empty object rather than null.
    bridge->handle_message({{"key", "run-key"}, {"id", 1u}, {"cmd", "plugin:store|get"}});
    deliver_posted();
    EXPECT_EQ(operation_args, (std::vector<nlohmann::json>{nlohmann::json::object()}));
}

TEST_F(BridgeRouting, RefusesACallWhoseArgumentsNestDeeperThanItReads) {
    // The page's message with its arguments nested `levels` deep, their object counted.
    auto const message = [](std::size_t levels) {
        // For levels = 3 this builds args {"v":[[]]}: the object is level 1 and each bracket pair
        // adds one more.
        return R"({"key":"run-key","id":7,"cmd":"plugin:store|get","args":{"v":)" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}}";
    };
    // 255 levels is the deepest accepted, so this call runs and is answered with 42.
    bridge->handle_message_text(message(255));
    deliver_posted();
    ASSERT_EQ(operation_args.size(), 1u);
    EXPECT_EQ(view->scripts, (std::vector<std::string>{R"(window.Quarvane.__settle(7, true, "42");)"}));
    // One level past the limit and a far deeper input are both refused with the same error text.
    for (std::size_t const levels : {256u, 20'000u}) {
        SCOPED_TRACE(levels);
        view->scripts.clear();
        bridge->handle_message_text(message(levels));
        deliver_posted();
        EXPECT_EQ(
            view->scripts,
            (std::vector<std::string>{
                R"(window.Quarvane.__settle(7, false, "\"The arguments of plugin:store|get are nested deeper than 255 levels\"");)"}));
    }
    // Neither refused call reached the operation.
    EXPECT_EQ(operation_args.size(), 1u);
}

TEST_F(BridgeRouting, EventsReachTheirListenersOfTheCurrentPageOnly) {
    // The page sees listener ids such as 3, not event names, in __emit.
    bridge->listen("upload-progress", 3);
    bridge->listen("window-focus", 4);
    bridge->emit_event("upload-progress", R"({"stage":"done"})");
    deliver_posted();
    EXPECT_EQ(view->scripts,
              (std::vector<std::string>{R"(window.Quarvane.__emit(3, "{\"stage\":\"done\"}");)"}));
    // After unlisten, upload-progress has no listener, and start_page drops the remaining one, so
    // neither later emit adds a script.
    bridge->unlisten(3);
    bridge->emit_event("upload-progress", "{}");
    bridge->start_page();
    bridge->emit_event("window-focus", "true");
    deliver_posted();
    EXPECT_EQ(view->scripts.size(), 1u);
}

TEST_F(BridgeRouting, AnOperationThatDropsItsAnswerSettlesTheCall) {
    HostAnswer held;
    HostOperationTable operations;
    // The store operation keeps a copy of its answer, while the credential operation drops its own
    // at once.
    operations["plugin:store|get"] = [&held](nlohmann::json const&, HostAnswer answer) { held = answer; };
    operations["host:credential|get"] = [](nlohmann::json const&, HostAnswer) {};
    bridge->serve(std::move(operations));
    bridge->handle_message({{"key", "run-key"}, {"id", 1u}, {"cmd", "host:credential|get"}});
    bridge->handle_message({{"key", "run-key"}, {"id", 2u}, {"cmd", "plugin:store|get"}});
    deliver_posted();
    // The held answer settles its call once its last copy goes.
    EXPECT_EQ(
        view->scripts,
        (std::vector<std::string>{
            R"(window.Quarvane.__settle(1, false, "\"command host:credential|get ended without an answer\"");)"}));
    // Dropping the last copy of the held answer settles call 2 with the same kind of error.
    held = {};
    deliver_posted();
    EXPECT_EQ(
        view->scripts.back(),
        R"(window.Quarvane.__settle(2, false, "\"command plugin:store|get ended without an answer\"");)");
}

TEST_F(BridgeRouting, AnAnswerForTheLastPageIsDropped) {
    HostAnswer held;
    HostOperationTable operations;
    operations["plugin:store|get"] = [&held](nlohmann::json const&, HostAnswer answer) { held = answer; };
    bridge->serve(std::move(operations));
    bridge->handle_message({{"key", "run-key"}, {"id", 1u}, {"cmd", "plugin:store|get"}});
    // start_page begins a new page, so the answer to call 1, made on the earlier page, is dropped
    // rather than settled.
    bridge->start_page();
    held({CommandAnswer::Kind::Result, "1"});
    deliver_posted();
    EXPECT_EQ(view->scripts, std::vector<std::string>{});
}

} // namespace
} // namespace quarvane
