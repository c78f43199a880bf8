/*
 * Tests the text the host builds to run in the page: JS string literals, the settle and emit calls
 * that carry answers and events, the error texts for refused host commands, the per-run invoke
 * key, and the bridge script with that key substituted in. Answers reach the page as JSON text
 * wrapped in one more JS string literal. That makes js_string_literal the step that keeps
 * page-supplied text from ending the literal, and the other tests build on it.
 */
#include "config/embedded_assets.h"
#include "host/bridge_script.h"
#include "host/invoke_key.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace quarvane {
namespace {

TEST(JsStringLiteral, KeepsAnswersInsideOneLiteral) {
    struct Row {
        std::string_view text;
        std::string_view want;
    };
    Row const rows[] = {
        {"plain", "\"plain\""},
        {"\"); alert(1); (\"", "\"\\\"); alert(1); (\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"\xe2\x80\xa8 and \xe2\x80\xa9", "\"\\u2028 and \\u2029\""},
        {"caf\xc3\xa9", "\"caf\\u00e9\""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.text});
        EXPECT_EQ(js_string_literal(row.text), row.want);
    }
}

TEST(SettleScript, CarriesResultsAndErrorsAsJsonText) {
    EXPECT_EQ(settle_script(7, {CommandAnswer::Kind::Result, R"({"ok":true})"}),
              R"(window.Quarvane.__settle(7, true, "{\"ok\":true}");)");
    // An error text is JSON-encoded before it is quoted, so the page receives a JSON string; note
    // the escaped inner quotes.
    EXPECT_EQ(settle_script(8, {CommandAnswer::Kind::Error, "Command x not found"}),
              R"(window.Quarvane.__settle(8, false, "\"Command x not found\"");)");
    EXPECT_EQ(emit_script(3, R"({"stage":"done"})"), R"(window.Quarvane.__emit(3, "{\"stage\":\"done\"}");)");
}

TEST(HostCommandTexts, NameTheCommand) {
    EXPECT_EQ(host_command_not_served_text("plugin:store|get"),
              "Host command plugin:store|get is not served by this application");
    EXPECT_EQ(host_command_not_allowed_text("plugin:window|close"),
              "Host command plugin:window|close is not allowed");
}

TEST(InvokeKey, IsTwentyZ85CharactersFreshEachRun) {
    std::uint8_t const hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // Z85 turns each 4 bytes into 5 characters, so these 8 bytes give 10 characters and a
    // 20-character key stands for 16 bytes.
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    auto const key = make_invoke_key();
    EXPECT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"),
              std::string::npos);
    // Two calls giving different keys shows the key is drawn afresh on each call, not fixed at
    // build time.
    EXPECT_NE(make_invoke_key(), key);
    EXPECT_NE(bridge_script(embedded_bridge_script(), key).find(js_string_literal(key)), std::string::npos);
}

TEST(BridgeScript, IsWebBridgeJsWithTheKeyInPlaceOfItsPlaceholder) {
    // The file is read in binary mode, and the embedded script must equal web/bridge.js byte for
    // byte.
    std::ifstream in{QUARVANE_SOURCE_DIR "/web/bridge.js", std::ios::binary};
    std::string const source{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_EQ(embedded_bridge_script(), source);
    // A key containing a quote checks that substitution escapes it and leaves no placeholder name
    // behind.
    auto const script = bridge_script(embedded_bridge_script(), "k\"ey");
    EXPECT_EQ(script.find("QUARVANE_INVOKE_KEY"), std::string::npos);
    EXPECT_NE(script.find("const KEY = \"k\\\"ey\";"), std::string::npos) << script;
}

} // namespace
} // namespace quarvane
