/*
 * Checks dispatch_command on whole names, argument reading, answer timing and the host requests
 * each command makes. The dispatch helper builds a call from a name, a JSON string and a
 * RecordingHost. It waits on an AnswerSlot and returns whether the call was taken, the answer line
 * and the requests the host recorded. Inline commands answer before dispatch_command returns,
 * while task commands answer later from their own thread. open_url is checked for which links it
 * hands on unchanged, and the log commands for their JSON answers.
 */
#include "fakes/recording_host.h"
#include "shell/dispatch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quarvane {
namespace {

using testing::AnswerSlot;
using testing::RecordingHost;

// The result of one dispatch: whether it was taken, its answer line or "(declined)", and the
// host's requests in order.
struct Dispatched {
    bool handled;
    std::string answer;
    std::vector<std::string> host_requests;
};

Dispatched dispatch(std::string const& name, std::string const& args_json = "{}",
                    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>()) {
    AnswerSlot slot;
    // dispatch_command returns false when it took the call, which is why the result is negated.
    bool const handled =
        !dispatch_command(testing::make_call(name, nlohmann::json::parse(args_json), slot, host));
    // Inline rows have answered already; task rows answer from their own thread.
    std::string answer = handled ? testing::answer_line(slot.wait()) : "(declined)";
    return {handled, answer, host->requests()};
}

TEST(DispatchCommand, MatchesWholeNamesOfTheCallsLengthOnly) {
    struct Row {
        char const* name;
        bool handled;
    };
    // A name matches only whole and case-sensitive. A trailing space or newline, a prefix, an
    // extra letter, one changed letter or a plugin-style name is declined.
    constexpr Row rows[] = {
        {"default_base_url", true},
        {"guess_log_dir", true},
        {"open_url", true},
        {"list_logs", true},
        {"find_latest_log", true},
        {"Default_base_url", false},
        {"list_logs ", false},
        {"list", false},
        {"default_base_url_", false},
        {"list_logz", false},
        {"", false},
        {"open_url\n", false},
        {"guess_log_dirs", false},
        {"plugin:store|get", false},
        {"list_groupz", false},
        {"ist_logs", false},
        {"sign_in", true},
        {"Sign_in", false},
        {"sign_in ", false},
        {"sign", false},
        {"default_base_urls", false},
        {"preview_log", true},
        {"list_groups", true},
        {"preview_loh", false},
        {"upload_log", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets the same arguments. The folder does not exist and the url is a mailto
        // link that open_url refuses, so taken rows answer without touching real logs or starting
        // a browser.
        EXPECT_EQ(dispatch(row.name, R"({"dir":"/nonexistent","url":"mailto:x"})").handled, row.handled);
    }
    // The not-found text quotes the name as given, case included.
    EXPECT_EQ(command_not_found_text("Sign_in"), "Command Sign_in not found");
}

TEST(DispatchCommand, TaskCommandsReadTheirOwnArgumentsAndAnswerLater) {
    for (auto const* name : {"sign_in", "list_groups", "preview_log", "upload_log"}) {
        SCOPED_TRACE(name);
        // An array instead of an object counts as missing baseUrl. Each task command reports that
        // error itself and asks nothing of the host.
        auto const result = dispatch(name, "[]");
        EXPECT_TRUE(result.handled);
        EXPECT_EQ(result.answer, std::string{"error invalid args `baseUrl` for command `"} + name +
                                     "`: command " + name + " missing required key baseUrl");
        EXPECT_TRUE(result.host_requests.empty());
    }
}

TEST(DispatchCommand, AnswersInlineCommandsBeforeReturningAndOnlyOnce) {
    AnswerSlot slot;
    // Right after the call returns, exactly one answer has already arrived.
    ASSERT_FALSE(dispatch_command(testing::make_call("default_base_url", {}, slot)));
    EXPECT_EQ(slot.deliveries(), 1);
    EXPECT_EQ(testing::answer_line(slot.wait()), std::string{"ok \""} + QUARVANE_BASE_URL + "\"");
}

TEST(DispatchCommand, CommandsWithoutArgumentsIgnoreUnknownKeys) {
    auto const plain = dispatch("default_base_url");
    // Extra keys, even ones named like other commands' arguments, change nothing. guess_log_dir
    // still answers ok with a dir of the wrong type.
    auto const cluttered = dispatch("default_base_url", R"({"a":1,"dir":5,"url":null})");
    EXPECT_EQ(plain.answer, cluttered.answer);
    EXPECT_EQ(dispatch("guess_log_dir", R"({"dir":[1,2]})").answer.substr(0, 3), "ok ");
}

TEST(DefaultBaseUrl, IsAnHttpsSchemeAndHostOnly) {
    std::string_view const url = QUARVANE_BASE_URL;
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_EQ(url.find('/', 8), std::string_view::npos);
    EXPECT_EQ(url.find(':', 8), std::string_view::npos);
}

TEST(OpenUrl, HandsOnlyWebLinksToTheBrowserUnchanged) {
    struct Row {
        char const* url;
        bool opened;
    };
    constexpr Row rows[] = {
        {"http://", true},
        {"https://", true},
        {"https://reports.example/report/AB%20C?x=1#top", true},
        {"http://127.0.0.1:8080/", true},
        {"https:/", false},
        {"HTTP://example.org", false},
        {"HTTPS://example.org", false},
        {"mailto:someone@example.org", false},
        {"file:///etc/passwd", false},
        {"", false},
        {" https://example.org", false},
        {"javascript:alert(1)", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        auto const result = dispatch("open_url", nlohmann::json{{"url", row.url}}.dump());
        if (row.opened) {
            EXPECT_EQ(result.answer, "ok null");
            // The url reaches the host exactly as given, escapes and fragment included.
            EXPECT_EQ(result.host_requests, std::vector<std::string>{std::string{"open-url "} + row.url});
        } else {
            EXPECT_EQ(result.answer, "error refusing to open a non-http(s) url");
            EXPECT_TRUE(result.host_requests.empty());
        }
    }
}

TEST(OpenUrl, AnswersArgumentAndLauncherErrors) {
    auto const missing = dispatch("open_url", "{}");
    EXPECT_EQ(missing.answer,
              "error invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_TRUE(missing.host_requests.empty());

    // With a browser failure set, the host's error text becomes the answer unchanged.
    auto host = std::make_shared<RecordingHost>();
    host->fail_browser("no browser could be started");
    EXPECT_EQ(dispatch("open_url", R"({"url":"https://example.org"})", host).answer,
              "error no browser could be started");
}

TEST(LogCommands, AnswerJsonAndNeverFailForMissingFolders) {
    testing::TempDir dir;
    // The five-byte body is what makes the listed size 5.
    auto const file = dir.write("WoWCombatLog.txt", "12345");
    // A folder that does not exist answers an empty list or null. Only a wrong-typed or missing
    // dir is an error.
    EXPECT_EQ(dispatch("list_logs", R"({"dir":"/nonexistent/folder"})").answer, "ok []");
    EXPECT_EQ(dispatch("find_latest_log", R"({"dir":"/nonexistent/folder"})").answer, "ok null");
    EXPECT_EQ(
        dispatch("list_logs", R"({"dir":5})").answer,
        "error invalid args `dir` for command `list_logs`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(dispatch("find_latest_log", R"({})").answer,
              "error invalid args `dir` for command `find_latest_log`: command find_latest_log missing "
              "required key dir");

    auto const listed = dispatch("list_logs", nlohmann::json{{"dir", dir.str()}}.dump());
    // substr(3) drops the "ok " prefix before parsing.
    auto const parsed = nlohmann::json::parse(listed.answer.substr(3));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["path"], file.string());
    EXPECT_EQ(parsed[0]["size"], 5);
    EXPECT_TRUE(listed.answer.starts_with("ok [{\"path\":"));
}

} // namespace
} // namespace quarvane
