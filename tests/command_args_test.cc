/*
 * Tests the readers that pull one named argument out of a command's JSON arguments, and the error
 * texts they give. Each failure text is "invalid args `key` for command `name`: " followed by the
 * reason. The reason names either a missing key or the kind and value found, set against the type
 * expected. call_with builds a CommandCall from a name and JSON text, while CallArgs pairs a name
 * with an arguments value for host operations. Arguments that are not an object are treated like
 * an object lacking the key.
 */
#include "command/command_args.h"
#include "fakes/recording_host.h"

#include <gtest/gtest.h>

namespace quarvane {
namespace {

CommandCall call_with(std::string name, std::string const& args_json) {
    // Only the name and args matter to these tests; the two trailing fields are left null.
    return CommandCall{std::move(name), nlohmann::json::parse(args_json), nullptr, nullptr};
}

TEST(ReadCommandArg, NamesTheKeyTheCommandAndTheKindFound) {
    struct Row {
        char const* args;
        char const* want;
    };
    // An empty string counts as a present value. Arrays, strings, null and a key differing only in
    // case all count as missing, and a value of the wrong type is named by its kind and value,
    // with 2.0 reported as floating point, not integer.
    constexpr Row rows[] = {
        {R"({"dir":"D:\\Logs"})", "ok D:\\Logs"},
        {R"({"dir":""})", "ok "},
        {R"({})", "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"([])", "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"(["D:\\Logs"])",
         "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"("dir")",
         "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"(null)", "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"({"Dir":"x"})",
         "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"},
        {R"({"dir":5})",
         "invalid args `dir` for command `list_logs`: invalid type: integer `5`, expected a string"},
        {R"({"dir":-5})",
         "invalid args `dir` for command `list_logs`: invalid type: integer `-5`, expected a string"},
        {R"({"dir":1.5})",
         "invalid args `dir` for command `list_logs`: invalid type: floating point `1.5`, expected a string"},
        {R"({"dir":2.0})",
         "invalid args `dir` for command `list_logs`: invalid type: floating point `2.0`, expected a string"},
        {R"({"dir":true})",
         "invalid args `dir` for command `list_logs`: invalid type: boolean `true`, expected a string"},
        {R"({"dir":null})",
         "invalid args `dir` for command `list_logs`: invalid type: null, expected a string"},
        {R"({"dir":[]})",
         "invalid args `dir` for command `list_logs`: invalid type: sequence, expected a string"},
        {R"({"dir":{}})", "invalid args `dir` for command `list_logs`: invalid type: map, expected a string"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args);
        auto const value = read_command_arg(call_with("list_logs", row.args), "dir");
        EXPECT_EQ(value ? "ok " + *value : value.error_text(), row.want);
    }
}

TEST(ReadCommandArg, AHostOperationsArgumentsReadByItsNameInTheSameWords) {
    // 9223372036854775808 is INT64_MAX + 1, so it parses as an unsigned integer and is reported as
    // an invalid value rather than an invalid type.
    auto const args = nlohmann::json::parse(R"({"rid":"7","big":9223372036854775808,"ok":3})");
    CallArgs const call{"plugin:store|save", args};
    EXPECT_EQ(*read_i64_arg(call, "ok"), 3);
    EXPECT_EQ(read_i64_arg(call, "absent").error_text(),
              "invalid args `absent` for command `plugin:store|save`: command plugin:store|save missing "
              "required key absent");
    EXPECT_EQ(read_i64_arg(call, "rid").error_text(),
              "invalid args `rid` for command `plugin:store|save`: invalid type: string \"7\", expected i64");
    EXPECT_EQ(read_i64_arg(call, "big").error_text(),
              "invalid args `big` for command `plugin:store|save`: invalid value: integer "
              "`9223372036854775808`, expected i64");
    // invalid_arg puts a caller-supplied reason after the shared prefix.
    EXPECT_EQ(invalid_arg(call, "buttons", "expected \"Ok\"").text,
              "invalid args `buttons` for command `plugin:store|save`: expected \"Ok\"");
}

TEST(ReadNullableArgs, ReadAbsentAndNullAlikeAndNameTheExpectedType) {
    auto const call = call_with("upload_log", R"({"groupId":null,"force":true,"fights":"1,2","titles":7,
        "groups":false,"big":9223372036854775808,"neg":-9223372036854775808,"frac":3.25,"text":"7"})");

    // An explicit null and an absent key both read as an empty optional, not an error.
    EXPECT_FALSE(read_nullable_i64_arg(call, "groupId")->has_value());
    EXPECT_FALSE(read_nullable_i64_arg(call, "absent")->has_value());
    EXPECT_FALSE(read_nullable_bool_arg(call, "absent")->has_value());
    EXPECT_FALSE(read_nullable_string_arg(call, "groupId")->has_value());
    EXPECT_EQ(read_nullable_bool_arg(call, "force")->value(), true);
    EXPECT_EQ(read_nullable_string_arg(call, "fights")->value(), "1,2");
    // INT64_MIN still fits, so the negative bound reads back, while one past the positive bound
    // fails below.
    EXPECT_EQ(read_nullable_i64_arg(call, "neg")->value(), INT64_MIN);

    EXPECT_EQ(read_nullable_string_arg(call, "titles").error_text(),
              "invalid args `titles` for command `upload_log`: invalid type: integer `7`, expected a string");
    EXPECT_EQ(
        read_nullable_string_arg(call, "groups").error_text(),
        "invalid args `groups` for command `upload_log`: invalid type: boolean `false`, expected a string");
    EXPECT_EQ(
        read_nullable_bool_arg(call, "fights").error_text(),
        "invalid args `fights` for command `upload_log`: invalid type: string \"1,2\", expected a boolean");
    EXPECT_EQ(read_nullable_i64_arg(call, "text").error_text(),
              "invalid args `text` for command `upload_log`: invalid type: string \"7\", expected i64");
    EXPECT_EQ(
        read_nullable_i64_arg(call, "frac").error_text(),
        "invalid args `frac` for command `upload_log`: invalid type: floating point `3.25`, expected i64");
    EXPECT_EQ(read_nullable_i64_arg(call, "big").error_text(),
              "invalid args `big` for command `upload_log`: invalid value: integer `9223372036854775808`, "
              "expected i64");
}

TEST(ReadJsonArg, AnswersTheValueAsSentAndNothingWhenAbsent) {
    auto const args = nlohmann::json::parse(R"({"buttons":{"ok":"Upload"},"kind":null,"n":[1]})");
    CallArgs const call{"plugin:dialog|message", args};
    EXPECT_EQ(read_json_arg(call, "buttons"), nlohmann::json::parse(R"({"ok":"Upload"})"));
    // A JSON null is a present value and comes back as null; only an absent key gives no value.
    EXPECT_EQ(read_json_arg(call, "kind"), nlohmann::json(nullptr));
    EXPECT_EQ(read_json_arg(call, "n"), nlohmann::json::array({1}));
    EXPECT_FALSE(read_json_arg(call, "absent").has_value());
    auto const not_a_map = nlohmann::json::array({"buttons"});
    // Arguments that are not an object give no value rather than an error.
    EXPECT_FALSE(read_json_arg({"plugin:dialog|message", not_a_map}, "buttons").has_value());
}

TEST(ReadWantedArgs, ReadOnlyTheirTypeAndNameWhatWasWanted) {
    struct Row {
        char const* args;
        char const* text;
        char const* number;
        char const* optional;
    };
    // What read_string_arg, read_u64_arg and read_optional_string_arg answer for the key `k`.
    constexpr Row rows[] = {
        {R"({"k":"main"})", "ok main", "expected a number", "ok main"},
        {R"({"k":7})", "expected a text", "ok 7", "expected a text"},
        {R"({"k":0})", "expected a text", "ok 0", "expected a text"},
        {R"({"k":-1})", "expected a text", "expected a number", "expected a text"},
        {R"({"k":1.5})", "expected a text", "expected a number", "expected a text"},
        {R"({"k":null})", "expected a text", "expected a number", "expected a text"},
        {R"({})", "expected a text", "expected a number", "none"},
        {R"([])", "expected a text", "expected a number", "none"},
        {R"(null)", "expected a text", "expected a number", "none"},
    };
    // said turns a result into "ok ..." or its error text. want adds the shared prefix to rows
    // that start with "expected", so each row holds only the reason.
    auto said = [](auto const& value, auto show) { return value ? show(*value) : value.error_text(); };
    std::string const prefix = "invalid args `k` for command `plugin:window|show`: ";
    auto want = [&](std::string const& row) { return row.starts_with("expected") ? prefix + row : row; };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args);
        auto const args = nlohmann::json::parse(row.args);
        CallArgs const call{"plugin:window|show", args};
        EXPECT_EQ(said(read_string_arg(call, "k", "a text"), [](auto const& v) { return "ok " + v; }),
                  want(row.text));
        EXPECT_EQ(said(read_u64_arg(call, "k", "a number"), [](auto v) { return "ok " + std::to_string(v); }),
                  want(row.number));
        // The optional reader answers none for a missing key or non-object args, but still rejects
        // a present null.
        EXPECT_EQ(said(read_optional_string_arg(call, "k", "a text"),
                       [](auto const& v) { return v ? "ok " + *v : std::string{"none"}; }),
                  want(row.optional));
    }
}

TEST(JsonKindText, QuotesTextsWithEscapes) {
    // Quotes, backslashes and control characters are shown escaped inside the quotes.
    EXPECT_EQ(json_kind_text(nlohmann::json("a\"b\\c\nd")), "string \"a\\\"b\\\\c\\nd\"");
    // A large double is written out in full with a trailing .0 rather than in exponent form.
    EXPECT_EQ(json_kind_text(nlohmann::json(1e20)), "floating point `100000000000000000000.0`");
}

} // namespace
} // namespace quarvane
