/*
 * Tests parse_json and rewrite_json, which read text into an nlohmann value under a bound on
 * container depth. A rewrite must match what nlohmann::json would dump for the same text, so keys
 * come out sorted and a duplicate key keeps its last value. Text that is not exactly one valid
 * value, or that nests deeper than the bound, is refused. DeeperValues::ReadAsNull instead turns
 * the deeper containers into null and sets cut. A last test scans the program's sources so that
 * these functions stay the only way to parse JSON there.
 */
#include "base/json_reading.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace quarvane {
namespace {

// Gives a depth of levels; for example, 3 yields "[[[]]]".
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(RewriteJson, WritesWhatTheParsedValueWouldWrite) {
    std::vector<std::string> const texts = {
        "null",
        " {\"ok\" : true}\n",
        R"({"z":1,"a":{"y":[],"b":null},"M":2})",
        R"({"\u00e9":1,"z":2,"~":3,"\u0000":4,"Z":5,"\n":6,"":7})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1},"a":[true]})",
        R"([{"k":1,"k":{"k":2,"k":3}},{"b":[{"d":{},"c":[]}],"a":"x"},[],{}])",
        R"({"b":{"b":{"b":1,"a":2},"a":[3,{"z":0,"y":1}]},"a":{"a":1,"a":{}}})",
        "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616]",
        "[-0,5.0,1e2,0.1,-0.0,1.5E-7,-12]",
        "\"\\ud83d\\ude00 \\/ \\n \\u0001 \\\"\"",
        nested_arrays(128),
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        // 128 is the depth bound, so nested_arrays(128) sits exactly at it and must still be read.
        auto const parsed = parse_json<nlohmann::json>(text, 128);
        ASSERT_TRUE(parsed);
        auto const rewritten = rewrite_json(text, 128);
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(*rewritten, parsed->value.dump());
        // Calling nlohmann directly is allowed here because the source scan below covers only src
        // and config.
        EXPECT_EQ(*rewritten, nlohmann::json::parse(text).dump());
    }
}

TEST(ParseJson, RefusesWhatIsNotOneValueAndContainersDeeperThanTheBound) {
    // With a bound of 3, these are empty or trailing text, a trailing comma, a byte that is not
    // UTF-8, a number out of double range, a NUL byte kept by the explicit length, and containers
    // four deep.
    std::vector<std::string> const refused = {
        "",
        " ",
        "{} x",
        "1 2",
        "{\"a\":1,}",
        "\"\xff\"",
        "1e400",
        std::string{"{}\0", 3},
        std::string{"{}\0 x", 5},
        nested_arrays(4),
        "[[[{}]]]",
        "{\"a\":{\"b\":[{\"c\":1}]}}",
        "[1,[2,[3,[4]]]]",
    };
    for (auto const& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json<nlohmann::json>(text, 3));
        EXPECT_FALSE(parse_json<nlohmann::ordered_json>(text, 3));
        EXPECT_FALSE(rewrite_json(text, 3));
    }
    // Three levels is exactly the bound and a bare number has none, so each is read whole with cut
    // false; the texts are compact and already in key order, so both writers give them back
    // unchanged.
    for (std::string const text : {"[[[]]]", "{\"a\":{\"b\":[1]}}", "[1,[2,[3]],[4,{}]]", "7"}) {
        SCOPED_TRACE(text);
        auto const parsed = parse_json<nlohmann::ordered_json>(text, 3);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->cut);
        EXPECT_EQ(parsed->value.dump(), text);
        EXPECT_EQ(rewrite_json(text, 3), text);
    }
}

TEST(ParseJson, CanReadDeeperContainersAsNull) {
    struct Row {
        std::string text;
        char const* want;
        bool cut;
    };
    std::vector<Row> const rows = {
        {R"({"a":[1,[2]],"b":{"c":{}}})", R"({"a":[1,[2]],"b":{"c":{}}})", false},
        {R"({"a":[1,[2,[3,{"x":[]}]],4],"b":{"c":{"d":[]}},"e":5})",
         R"({"a":[1,[2,null],4],"b":{"c":{"d":null}},"e":5})", true},
        {nested_arrays(100'000), "[[[null]]]", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        // In the second row, "a" opens level 2, [2,...] level 3 and [3,...] would be level 4, so
        // it becomes null; "d":[] likewise. The 100,000-level row is read down to three levels,
        // with the deeper part becoming null.
        auto const parsed = parse_json<nlohmann::ordered_json>(row.text, 3, DeeperValues::ReadAsNull);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value.dump(), row.want);
        EXPECT_EQ(parsed->cut, row.cut);
    }
    // Replacing deep containers with null does not excuse trailing text.
    EXPECT_FALSE(parse_json<nlohmann::json>("[[[[]]] x", 3, DeeperValues::ReadAsNull));
}

// nlohmann's callback parser, the library's own way to bound the depth, scans a container's
// parent each time the container closes, which makes a long array of objects quadratic; and a
// parse without a bound lets a value nest deep enough to exhaust the stack when it is copied or
// written. Every JSON the program reads goes through parse_json or rewrite_json instead.
TEST(ParseJson, IsTheProgramsOnlyWayToParseJsonIntoAValue) {
    std::regex const direct_parse{R"(::parse\(|parse_event_t|\bjson::accept\()"};
    std::filesystem::path const source{QUARVANE_SOURCE_DIR};
    std::vector<std::string> offenders;
    for (auto const* folder : {"src", "config"}) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator{source / folder}) {
            auto const extension = entry.path().extension();
            // Only .cc and .h files are checked.
            if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h"))
                continue;
            std::ifstream in{entry.path()};
            std::string const text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
            if (std::regex_search(text, direct_parse))
                offenders.push_back(std::filesystem::relative(entry.path(), source).string());
        }
    }
    // Comparing with an empty vector makes a failure print each offending path.
    EXPECT_EQ(offenders, std::vector<std::string>{});
}

} // namespace
} // namespace quarvane
