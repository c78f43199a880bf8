/*
 * Tests for reading and writing the service's records: upload results, exchange responses,
 * uploaded reports, conflicts and sign-in results. Each test is a table of rows that is looped
 * with SCOPED_TRACE, so a failing row prints the reply it came from. Readers return a value whose
 * ok() tells success and whose error() carries the record name, a detail, a fixed text and a
 * cause. Writers return compact JSON text, and the upload tests feed that text back into the
 * reader to check the round trip. One test also bounds the heap that collect_events keeps for a
 * large reply.
 */
#include "service/record_events.h"
#include "service/records.h"

#include <gtest/gtest.h>
#include <malloc.h>
#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's own count; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <limits>
#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

using namespace std::string_literals;

// Min and Max are the edges of a signed 64-bit field; rows use them to check that
// -9223372036854775808 and 9223372036854775807 are read and written exactly, with no step through
// a floating-point value.
constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();

// Accepted replies: either an object keyed by field name or a positional array, with any
// whitespace around the value and with unknown keys skipped.
TEST(ReadUploadResult, ReadsTheRepliesThatKeepTheRules) {
    struct Row {
        std::string reply;
        UploadResult want;
    };
    // Only ok set: the rows below show that this equals a reply with empty lists, false flags and
    // a null or absent message, so all of those read as defaults.
    UploadResult const bare{.ok = true};
    Row const rows[] = {
        {R"({"ok":true})", bare},
        {R"({"ok":false})", UploadResult{}},
        {" \t\r\n{\"ok\":true} \t\r\n", bare},
        {"{\"ok\":true}\n", bare},
        {R"({"ok":true,"message":null})", bare},
        {R"({"\u006fk":true})", bare},
        {R"({"conflicts":[],"duplicate":false,"auth_failed":false,"message":null,"reports":[],"ok":true})",
         bare},
        // Keys the record does not name are skipped with their values, however often they come.
        {R"({"x":1,"ok":true,"x":[{"ok":1}],"x":{"a":[1,{"b":null}]},"OK":"no","x":"y"})", bare},
        {R"({"ok":true,"a":1.5,"b":-0.0,"c":1e400,"d":-1E+400,"e":18446744073709551616,"f":1e-400})", bare},
        {R"({"ok":true,"a":"1e400","b":[1e999,{"c":"\"1e999"}],"d":"\\","e":1)"s + std::string(400, '0') +
             "}",
         bare},
        {R"({"ok":true,"x":true,"y":false,"z":null,"w":"\ud83d\ude00"})", bare},
        {R"({"ok":false,"message":"Log is empty","auth_failed":true})",
         UploadResult{.ok = false, .message = "Log is empty", .auth_failed = true}},
        {R"({"ok":true,"message":"q\"b\\s\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00é"})",
         UploadResult{.ok = true, .message = "q\"b\\s/\b\f\n\r\t\0é😀é"s}},
        {R"({"ok":true,"reports":[{"code":"aB3xK","title":"Raid - Sunwell","fights":12,"players":25},{}]})",
         UploadResult{.ok = true, .reports = {{"aB3xK", "Raid - Sunwell", 12, 25}, {}}}},
        {R"({"ok":true,"reports":[{"fights":-9223372036854775808,"players":9223372036854775807,"code":null}]})",
         UploadResult{.ok = true, .reports = {{std::nullopt, std::nullopt, Min, Max}}}},
        {R"({"ok":true,"reports":[{"fights":-0,"players":0}]})",
         UploadResult{.ok = true, .reports = {{std::nullopt, std::nullopt, 0, 0}}}},
        {R"({"ok":true,"duplicate":true,"conflicts":[{"zone":"Sunwell","startTime":1700000000000,"existingCode":"c1","existingTitle":"t1"},{}]})",
         UploadResult{
             .ok = true, .duplicate = true, .conflicts = {{"Sunwell", 1700000000000, "c1", "t1"}, {}}}},
        {R"({"ok":true,"conflicts":[{"startTime":-5,"zone":null}]})",
         UploadResult{.ok = true, .conflicts = {{std::nullopt, -5, std::nullopt, std::nullopt}}}},
        // The positional form, also nested in either form.
        {R"([true,[],null])", bare},
        {R"([true,[],null,false])", bare},
        {R"([true,[],null,false,false,[]])", bare},
        {R"([false,[["c","t",1,2],{"code":"d"}],"m",true,true,[[null,7,"e",null],{"startTime":8}]])",
         UploadResult{.ok = false,
                      .reports = {{"c", "t", 1, 2}, {"d", std::nullopt, std::nullopt, std::nullopt}},
                      .message = "m",
                      .auth_failed = true,
                      .duplicate = true,
                      .conflicts = {{std::nullopt, 7, "e", std::nullopt},
                                    {std::nullopt, 8, std::nullopt, std::nullopt}}}},
        {R"({"ok":true,"reports":[[null,null,null,null]]})", UploadResult{.ok = true, .reports = {{}}}},
    };
    // Each row is checked twice: the reply read directly, and the record written back and read
    // again, so reader and writer must agree on every field.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_upload_result(row.reply);
        // On failure, cause() is streamed so the log shows which record and rule refused the row.
        ASSERT_TRUE(read.ok()) << read.error().cause();
        EXPECT_EQ(*read, row.want);
        // Written back, it reads as the same record.
        auto const again = read_upload_result(write_upload_result(*read));
        ASSERT_TRUE(again.ok()) << again.error().cause();
        EXPECT_EQ(*again, row.want);
    }
}

// Refused replies; each row gives the record that the failure must name, which is the innermost
// record whose rule broke, not always the outer one.
TEST(ReadUploadResult, RefusesTheRepliesThatBreakARule) {
    struct Row {
        std::string reply;
        std::string_view record; // the record the failure names
    };
    // JSON whitespace is only space, tab, CR and LF, so a trailing \f, \v, no-break space or NUL
    // byte is refused, as is a byte order mark before the value. Keys are compared after
    // unescaping and by exact case, and a key given twice is refused even with equal or null
    // values.
    Row const rows[] = {
        // One JSON value, whitespace around it only.
        {"", "struct UploadResult"},
        {" \r\n\t", "struct UploadResult"},
        {R"({"ok":true} x)", "struct UploadResult"},
        {R"({"ok":true}{})", "struct UploadResult"},
        {R"({"ok":true},)", "struct UploadResult"},
        {"{\"ok\":true}\f", "struct UploadResult"},
        {"{\"ok\":true}\v", "struct UploadResult"},
        {"{\"ok\":true}\xC2\xA0", "struct UploadResult"},
        {"{\"ok\":true}\0"s, "struct UploadResult"},
        {"\xEF\xBB\xBF{\"ok\":true}", "struct UploadResult"},
        {"\xEF{\"ok\":true}", "struct UploadResult"},
        // Not JSON at all, also inside a skipped value.
        {R"({"ok":true,})", "struct UploadResult"},
        {R"({"ok":tru})", "struct UploadResult"},
        {R"({'ok':true})", "struct UploadResult"},
        {R"({"ok":true)", "struct UploadResult"},
        {R"({"ok":true,"x":01})", "struct UploadResult"},
        {R"({"ok":true,"x":+1})", "struct UploadResult"},
        {R"({"ok":true,"x":.5})", "struct UploadResult"},
        {R"({"ok":true,"x":1.})", "struct UploadResult"},
        {R"({"ok":true,"x":NaN})", "struct UploadResult"},
        {R"({"ok":true,"x":[1,]})", "struct UploadResult"},
        {R"({"ok":true,"x":"\ud800"})", "struct UploadResult"},
        {R"({"ok":true,"x":"\x"})", "struct UploadResult"},
        {"{\"ok\":true,\"x\":\"\xFF\"}", "struct UploadResult"},
        {"{\"ok\":true,\"x\":\"\xC0\xAF\"}", "struct UploadResult"},
        {"{\"ok\":true,\"x\":\"a\nb\"}", "struct UploadResult"},
        {R"({"ok":true/**/})", "struct UploadResult"},
        {R"({"ok":true,"x":01e400})", "struct UploadResult"},
        {R"({"ok":true,"x":1e400.5})", "struct UploadResult"},
        {R"({"ok":true,"x":"\"",1e400})", "struct UploadResult"},
        // A record is an object or an array.
        {"true", "struct UploadResult"},
        {"null", "struct UploadResult"},
        {R"("{\"ok\":true}")", "struct UploadResult"},
        {"5", "struct UploadResult"},
        // Required keys, keys given twice, case.
        {"{}", "struct UploadResult"},
        {R"({"OK":true})", "struct UploadResult"},
        {R"({"reports":[]})", "struct UploadResult"},
        {R"({"ok":true,"ok":true})", "struct UploadResult"},
        {R"({"ok":true,"reports":[],"reports":[]})", "struct UploadResult"},
        {R"({"ok":true,"message":null,"message":"m"})", "struct UploadResult"},
        {R"({"ok":true,"\u006fk":true})", "struct UploadResult"},
        // Types of the fields.
        {R"({"ok":"true"})", "struct UploadResult"},
        {R"({"ok":1})", "struct UploadResult"},
        {R"({"ok":null})", "struct UploadResult"},
        {R"({"ok":true,"auth_failed":null})", "struct UploadResult"},
        {R"({"ok":true,"duplicate":0})", "struct UploadResult"},
        {R"({"ok":true,"message":5})", "struct UploadResult"},
        {R"({"ok":true,"message":["m"]})", "struct UploadResult"},
        {R"({"ok":true,"reports":null})", "struct UploadResult"},
        {R"({"ok":true,"conflicts":null})", "struct UploadResult"},
        {R"({"ok":true,"reports":{}})", "struct UploadResult"},
        {R"({"ok":true,"conflicts":"[]"})", "struct UploadResult"},
        // The entries of the lists.
        {R"({"ok":true,"reports":[null]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[5]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"fights":1.0}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"fights":5e0}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"fights":"1"}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"players":9223372036854775808}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"players":-9223372036854775809}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"players":18446744073709551616}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"players":1e400}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"code":1}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"title":true}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{"code":"a","code":"b"}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[{},{"code":null,"code":null}]})", "struct UploadedReport"},
        {R"({"ok":true,"reports":[["c","t",1]]})", "struct UploadedReport with 4 elements"},
        {R"({"ok":true,"reports":[["c","t",1,2,3]]})", "struct UploadedReport with 4 elements"},
        {R"({"ok":true,"reports":[[]]})", "struct UploadedReport with 4 elements"},
        {R"({"ok":true,"reports":[[1,"t",1,2]]})", "struct UploadedReport with 4 elements"},
        {R"({"ok":true,"conflicts":[{"startTime":null}]})", "struct Conflict"},
        {R"({"ok":true,"conflicts":[{"startTime":1e3}]})", "struct Conflict"},
        {R"({"ok":true,"conflicts":[{"startTime":"1700000000000"}]})", "struct Conflict"},
        {R"({"ok":true,"conflicts":[{"zone":"a","zone":"a"}]})", "struct Conflict"},
        {R"({"ok":true,"conflicts":[[null,0,null]]})", "struct Conflict with 4 elements"},
        {R"({"ok":true,"conflicts":[[null]]})", "struct Conflict with 4 elements"},
        {R"({"ok":true,"conflicts":[[null,null,null,null]]})", "struct Conflict with 4 elements"},
        {R"({"ok":true,"conflicts":[[null,0,null,null,null]]})", "struct Conflict with 4 elements"},
        {R"({"ok":true,"conflicts":[null]})", "struct Conflict"},
        // The positional form of the result itself.
        {"[]", "struct UploadResult with 6 elements"},
        {"[true]", "struct UploadResult with 6 elements"},
        {"[true,[]]", "struct UploadResult with 6 elements"},
        {"[true,[],null,false,false,[],null]", "struct UploadResult with 6 elements"},
        {"[true,null,null]", "struct UploadResult with 6 elements"},
        {"[null,[],null]", "struct UploadResult with 6 elements"},
        {"[true,[],null,null]", "struct UploadResult with 6 elements"},
        {R"([true,[],null,false,false,[[null,0,null]]])", "struct Conflict with 4 elements"},
    };
    // Every refusal must carry the same text, a record name and a non-empty detail; the row's
    // reply is the trace.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_upload_result(row.reply);
        ASSERT_FALSE(read.ok()) << write_upload_result(*read);
        // For example, [7] under reports fails in UploadedReport, while a reports value of null
        // fails in UploadResult, since there the list itself has the wrong type.
        EXPECT_EQ(read.error().record, row.record) << read.error().cause();
        EXPECT_FALSE(read.error().detail.empty());
        // The text is the same for every refusal, so callers can show one message while the record
        // and detail give the cause.
        EXPECT_EQ(read.error().text, "error decoding response body");
    }
}

// An unknown value nested 100000 arrays deep must be skipped and the following ok still read; the
// same depth left unclosed must be refused.
TEST(ReadUploadResult, SkipsAnUnknownValueNestedDeeply) {
    std::string const depth(100000, '[');
    // The reply is {"x": followed by 100000 opening and 100000 closing brackets, then ,"ok":true},
    // so the only key the record needs comes after the deep value.
    std::string const reply = R"({"x":)" + depth + std::string(100000, ']') + R"(,"ok":true})";
    auto const read = read_upload_result(reply);
    ASSERT_TRUE(read.ok()) << read.error().cause();
    EXPECT_TRUE(read->ok);
    // The same nesting left open is not JSON.
    EXPECT_FALSE(read_upload_result(R"({"ok":true,"x":)" + depth + "}").ok());
}

// The bytes the process's heap holds for its callers.
std::size_t heap_in_use() {
#ifdef __SANITIZE_ADDRESS__
    // Under the address sanitizer, malloc is served by the sanitizer's allocator, so its own count
    // of live bytes is read instead of glibc's.
    return __sanitizer_get_current_allocated_bytes();
#else
    // mallinfo2 is glibc's heap summary with size_t fields.
    struct mallinfo2 const info = mallinfo2();
    // uordblks counts bytes in use in the main arena and hblkhd counts bytes in blocks mapped
    // separately, so their sum covers both kinds of allocation.
    return info.uordblks + info.hblkhd;
#endif
}

// Bounds the heap that collect_events keeps: at most the reply's own size plus 64 KiB, for the
// shortest values JSON allows, which give the most events per byte.
TEST(CollectEvents, KeepsTheEventsOfAReplyInNoMoreThanItsSize) {
    // Values one after the other, each as short as it can be: the most events a reply's bytes give.
    for (std::string const value : {"[]", "{}", "0", "-1", "\"\"", "true", "{\"\":0}"}) {
        SCOPED_TRACE(value);
        // The reply is a top-level array of the same value repeated until it passes 2 MiB; with
        // "0," at two bytes each, that is about 1048576 events.
        std::string reply = "[";
        while (reply.size() < 2 * 1024 * 1024)
            reply += value + ",";
        reply += value + "]";
        // Measured after the reply is built, so the reply's own buffer is not counted, only what
        // collect_events allocates.
        std::size_t const before = heap_in_use();
        Collected const collected = collect_events(reply);
        // collected is still alive here, so this is what it keeps, not a peak that was freed
        // again.
        std::size_t const kept = heap_in_use() - before;
        // An empty syntax_error means the whole reply parsed, so the size check covers every
        // event.
        ASSERT_EQ(collected.syntax_error, "");
        EXPECT_LE(kept, reply.size() + 64 * 1024);
    }
}

// cause() begins with the record name, then a colon and the rule broken, naming the key in
// backticks and, for a type error, what was found.
TEST(RecordFailure, NamesTheRecordAndTheRuleInItsCause) {
    struct Row {
        std::string_view reply;
        std::string_view cause;
    };
    // Integers must be written without fraction or exponent, so 5.0 is refused although its value
    // is whole; 9223372036854775808 is one above Max.
    constexpr Row rows[] = {
        {R"({"ok":true,"ok":true})", "struct UploadResult: `ok` given twice"},
        {"{}", "struct UploadResult: `ok` missing"},
        {R"({"ok":true,"reports":null})", "struct UploadResult: `reports` must be an array, found null"},
        {"[true]", "struct UploadResult with 6 elements: only 1 element"},
        {"[true,[],null,false,false,[],1]", "struct UploadResult with 6 elements: more than 6 elements"},
        {R"({"ok":true,"conflicts":[[null,0,null]]})", "struct Conflict with 4 elements: only 3 elements"},
        {R"({"ok":true,"conflicts":[{"startTime":null}]})",
         "struct Conflict: `startTime` must be an integer, found null"},
        {R"({"ok":true,"reports":[{"fights":5.0}]})",
         "struct UploadedReport: `fights` must be an integer without fraction or exponent"},
        {R"({"ok":true,"reports":[{"fights":9223372036854775808}]})",
         "struct UploadedReport: `fights` is beyond the signed 64-bit range"},
        {R"({"ok":true,"reports":[7]})",
         "struct UploadedReport: expected an object or an array, found a number"},
        {"\xEF\xBB\xBF{}", "struct UploadResult: a byte order mark before the value"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_upload_result(row.reply);
        ASSERT_FALSE(read.ok());
        // Compared whole, so the wording of each rule is part of what the test fixes.
        EXPECT_EQ(read.error().cause(), row.cause);
    }
    // A syntax error keeps the parser's account of where it is.
    auto const cut = read_upload_result(R"({"ok":true)");
    // {"ok":true has 10 characters, so column 11 is just past its end, where the closing brace was
    // expected.
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().record, "struct UploadResult");
    EXPECT_NE(cut.error().detail.find("column 11"), std::string::npos) << cut.error().detail;
}

// Exchange responses read in either form: an object, or a five-element array in the order ok,
// token, workspace, group, error. The nested workspace and group may each be an object or a
// two-element array [id, name], whichever form the outer value takes.
TEST(ReadExchangeResp, ReadsTheRepliesThatKeepTheRules) {
    struct Row {
        std::string_view reply;
        ExchangeResp want;
    };
    // The second row shows that keys may come in any order, that unknown keys inside a nested
    // record such as extra are skipped, and that absent token and error read as empty optionals.
    Row const rows[] = {
        {R"({"ok":true,"token":"tok","workspace":{"id":1,"name":"Night Shift"},"group":{"id":2,"name":"Main"}})",
         ExchangeResp{.ok = true,
                      .token = "tok",
                      .workspace = Workspace{1, "Night Shift"},
                      .group = Group{2, "Main"}}},
        {R"({"group":{"name":"Main","id":2},"ok":true,"workspace":{"name":"W","id":-1,"extra":[1]}})",
         ExchangeResp{.ok = true, .workspace = Workspace{-1, "W"}, .group = Group{2, "Main"}}},
        {R"({"ok":true,"token":"t","workspace":null,"group":null,"error":null})",
         ExchangeResp{.ok = true, .token = "t"}},
        {R"({"ok":false,"error":"invalid code"})", ExchangeResp{.ok = false, .error = "invalid code"}},
        {R"({"ok":true,"group":{"id":-9223372036854775808,"name":""}})",
         ExchangeResp{.ok = true, .group = Group{Min, ""}}},
        {R"({"ok":true,"group":{"id":9223372036854775807,"name":"g"}})",
         ExchangeResp{.ok = true, .group = Group{Max, "g"}}},
        {R"([true,"t",[1,"W"],[2,"G"],null])",
         ExchangeResp{.ok = true, .token = "t", .workspace = Workspace{1, "W"}, .group = Group{2, "G"}}},
        {R"([false,null,null,{"id":3,"name":"G"},"e"])",
         ExchangeResp{.ok = false, .group = Group{3, "G"}, .error = "e"}},
        {R"({"ok":true,"group":[4,"G"],"workspace":{"id":5,"name":"W"}})",
         ExchangeResp{.ok = true, .workspace = Workspace{5, "W"}, .group = Group{4, "G"}}},
    };
    // Only the direct read is checked here; no writer for ExchangeResp is used.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_exchange_resp(row.reply);
        ASSERT_TRUE(read.ok()) << read.error().cause();
        EXPECT_EQ(*read, row.want);
    }
}

// ok is required; a present workspace or group needs both id and name, neither null; ids must be
// integers within the signed 64-bit range; nested arrays need exactly two elements with the id
// first.
TEST(ReadExchangeResp, RefusesTheRepliesThatBreakARule) {
    struct Row {
        std::string_view reply;
        std::string_view record;
    };
    // The positional response needs exactly five elements, so four and six are both refused under
    // the outer record.
    constexpr Row rows[] = {
        {"", "struct ExchangeResp"},
        {R"({"token":"t"})", "struct ExchangeResp"},
        {R"({"ok":true,"token":"a","token":"b"})", "struct ExchangeResp"},
        {R"({"ok":true,"token":5})", "struct ExchangeResp"},
        {R"({"ok":true,"error":false})", "struct ExchangeResp"},
        {R"({"ok":true} true)", "struct ExchangeResp"},
        {R"({"ok":true,"workspace":{"id":1}})", "struct Workspace"},
        {R"({"ok":true,"workspace":{"name":"W"}})", "struct Workspace"},
        {R"({"ok":true,"workspace":{"id":1,"name":null}})", "struct Workspace"},
        {R"({"ok":true,"workspace":5})", "struct Workspace"},
        {R"({"ok":true,"workspace":"W"})", "struct Workspace"},
        {R"({"ok":true,"workspace":[1]})", "struct Workspace with 2 elements"},
        {R"({"ok":true,"group":{"id":"5","name":"g"}})", "struct Group"},
        {R"({"ok":true,"group":{"id":5.0,"name":"g"}})", "struct Group"},
        {R"({"ok":true,"group":{"id":9223372036854775808,"name":"g"}})", "struct Group"},
        {R"({"ok":true,"group":{"id":1,"name":"g","id":1}})", "struct Group"},
        {R"({"ok":true,"group":{"id":null,"name":"g"}})", "struct Group"},
        {R"({"ok":true,"group":[1,"g",3]})", "struct Group with 2 elements"},
        {R"({"ok":true,"group":[]})", "struct Group with 2 elements"},
        {R"({"ok":true,"group":["g",1]})", "struct Group with 2 elements"},
        {R"({"ok":true,"group":null,"group":null})", "struct ExchangeResp"},
        {R"([true,"t",null,null])", "struct ExchangeResp with 5 elements"},
        {R"([true,"t",null,null,null,null])", "struct ExchangeResp with 5 elements"},
        {R"([true])", "struct ExchangeResp with 5 elements"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_exchange_resp(row.reply);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().record, row.record) << read.error().cause();
        // Same fixed text as for upload results, so both readers report decoding failures alike.
        EXPECT_EQ(read.error().text, "error decoding response body");
    }
}

// The writer emits no spaces and keys in declaration order: ok, reports, message, auth_failed,
// duplicate, conflicts.
TEST(WriteUploadResult, WritesCompactKeysInDeclarationOrder) {
    struct Row {
        UploadResult result;
        std::string_view want;
    };
    // message is left out when unset but written when it is an empty string, so an empty message
    // and no message stay apart after a round trip.
    Row const rows[] = {
        {UploadResult{.ok = true},
         R"({"ok":true,"reports":[],"auth_failed":false,"duplicate":false,"conflicts":[]})"},
        {UploadResult{.ok = false, .message = "Sign in again", .auth_failed = true},
         R"({"ok":false,"reports":[],"message":"Sign in again","auth_failed":true,"duplicate":false,"conflicts":[]})"},
        {UploadResult{.ok = true, .message = ""},
         R"({"ok":true,"reports":[],"message":"","auth_failed":false,"duplicate":false,"conflicts":[]})"},
        {UploadResult{.ok = true, .reports = {{"c1", "t1", 3, 20}, {}}},
         R"({"ok":true,"reports":[{"code":"c1","title":"t1","fights":3,"players":20},{"code":null,"title":null,"fights":null,"players":null}],"auth_failed":false,"duplicate":false,"conflicts":[]})"},
        {UploadResult{
             .ok = false, .duplicate = true, .conflicts = {{"Sunwell", 1700000000000, "c1", "t1"}, {}}},
         R"({"ok":false,"reports":[],"auth_failed":false,"duplicate":true,"conflicts":[{"zone":"Sunwell","startTime":1700000000000,"existingCode":"c1","existingTitle":"t1"},{"zone":null,"startTime":0,"existingCode":null,"existingTitle":null}]})"},
        {UploadResult{.ok = true, .reports = {{std::nullopt, std::nullopt, Min, Max}}},
         R"({"ok":true,"reports":[{"code":null,"title":null,"fights":-9223372036854775808,"players":9223372036854775807}],"auth_failed":false,"duplicate":false,"conflicts":[]})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.want);
        EXPECT_EQ(write_upload_result(row.result), row.want);
    }
    // Report fields are all optional, so a default report writes four nulls.
    EXPECT_EQ(write_uploaded_report({}), R"({"code":null,"title":null,"fights":null,"players":null})");
    // startTime is a plain integer, so a default conflict writes 0 for it while its texts are
    // null.
    EXPECT_EQ(write_conflict({}), R"({"zone":null,"startTime":0,"existingCode":null,"existingTitle":null})");
}

// Escaping is checked through write_exchange_request, whose only field is the code text.
TEST(WriteRecords, EscapesTexts) {
    struct Row {
        std::string text;
        std::string_view want;
    };
    Row const rows[] = {
        {"plain", R"({"code":"plain"})"},
        {"q\"b\\s/", R"({"code":"q\"b\\s/"})"},
        {"\b\f\n\r\t", R"({"code":"\b\f\n\r\t"})"},
        {"\x01\x1f\0"s, R"({"code":"\u0001\u001f\u0000"})"},
        {"\x7f", "{\"code\":\"\x7f\"}"},
        {"é😀", R"({"code":"é😀"})"},
        // Bytes that are not UTF-8 cannot go into JSON text; they are replaced.
        {"a\xFF"
         "b",
         R"({"code":"a�b"})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.want);
        std::string const written = write_exchange_request({row.text});
        EXPECT_EQ(written, row.want);
        // nlohmann::json::accept confirms that each written text, including the one with a
        // replaced byte, is valid JSON.
        EXPECT_TRUE(nlohmann::json::accept(written));
    }
}

// A default sign-in result writes empty token and workspace texts and a null group; a set group
// writes its id and name, here with the lowest 64-bit id.
TEST(WriteSignInResult, WritesTheGroupOrNull) {
    EXPECT_EQ(write_sign_in_result({}), R"({"token":"","workspace":"","group":null})");
    EXPECT_EQ(
        write_sign_in_result({"tok", "Night Shift", Group{Min, "Main"}}),
        R"({"token":"tok","workspace":"Night Shift","group":{"id":-9223372036854775808,"name":"Main"}})");
}

// A sign-in result is built from a read response: a missing token or workspace becomes an empty
// text, the group is passed on as it is, and the workspace keeps only its name.
TEST(ReadExchangeResp, GivesTheSignInResultItsValues) {
    struct Row {
        std::string_view reply;
        std::string_view written;
    };
    constexpr Row rows[] = {
        {R"({"ok":true,"token":"t","workspace":{"id":9,"name":"W"},"group":{"id":2,"name":"G"}})",
         R"({"token":"t","workspace":"W","group":{"id":2,"name":"G"}})"},
        {R"({"ok":true,"token":"t","group":null})", R"({"token":"t","workspace":"","group":null})"},
        {R"({"ok":true})", R"({"token":"","workspace":"","group":null})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reply);
        auto const read = read_exchange_resp(row.reply);
        ASSERT_TRUE(read.ok()) << read.error().cause();
        // In the first row the workspace id 9 is dropped, since the sign-in result carries only
        // the workspace name.
        SignInResult const result{read->token.value_or(""), read->workspace ? read->workspace->name : "",
                                  read->group};
        EXPECT_EQ(write_sign_in_result(result), row.written);
    }
}

} // namespace
} // namespace quarvane
