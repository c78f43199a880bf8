/*
 * Runs the QUARVANE_INVOKE program as a child process with a command name and a JSON argument
 * string, and checks its stdout line by line against the expected answers. Each answer is a line
 * starting with "ok " or "error ", and the exit code must agree with it. Arguments that are not
 * JSON instead give exit code 2 and no output at all.
 */
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quarvane {
namespace {

using testing::lines_of;
using testing::run_process;

// A shell tool's status: 0 after an "ok" answer, 1 after an "error" answer.
std::vector<std::string> invoke(std::vector<std::string> args) {
    // The program path goes first, so callers pass only the command and its JSON arguments.
    args.insert(args.begin(), QUARVANE_INVOKE);
    auto const output = run_process(args);
    auto lines = lines_of(output.out);
    // Empty output counts as not ok, so it must come with exit code 1.
    bool const ok = !lines.empty() && lines.back().starts_with("ok ");
    EXPECT_EQ(output.exit_code, ok ? 0 : 1) << output.out << output.err;
    return lines;
}

TEST(Invoke, PrintsTheAnswerOfEachLocalCommand) {
    testing::TempDir dir;
    dir.write("WoWCombatLog.txt", "abc");
    using Lines = std::vector<std::string>;
    EXPECT_EQ(invoke({"default_base_url"}), Lines{std::string{"ok \""} + QUARVANE_BASE_URL + "\""});
    EXPECT_EQ(invoke({"open_url", R"({"url":"https://example.org/a b"})"}),
              (Lines{"open-url https://example.org/a b", "ok null"}));
    EXPECT_EQ(invoke({"open_url", R"({"url":"file:///etc/passwd"})"}),
              Lines{"error refusing to open a non-http(s) url"});
    EXPECT_EQ(invoke({"list_logs", R"({"dir":5})"}),
              Lines{"error invalid args `dir` for command `list_logs`: invalid type: integer `5`, expected a "
                    "string"});
    EXPECT_EQ(invoke({"find_latest_log", R"({"dir":"/nonexistent"})"}), Lines{"ok null"});
    // Command names are matched exactly: a changed letter case, or the trailing space on the next
    // line, gives "not found".
    EXPECT_EQ(invoke({"sign_In"}), Lines{"error Command sign_In not found"});
    EXPECT_EQ(invoke({"list_logs ", R"({"dir":"/"})"}), Lines{"error Command list_logs  not found"});

    // The directory holds one three-byte file, so the listing reports size 3; mtime varies, so
    // only the prefix before it is compared.
    auto const listed = invoke({"list_logs", "{\"dir\":\"" + dir.str() + "\"}"});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(
        listed[0].starts_with("ok [{\"path\":\"" + dir.str() + "/WoWCombatLog.txt\",\"size\":3,\"mtime\":"));
}

TEST(Invoke, RefusesArgumentsThatAreNotJson) {
    auto const output = run_process({QUARVANE_INVOKE, "list_logs", "{dir:"});
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_TRUE(output.out.empty());
}

} // namespace
} // namespace quarvane
