/*
 * Tests the upload_log command from its parts to the whole path: building and encoding the upload
 * URL, reading the arguments, writing progress events, handing the gzip body out in pieces, and
 * then reading, compressing, posting and decoding the reply against scripted loopback servers and
 * a service standin. Helpers build arguments, files that compress to a chosen size, and the exact
 * event lists an upload should produce. Each pipeline run sends its answer into an AnswerSlot.
 * run_upload waits on that slot before it returns, so a test can read the server's recorded
 * requests and the host's events right after the run.
 */
#include "command/command_call.h"
#include "fakes/recording_host.h"
#include "log_generator.h"
#include "service/http.h"
#include "service/log_compression.h"
#include "service/upload.h"
#include "shell/dispatch.h"
#include "support/invoke.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quarvane {
namespace {

using testing::answer_line;
using testing::AnswerSlot;
using testing::http_reply;
using testing::LoopbackConnection;
using testing::LoopbackServer;
using testing::make_call;
using testing::ReceivedRequest;
using testing::RecordingHost;
using testing::RefusedPort;
using testing::ServiceStandin;
using testing::TempDir;

// A host whose every event delivery throws a std::runtime_error. Tests pass it to show that a
// failing delivery neither escapes emit_upload_progress nor changes the upload's answer.
class ThrowingHost final : public Host {
  public:
    void emit_event(std::string_view, std::string const&) override {
        throw std::runtime_error("page is gone");
    }
};

// A host that throws what is no std::exception at all, as a foreign callback may.
class ThrowingAnythingHost final : public testing::RecordingHost {
  public:
    // Records the event before throwing, so tests can still compare the full event list after
    // every delivery has thrown.
    void emit_event(std::string_view name, std::string const& payload_json) override {
        RecordingHost::emit_event(name, payload_json);
        throw 42;
    }
};

// Builds the exact line a RecordingHost records for one upload-progress event: keys in the order
// stage, sent, total, with no blanks. For example ("sending", 262144, 600000) gives event
// upload-progress {"stage":"sending","sent":262144,"total":600000}.
std::string progress_event(std::string_view stage, std::uint64_t sent, std::uint64_t total) {
    return "event upload-progress {\"stage\":\"" + std::string{stage} +
           "\",\"sent\":" + std::to_string(sent) + ",\"total\":" + std::to_string(total) + "}";
}

// Wraps the arguments in a CommandCall named upload_log, leaving the last two members empty, for
// the tests that only read arguments.
CommandCall call_with(nlohmann::json args) {
    return CommandCall{"upload_log", std::move(args), {}, {}};
}

// Every key read_upload_log_args accepts, each with a valid value. Argument tests start from this
// and change or remove one or two keys. Port 1 is never contacted, because these arguments are
// only read and never uploaded.
nlohmann::json full_args() {
    return {{"baseUrl", "http://127.0.0.1:1"},
            {"token", "t"},
            {"path", "/tmp/x"},
            {"groupId", 7},
            {"fights", "1"},
            {"groups", "2"},
            {"titles", "T"},
            {"force", true}};
}

// Each row shows one rule of the query. groupId appears whenever it is given, even 0 or negative.
// fights is dropped when groups is given. An empty string counts as not given. titles appears only
// beside a nonempty groups. force adds force=1 last. The parts keep the order groupId, fights or
// groups, titles, force.
TEST(BuildUploadUrl, CollectsTheQueryPartsUnderTheirConditions) {
    using Text = std::optional<std::string>;
    struct Row {
        std::optional<std::int64_t> group_id;
        Text fights, groups, titles;
        bool force;
        std::string want;
    };
    // The first row traced: groupId 7, fights "4", groups "1,2;3" and force give groupId=7, then
    // groups with the semicolon as %3B, with fights left out, then force=1.
    Row const rows[] = {
        {7, "4", "1,2;3", std::nullopt, true, "/api/uploader/upload?groupId=7&groups=1,2%3B3&force=1"},
        {std::nullopt, "4,5", "", std::nullopt, false, "/api/uploader/upload?fights=4,5"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "/api/uploader/upload"},
        {std::nullopt, "", "", "", false, "/api/uploader/upload"},
        {0, std::nullopt, std::nullopt, std::nullopt, false, "/api/uploader/upload?groupId=0"},
        {-3, std::nullopt, std::nullopt, std::nullopt, false, "/api/uploader/upload?groupId=-3"},
        {std::nullopt, std::nullopt, "1", "A b", false, "/api/uploader/upload?groups=1&titles=A%20b"},
        {std::nullopt, std::nullopt, std::nullopt, "A b", false, "/api/uploader/upload"},
        {std::nullopt, "9", std::nullopt, "A b", false, "/api/uploader/upload?fights=9"},
        {std::nullopt, std::nullopt, "1", "", true, "/api/uploader/upload?groups=1&force=1"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "/api/uploader/upload?force=1"},
        {INT64_MIN, std::nullopt, std::nullopt, std::nullopt, false,
         "/api/uploader/upload?groupId=-9223372036854775808"},
        {5, "1", "2;3", "x;y", true, "/api/uploader/upload?groupId=5&groups=2%3B3&titles=x%3By&force=1"},
    };
    // SCOPED_TRACE labels a failure with the row's expected suffix, since rows have no names of
    // their own.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.want);
        EXPECT_EQ(build_upload_url("https://h.example", row.group_id, row.fights, row.groups, row.titles,
                                   row.force),
                  "https://h.example" + row.want);
    }
}

// ASCII letters, digits, '-', '.', '_', '~' and ',' are kept. Every other byte becomes %XX in
// upper-case hex, one escape per byte, so the two-byte UTF-8 é becomes %C3%A9 and a high byte such
// as \xff becomes %FF.
TEST(EncodeQueryValue, KeepsTheUnreservedBytesAndEncodesTheRestInUpperCase) {
    struct Row {
        std::string_view value, want;
    };
    constexpr Row rows[] = {
        {"é+x~", "%C3%A9%2Bx~"},        {"A b", "A%20b"},
        {"1,2;3", "1,2%3B3"},           {"a/b%c", "a%2Fb%25c"},
        {"09AZaz,-._~", "09AZaz,-._~"}, {"", ""},
        {"\x7f\xff\n", "%7F%FF%0A"},    {"!*'()&=?#:@", "%21%2A%27%28%29%26%3D%3F%23%3A%40"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.value});
        EXPECT_EQ(encode_query_value(row.value), row.want);
    }
    // A string literal turned into a string_view would stop at the NUL. The explicit length of 3
    // makes sure the NUL byte reaches the encoder, where it must become %00.
    std::string const with_nul{"a\0b", 3};
    EXPECT_EQ(encode_query_value(with_nul), "a%00b");
}

// First checks that each key of full_args lands in its own field. Then checks that the five
// optional keys come out empty or false both when they are removed and when they are set to JSON
// null.
TEST(ReadUploadLogArgs, ReadsEveryKeyAndTakesNullOrAbsenceAsNotGiven) {
    auto full = read_upload_log_args(call_with(full_args()));
    ASSERT_TRUE(full) << full.error_text();
    EXPECT_EQ(full->base_url, "http://127.0.0.1:1");
    EXPECT_EQ(full->token, "t");
    EXPECT_EQ(full->path, "/tmp/x");
    EXPECT_EQ(full->group_id, 7);
    EXPECT_EQ(full->fights, "1");
    EXPECT_EQ(full->groups, "2");
    EXPECT_EQ(full->titles, "T");
    EXPECT_TRUE(full->force);

    // as_null false removes the keys and true sets them to null. Both passes must read alike.
    for (bool as_null : {false, true}) {
        auto args = full_args();
        for (auto key : {"groupId", "fights", "groups", "titles", "force"}) {
            if (as_null)
                args[key] = nullptr;
            else
                args.erase(key);
        }
        auto read = read_upload_log_args(call_with(args));
        ASSERT_TRUE(read) << read.error_text();
        EXPECT_FALSE(read->group_id);
        EXPECT_FALSE(read->fights);
        EXPECT_FALSE(read->groups);
        EXPECT_FALSE(read->titles);
        EXPECT_FALSE(read->force);
    }
}

// Each row breaks two keys, and only the earlier one in the order baseUrl, token, path, groupId,
// fights, groups, titles, force may be named. This proves the keys are checked in that fixed order
// and that reading stops at the first failure.
TEST(ReadUploadLogArgs, AnswersTheFirstBadKeyInTableOrder) {
    // Applies the changes to a copy of full_args. A discarded JSON value means "remove this key",
    // so removal stays distinct from setting the key to null.
    auto const with = [](std::initializer_list<std::pair<char const*, nlohmann::json>> changes) {
        auto args = full_args();
        for (auto const& [key, value] : changes) {
            if (value.is_discarded())
                args.erase(key);
            else
                args[key] = value;
        }
        return args;
    };
    // A discarded json value only marks a key for removal in with and never reaches the reader.
    auto const absent = nlohmann::json(nlohmann::json::value_t::discarded);
    struct Row {
        nlohmann::json args;
        std::string want;
    };
    // The 9223372036854775808 row is one past the largest i64, so it is reported as an invalid
    // value rather than an invalid type. The last row passes an array instead of an object, and
    // that reads as baseUrl missing.
    Row const rows[] = {
        {with({{"baseUrl", absent}, {"token", 5}}),
         "invalid args `baseUrl` for command `upload_log`: command upload_log missing required key baseUrl"},
        {with({{"token", nullptr}, {"path", absent}}),
         "invalid args `token` for command `upload_log`: invalid type: null, expected a string"},
        {with({{"path", 5}, {"groupId", "7"}}),
         "invalid args `path` for command `upload_log`: invalid type: integer `5`, expected a string"},
        {with({{"groupId", "7"}, {"force", 1}}),
         "invalid args `groupId` for command `upload_log`: invalid type: string \"7\", expected i64"},
        {with({{"groupId", 1.5}}),
         "invalid args `groupId` for command `upload_log`: invalid type: floating point `1.5`, expected i64"},
        {with({{"groupId", 9223372036854775808ull}}),
         "invalid args `groupId` for command `upload_log`: invalid value: integer `9223372036854775808`, "
         "expected i64"},
        {with({{"fights", 4}, {"groups", 4}}),
         "invalid args `fights` for command `upload_log`: invalid type: integer `4`, expected a string"},
        {with({{"groups", true}, {"titles", 1}}),
         "invalid args `groups` for command `upload_log`: invalid type: boolean `true`, expected a string"},
        {with({{"titles", nlohmann::json::array()}, {"force", "yes"}}),
         "invalid args `titles` for command `upload_log`: invalid type: sequence, expected a string"},
        {with({{"force", 1}}),
         "invalid args `force` for command `upload_log`: invalid type: integer `1`, expected a boolean"},
        {nlohmann::json::array(),
         "invalid args `baseUrl` for command `upload_log`: command upload_log missing required key baseUrl"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args.dump());
        auto read = read_upload_log_args(call_with(row.args));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error_text(), row.want);
    }
}

// Progress JSON keeps its keys in order and prints the full 64-bit range, UINT64_MAX included.
// emit_upload_progress must swallow whatever the host throws, whether a std::exception or an int,
// and must also accept a plain Host.
TEST(UploadProgress, IsWrittenWithItsKeysInOrderAndNoBlanks) {
    EXPECT_EQ(write_upload_progress({UploadStage::Sending, 262144, 1048576}),
              R"({"stage":"sending","sent":262144,"total":1048576})");
    EXPECT_EQ(write_upload_progress({UploadStage::Reading, 0, UINT64_MAX}),
              R"({"stage":"reading","sent":0,"total":18446744073709551615})");
    EXPECT_EQ(upload_stage_text(UploadStage::Compressing), "compressing");
    EXPECT_EQ(upload_stage_text(UploadStage::Analyzing), "analyzing");
    EXPECT_EQ(upload_stage_text(UploadStage::Done), "done");

    auto host = std::make_shared<RecordingHost>();
    emit_upload_progress(*host, UploadStage::Done, 5, 5);
    EXPECT_EQ(host->requests(), std::vector<std::string>{progress_event("done", 5, 5)});

    ThrowingHost throwing;
    EXPECT_NO_THROW(emit_upload_progress(throwing, UploadStage::Done, 5, 5));
    ThrowingAnythingHost throwing_anything;
    EXPECT_NO_THROW(emit_upload_progress(throwing_anything, UploadStage::Done, 5, 5));
    // A plain Host here only needs to take the event without anything escaping.
    Host nothing;
    EXPECT_NO_THROW(emit_upload_progress(nothing, UploadStage::Done, 5, 5));
}

// Takes the whole body the way the HTTP client does, piece after piece until an empty one.
Bytes drain(UploadBodyStream& stream, std::vector<std::size_t>* pieces = nullptr) {
    // Concatenates the pieces so the caller can compare the whole body with the input.
    Bytes out;
    auto body = stream.http_body();
    // The advertised length must equal the stream's total, so the client can send a Content-Length
    // instead of a chunked body.
    EXPECT_EQ(body.length, stream.total());
    EXPECT_EQ(body.piece_size, UPLOAD_CHUNK_SIZE);
    for (;;) {
        auto const piece = body.next_piece();
        // Records each pull's size, including the final empty one, so tests can check exactly how
        // many pulls happened.
        if (pieces)
            pieces->push_back(piece.size());
        if (piece.empty())
            return out;
        out.insert(out.end(), piece.begin(), piece.end());
    }
}

// Bytes 0, 1, 2 and so on, wrapping after 255 because the counter is a uint8_t. A piece that is
// repeated, skipped or misplaced changes the content and fails the comparison.
Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// Each row gives the body size and the running sums the stream must report, one per piece. For
// 600000 bytes the pieces are 262144, 262144 and 75712, so the sums are 262144, 524288 and 600000.
// A zero-byte body has no chunks and no events, only the final empty pull.
TEST(UploadBodyStream, HandsOverPiecesOf262144BytesAndReportsEach) {
    struct Row {
        std::size_t size;
        std::vector<std::uint64_t> sums;
    };
    Row const rows[] = {
        {600000, {262144, 524288, 600000}},
        {262144, {262144}},
        {262145, {262144, 262145}},
        {20, {20}},
        {0, {}},
        {3 * 262144, {262144, 524288, 786432}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.size);
        auto const body = counting_bytes(row.size);
        auto host = std::make_shared<RecordingHost>();
        UploadBodyStream stream{body, *host};
        EXPECT_EQ(stream.total(), row.size);
        // chunk_count must equal the number of sending events, that is the number of non-empty
        // pieces.
        EXPECT_EQ(stream.chunk_count(), row.sums.size());
        std::vector<std::size_t> pulls;
        EXPECT_EQ(drain(stream, &pulls), body);
        std::vector<std::string> want;
        std::vector<std::size_t> want_pulls;
        std::uint64_t previous = 0;
        for (auto sum : row.sums) {
            want.push_back(progress_event("sending", sum, row.size));
            // Each expected pull size is the difference between neighbouring running sums, for
            // example 600000 - 524288 = 75712.
            want_pulls.push_back(sum - previous);
            previous = sum;
        }
        // Every drain ends with one pull of size zero, which tells the client the body is over.
        want_pulls.push_back(0);
        EXPECT_EQ(host->requests(), want);
        EXPECT_EQ(pulls, want_pulls);
        EXPECT_EQ(stream.sent(), row.size);
        // The stream cannot be rewound: a finished body stays finished.
        EXPECT_FALSE(stream.next_upload_chunk());
        // The extra pull after the end must add no event.
        EXPECT_EQ(host->requests().size(), want.size());
    }
}

// The pieces point straight into the caller's buffer: the first at body.data() and the second
// 262144 bytes further on. The stream therefore reads from body and needs it alive for as long as
// pieces are taken.
TEST(UploadBodyStream, ViewsTheBodyWithoutCopyingIt) {
    auto const body = counting_bytes(300000);
    Host nothing;
    UploadBodyStream stream{body, nothing};
    auto first = stream.next_upload_chunk();
    auto second = stream.next_upload_chunk();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data(), body.data());
    EXPECT_EQ(first->size(), 262144u);
    EXPECT_EQ(second->data(), body.data() + 262144);
    EXPECT_EQ(second->size(), 300000u - 262144u);
    // sent counts every byte handed out, here 262144 + 37856 = 300000 after two pulls.
    EXPECT_EQ(stream.sent(), 300000u);
}

// ---- The pipeline against real servers ----

std::string file_text(std::filesystem::path const& path) {
    // Opens in binary mode so CRLF line ends survive and compare byte for byte with the gunzipped
    // body.
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Runs the same read-and-gzip step the upload uses, so expected body lengths match what is sent. A
// failure throws, which fails the test that called it.
std::uint64_t compressed_size(std::filesystem::path const& path) {
    auto compressed = read_and_gzip_log(path.string());
    if (!compressed)
        throw std::runtime_error(compressed.error_text());
    return compressed->size();
}

// A seeded mt19937_64 makes each seed give the same bytes on every run. A limit of 128 keeps every
// byte 7-bit, which file_compressing_to depends on.
std::string random_bytes(std::size_t size, std::uint64_t seed, unsigned limit = 256) {
    std::mt19937_64 random{seed};
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random() % limit);
    return bytes;
}

// A file whose gzip member is exactly `target` bytes. Random 7-bit bytes compress to about 7/8 of
// their length in small steps, so a few corrections of the length hit the target.
std::filesystem::path file_compressing_to(TempDir const& dir, std::uint64_t target) {
    // Starts from roughly the input length that should compress to the target. For 262144 that is
    // 262144 * 8 / 7 = 299593 bytes.
    auto const path = dir.path() / ("compresses-to-" + std::to_string(target) + ".txt");
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        auto const pool = random_bytes(target * 2 + 1024, seed, 128);
        std::set<std::uint64_t> tried;
        std::uint64_t length = target * 8 / 7;
        // The tried set stops a search that swings back and forth between the same lengths. The
        // pool bound keeps substr inside the pool. Either one moves the search on to the next
        // seed.
        while (length <= pool.size() && tried.insert(length).second) {
            dir.write(path.filename().string(), std::string_view{pool}.substr(0, length));
            auto const size = compressed_size(path);
            if (size == target)
                return path;
            // Converts the compressed shortfall or excess into input bytes with the same 8/7
            // ratio. When that rounds to zero, the length moves by one byte toward the target.
            auto const step = (static_cast<std::int64_t>(target) - static_cast<std::int64_t>(size)) * 8 / 7;
            length += step != 0 ? step : (size < target ? 1 : -1);
        }
    }
    // Reached only after five seeds all fail to land on the exact size.
    throw std::runtime_error("no file compresses to " + std::to_string(target) + " bytes");
}

struct UploadRun {
    // Events are the lines recorded by the internal RecordingHost. They stay empty when run_upload
    // is given a host of its own.
    std::string answer; // "ok JSON" or "error TEXT"
    std::vector<std::string> events;
};

// Calls upload_log directly and blocks on the slot until it answers. When a host is passed, events
// go to it instead, so tests that pass a host read that host's records rather than run.events.
UploadRun run_upload(nlohmann::json args, std::shared_ptr<Host> host = nullptr) {
    auto recording = std::make_shared<RecordingHost>();
    AnswerSlot slot;
    upload_log(make_call("upload_log", std::move(args), slot, host ? host : recording));
    return {answer_line(slot.wait()), recording->requests()};
}

nlohmann::json upload_args(std::string const& base_url, std::filesystem::path const& path,
                           std::string const& token = "tok") {
    // Only the three required keys are set. Tests add the optional ones themselves.
    return {{"baseUrl", base_url}, {"token", token}, {"path", path.string()}};
}

// Every event of an upload that got its reply read: F the file's length, C the body's.
std::vector<std::string> upload_events(std::uint64_t file_length, std::uint64_t body_length) {
    // The fixed opening: reading at 0 of F, compressing with C of F, then sending at 0 of C before
    // any piece goes out.
    std::vector<std::string> events{progress_event("reading", 0, file_length),
                                    progress_event("compressing", body_length, file_length),
                                    progress_event("sending", 0, body_length)};
    // One event per piece with the running sum, capped at C. A C of 600000 adds 262144, 524288 and
    // 600000. A C of 20 adds only 20.
    for (std::uint64_t sent = 0; sent < body_length;) {
        sent = std::min(sent + UPLOAD_CHUNK_SIZE, body_length);
        events.push_back(progress_event("sending", sent, body_length));
    }
    // analyzing and done close the list. They both carry C as sent and total.
    events.push_back(progress_event("analyzing", body_length, body_length));
    events.push_back(progress_event("done", body_length, body_length));
    return events;
}

// Keeps the first count events. A count of 3 is the prefix up to "sending 0", which every upload
// that gets as far as sending shows.
std::vector<std::string> first_events(std::vector<std::string> events, std::size_t count) {
    events.resize(count);
    return events;
}

// Python's zlib reads the body: it must hold exactly one whole gzip member and nothing after it.
std::string gunzip_one_member(std::string const& body) {
    // wbits 31 makes zlib expect a gzip wrapper. The script exits with an error unless the stream
    // ends within the input and leaves no bytes after it, and the EXPECT on the exit code turns
    // that into a test failure.
    auto const output = testing::run_process({"python3", "-c",
                                              "import sys, zlib\n"
                                              "data = sys.stdin.buffer.read()\n"
                                              "reader = zlib.decompressobj(31)\n"
                                              "out = reader.decompress(data) + reader.flush()\n"
                                              "if not reader.eof or reader.unused_data:\n"
                                              "    sys.exit('not exactly one gzip member')\n"
                                              "sys.stdout.buffer.write(out)\n"},
                                             body);
    EXPECT_EQ(output.exit_code, 0) << output.err;
    return output.out;
}

// Names in the order the request sent them, so a test can check the header order as well as the
// set.
std::vector<std::string> header_names(ReceivedRequest const& request) {
    std::vector<std::string> names;
    for (auto const& [name, value] : request.headers)
        names.push_back(name);
    return names;
}

// The smallest reply; OkAnswer is what it becomes after decoding. Missing fields are filled with
// an empty reports list, false flags and an empty conflicts list.
constexpr char const* OkReply = R"({"ok":true})";
constexpr char const* OkAnswer =
    R"(ok {"ok":true,"reports":[],"auth_failed":false,"duplicate":false,"conflicts":[]})";

// Uses a sample log. The base URL ends in "//", yet the target still begins with a single /api.
// The token's blank is passed as is after "Bearer ". fights is dropped because groups is given.
// The body must decompress to the file exactly, and the events must match the file's length and
// the body's length.
TEST(UploadLog, PostsOneGzipMemberWithTheThreeHeadersAndReportsEveryStep) {
    LoopbackServer server{LoopbackServer::replying([](ReceivedRequest const&) {
        return http_reply(
            200, R"({"ok":true,"reports":[{"code":"Ab12","title":"Raid","fights":3,"players":20}]})");
    })};
    auto const path = std::filesystem::path{QUARVANE_SAMPLES_DIR} / "WoWCombatLog-010321_190632.txt";
    auto args = upload_args(server.base_url() + "//", path, "tok en");
    args["groupId"] = 7;
    args["groups"] = "1,2;3";
    args["fights"] = "4";
    args["force"] = true;

    auto const run = run_upload(args);
    EXPECT_EQ(run.answer,
              R"(ok {"ok":true,"reports":[{"code":"Ab12","title":"Raid","fights":3,"players":20}],)"
              R"("auth_failed":false,"duplicate":false,"conflicts":[]})");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/uploader/upload?groupId=7&groups=1,2%3B3&force=1");
    // The five header names, in this order and with nothing else, are what the loopback saw.
    EXPECT_EQ(header_names(request), (std::vector<std::string>{"Host", "Accept", "Authorization",
                                                               "Content-Type", "Content-Length"}));
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok en");
    EXPECT_EQ(request.header("Content-Type"), "application/gzip");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.body.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(gunzip_one_member(request.body), file_text(path));
    EXPECT_EQ(run.events, upload_events(std::filesystem::file_size(path), request.body.size()));
}

// Files that compress to exactly one piece, one piece and one byte, and 600000 bytes test the
// piece boundaries. piece_events counts the sending events after the opening "sending 0", so each
// run has 5 + piece_events events: reading, compressing, sending 0, analyzing, done, plus the
// pieces.
TEST(UploadLog, HandsTheBodyOverInPiecesOf262144Bytes) {
    TempDir dir;
    struct Row {
        std::filesystem::path path;
        std::uint64_t body_length;
        std::size_t piece_events;
    };
    Row const rows[] = {
        {file_compressing_to(dir, 262144), 262144, 1},
        {file_compressing_to(dir, 262145), 262145, 2},
        {file_compressing_to(dir, 600000), 600000, 3},
        // An empty log is still one whole gzip member: header, an empty final block, trailer.
        {dir.write("WoWCombatLog-empty.txt"), 20, 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.filename().string());
        LoopbackServer server{
            LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, OkReply); })};
        auto const run = run_upload(upload_args(server.base_url(), row.path));
        EXPECT_EQ(run.answer, OkAnswer);
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body.size(), row.body_length);
        EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(row.body_length));
        // A known Content-Length means the body must not be sent chunked.
        EXPECT_FALSE(requests[0].header("Transfer-Encoding"));
        EXPECT_EQ(gunzip_one_member(requests[0].body), file_text(row.path));
        auto const file_length = std::filesystem::file_size(row.path);
        EXPECT_EQ(run.events, upload_events(file_length, row.body_length));
        EXPECT_EQ(run.events.size(), 5 + row.piece_events);
    }
    // The three pieces of 600,000 bytes, as the page sees them.
    auto const run = [&] {
        // Runs the 600000-byte file again to spell out its three running sums, which the loop only
        // checked through upload_events.
        LoopbackServer server{
            LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, OkReply); })};
        return run_upload(upload_args(server.base_url(), rows[2].path));
    }();
    ASSERT_EQ(run.events.size(), 8u);
    EXPECT_EQ(run.events[2], R"(event upload-progress {"stage":"sending","sent":0,"total":600000})");
    EXPECT_EQ(run.events[3], R"(event upload-progress {"stage":"sending","sent":262144,"total":600000})");
    EXPECT_EQ(run.events[4], R"(event upload-progress {"stage":"sending","sent":524288,"total":600000})");
    EXPECT_EQ(run.events[5], R"(event upload-progress {"stage":"sending","sent":600000,"total":600000})");
}

// The rows show that auth_failed follows the status alone. A 401 sets it even when the body says
// false, and a 200 ignores a body that says true. duplicate is set by a 409 or by the body's own
// flag. A conflict without existingTitle gets null. A body that does not decode, including "{}",
// an empty body and "null", answers with an error and ends the events before done.
TEST(UploadLog, LetsTheStatusDecideAuthFailedAndDuplicate) {
    TempDir dir;
    auto const path =
        dir.write("WoWCombatLog.txt", "1/3 19:06:32.739  ZONE_CHANGE,2222,\"Ardenweald\",0\r\n");
    auto const file_length = std::filesystem::file_size(path);
    auto const body_length = compressed_size(path);
    auto const all_events = upload_events(file_length, body_length);
    // All events but done. analyzing is sent before the reply is decoded, so a reply that cannot
    // be decoded still shows it.
    auto const until_analyzing = first_events(all_events, all_events.size() - 1);
    std::string const page = "<!doctype html><html><body>Unauthorized</body></html>";
    struct Row {
        int status;
        std::string content_type, body, answer;
        std::vector<std::string> events;
    };
    std::vector<Row> const rows = {
        {401, "application/json", R"({"ok":false})",
         R"(ok {"ok":false,"reports":[],"auth_failed":true,"duplicate":false,"conflicts":[]})", all_events},
        {200, "application/json", R"({"ok":true,"auth_failed":true})", OkAnswer, all_events},
        {401, "application/json", R"({"ok":true,"auth_failed":false,"duplicate":true})",
         R"(ok {"ok":true,"reports":[],"auth_failed":true,"duplicate":true,"conflicts":[]})", all_events},
        {409, "application/json", R"({"ok":false})",
         R"(ok {"ok":false,"reports":[],"auth_failed":false,"duplicate":true,"conflicts":[]})", all_events},
        {200, "application/json", R"({"ok":false,"duplicate":true})",
         R"(ok {"ok":false,"reports":[],"auth_failed":false,"duplicate":true,"conflicts":[]})", all_events},
        {409, "application/json",
         R"({"ok":false,"duplicate":false,"conflicts":[{"zone":"Z","startTime":5,"existingCode":"c"}]})",
         R"(ok {"ok":false,"reports":[],"auth_failed":false,"duplicate":true,)"
         R"("conflicts":[{"zone":"Z","startTime":5,"existingCode":"c","existingTitle":null}]})",
         all_events},
        {500, "application/json", R"({"ok":false,"message":"x"})",
         R"(ok {"ok":false,"reports":[],"message":"x","auth_failed":false,"duplicate":false,"conflicts":[]})",
         all_events},
        {200, "application/json", "{\"ok\":true}\n", OkAnswer, all_events},
        {401, "text/html", page, "error error decoding response body", until_analyzing},
        {500, "text/html", page, "error error decoding response body", until_analyzing},
        {409, "text/html", page, "error error decoding response body", until_analyzing},
        {200, "application/json", "{}", "error error decoding response body", until_analyzing},
        {200, "application/json", "", "error error decoding response body", until_analyzing},
        {200, "application/json", "null", "error error decoding response body", until_analyzing},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        LoopbackServer server{LoopbackServer::replying(
            [&](ReceivedRequest const&) { return http_reply(row.status, row.body, row.content_type); })};
        auto const run = run_upload(upload_args(server.base_url(), path));
        EXPECT_EQ(run.answer, row.answer);
        EXPECT_EQ(run.events, row.events);
    }
}

// Each row fails at a different step. Bad arguments give no events at all. A file that cannot be
// read gives only the reading event. A request that cannot be built, or a refused connection,
// gives events up to "sending 0". None of the rows may reach the loopback server.
TEST(UploadLog, EndsItsEventsWhereItFails) {
    TempDir dir;
    auto const path =
        dir.write("WoWCombatLog.txt", "1/3 19:06:32.739  ZONE_CHANGE,2222,\"Ardenweald\",0\r\n");
    auto const file_length = std::filesystem::file_size(path);
    auto const until_sending = first_events(upload_events(file_length, compressed_size(path)), 3);
    LoopbackServer server{
        LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, OkReply); })};
    RefusedPort refused;
    // The folder's stat size is the total its reading event must carry, just as a missing file's
    // reading event carries 0.
    struct stat folder_status {};
    ASSERT_EQ(::stat(dir.str().c_str(), &folder_status), 0);
    auto const with = [&](char const* key, nlohmann::json value) {
        auto args = upload_args(server.base_url(), path);
        args[key] = std::move(value);
        return args;
    };
    struct Row {
        char const* what;
        nlohmann::json args;
        std::string answer;
        std::vector<std::string> events;
    };
    std::vector<Row> const rows = {
        {"a token of null",
         with("token", nullptr),
         "error invalid args `token` for command `upload_log`: invalid type: null, expected a string",
         {}},
        {"a force of 1",
         with("force", 1),
         "error invalid args `force` for command `upload_log`: invalid type: integer `1`, expected a boolean",
         {}},
        {"a missing file",
         with("path", (dir.path() / "missing.txt").string()),
         "error No such file or directory (os error 2)",
         {progress_event("reading", 0, 0)}},
        {"a folder",
         with("path", dir.str()),
         "error Is a directory (os error 21)",
         {progress_event("reading", 0, static_cast<std::uint64_t>(folder_status.st_size))}},
        {"a token with a line feed", with("token", "tok\nen"), "error builder error", until_sending},
        {"a base URL of /", with("baseUrl", "/"), "error builder error", until_sending},
        {"a refused connection", upload_args(refused.base_url(), path),
         "error error sending request for url (" + refused.base_url() + "/api/uploader/upload)",
         until_sending},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const run = run_upload(row.args);
        EXPECT_EQ(run.answer, row.answer);
        EXPECT_EQ(run.events, row.events);
    }
    // No row may open a connection here. The refused row targets its own port, and the others fail
    // before any connection.
    EXPECT_EQ(server.connections(), 0u);
}

// For 301, 302 and 303 the client follows Location with a GET that has neither body nor
// Content-Length. The reply echoes the method and target, so the answer proves the GET reached
// /moved. The events are unchanged, because the whole body went out with the first request.
TEST(UploadLog, FollowsARedirectThatTurnsThePostIntoAGetWithoutItsLength) {
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", random_bytes(300000, 6));
    for (int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        LoopbackServer server{LoopbackServer::replying([&](ReceivedRequest const& request) {
            // The redirect has an empty body and only a Location header.
            if (request.target == "/api/uploader/upload")
                return http_reply(status, "", "", {"Location: /moved"});
            return http_reply(200,
                              R"({"ok":true,"message":")" + request.method + " " + request.target + R"("})");
        })};
        auto const run = run_upload(upload_args(server.base_url(), path));
        EXPECT_EQ(
            run.answer,
            R"(ok {"ok":true,"reports":[],"message":"GET /moved","auth_failed":false,"duplicate":false,)"
            R"("conflicts":[]})");
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
        // A length without a body would leave the server waiting, and the upload with it.
        EXPECT_FALSE(requests[1].header("Content-Length"));
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(run.events, upload_events(std::filesystem::file_size(path), requests[0].body.size()));
    }
}

// The "sending" events after the first: each a whole number of pieces more than the one before.
void expect_piece_sums(std::vector<std::string> const& events, std::uint64_t body_length) {
    // The k-th event must equal min(k * 262144, C), so a skipped, repeated or misordered piece
    // fails the comparison.
    std::uint64_t sum = 0;
    for (auto const& event : events) {
        sum = std::min(sum + UPLOAD_CHUNK_SIZE, body_length);
        EXPECT_EQ(event, progress_event("sending", sum, body_length));
    }
}

// The server reads the head and 300000 body bytes, then closes. The upload must fail with a send
// error. Its events must be the usual opening followed by running sums that stop short of the last
// piece, with no analyzing or done.
TEST(UploadLog, EndsWithTheLastRunningSumWhenTheServerClosesInTheMiddleOfTheBody) {
    TempDir dir;
    // Larger than what the loopback's socket buffers can hold, so the close comes mid-body.
    auto const path = dir.write("WoWCombatLog.txt", random_bytes(16 << 20, 3));
    auto const body_length = compressed_size(path);
    LoopbackServer server{[](LoopbackConnection& connection) {
        // The close happens even when no head was read, so the client is never left waiting.
        if (connection.read_request_head())
            connection.read_bytes(300000);
        connection.close();
    }};
    auto const run = run_upload(upload_args(server.base_url(), path));
    EXPECT_EQ(run.answer,
              "error error sending request for url (" + server.base_url() + "/api/uploader/upload)");
    ASSERT_GT(run.events.size(), 4u);
    EXPECT_EQ(first_events(run.events, 3),
              first_events(upload_events(std::filesystem::file_size(path), body_length), 3));
    std::vector<std::string> const pieces(run.events.begin() + 3, run.events.end());
    expect_piece_sums(pieces, body_length);
    // The expression rounds up, so it is the full piece count. For example, a C of 262145 needs 2
    // pieces.
    EXPECT_LT(pieces.size(), (body_length + UPLOAD_CHUNK_SIZE - 1) / UPLOAD_CHUNK_SIZE);
}

// The server answers as soon as the head arrives and then drains the body. Whatever the status,
// the reply is decoded as usual. analyzing appears exactly once, done is last, and every other
// event after the opening is a running sum in piece order.
TEST(UploadLog, ReadsAReplyThatComesBeforeTheServerHasReadTheBody) {
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", random_bytes(4 << 20, 4));
    auto const body_length = compressed_size(path);
    struct Row {
        int status;
        std::string body, answer;
    };
    std::vector<Row> const rows = {
        {409, R"({"ok":false,"message":"seen"})",
         R"(ok {"ok":false,"reports":[],"message":"seen","auth_failed":false,"duplicate":true,"conflicts":[]})"},
        {401, R"({"ok":false})",
         R"(ok {"ok":false,"reports":[],"auth_failed":true,"duplicate":false,"conflicts":[]})"},
        {200, OkReply, OkAnswer},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.status);
        // Answers as soon as the head is in, then takes the rest of the body so that nothing unread
        // turns the close into a reset.
        LoopbackServer server{[&](LoopbackConnection& connection) {
            auto const head = connection.read_request_head();
            if (!head)
                return;
            connection.write(http_reply(row.status, row.body));
            // Reads as many body bytes as Content-Length declares. A missing header reads none.
            connection.read_bytes(std::stoull(head->header("Content-Length").value_or("0")));
        }};
        auto const run = run_upload(upload_args(server.base_url(), path));
        EXPECT_EQ(run.answer, row.answer);
        ASSERT_GE(run.events.size(), 5u);
        EXPECT_EQ(first_events(run.events, 3),
                  first_events(upload_events(std::filesystem::file_size(path), body_length), 3));
        EXPECT_EQ(run.events.back(), progress_event("done", body_length, body_length));
        // The client may go on pulling pieces after the early reply: those events follow "analyzing".
        std::vector<std::string> pieces;
        auto const analyzing = progress_event("analyzing", body_length, body_length);
        // Skips the three opening events and the final done, and drops analyzing wherever it falls
        // among the pieces.
        for (auto it = run.events.begin() + 3; it != run.events.end() - 1; ++it)
            if (*it != analyzing)
                pieces.push_back(*it);
        EXPECT_EQ(std::count(run.events.begin(), run.events.end(), analyzing), 1);
        expect_piece_sums(pieces, body_length);
    }
}

// Every event delivery throws, yet the answer and the uploaded body come out as they would with a
// working host.
TEST(UploadLog, AnswersTheSameWhenTheEventsCannotBeDelivered) {
    LoopbackServer server{
        LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, OkReply); })};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", random_bytes(600000, 5));
    // The events go to the throwing host, so run.events is empty and only the answer is checked.
    EXPECT_EQ(run_upload(upload_args(server.base_url(), path), std::make_shared<ThrowingHost>()).answer,
              OkAnswer);
    EXPECT_EQ(gunzip_one_member(server.requests().at(0).body), file_text(path));
}

// The host records each event and then throws an int. Its list must still hold every event in
// order, so a throw in one delivery does not stop later events or the upload.
TEST(UploadLog, GoesOnWhateverTheEventDeliveryThrows) {
    LoopbackServer server{
        LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, OkReply); })};
    auto const path = std::filesystem::path{QUARVANE_SAMPLES_DIR} / "WoWCombatLog-010321_190632.txt";
    auto host = std::make_shared<ThrowingAnythingHost>();
    EXPECT_EQ(run_upload(upload_args(server.base_url(), path), host).answer, OkAnswer);
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(host->requests(), upload_events(std::filesystem::file_size(path), requests[0].body.size()));
}

TEST(UploadLog, RunsTwoUploadsAtOnceAndAnswersEach) {
    // Each reply echoes the request's Authorization header. Answers sent to the wrong slot would
    // then show the wrong token.
    LoopbackServer server{LoopbackServer::replying_together(2, [](ReceivedRequest const& request) {
        return http_reply(200,
                          R"({"ok":true,"message":")" + request.header("Authorization").value() + R"("})");
    })};
    TempDir dir;
    auto const path =
        dir.write("WoWCombatLog.txt", "1/3 19:06:32.739  ZONE_CHANGE,2222,\"Ardenweald\",0\r\n");
    AnswerSlot slots[2];
    // An initializer_list of two shared_ptrs, reached through begin() because an initializer_list
    // has no index operator.
    auto hosts = {std::make_shared<RecordingHost>(), std::make_shared<RecordingHost>()};
    // Both commands are dispatched before either answer is awaited, so the two uploads run at the
    // same time.
    ASSERT_FALSE(dispatch_command(
        make_call("upload_log", upload_args(server.base_url(), path, "a"), slots[0], *hosts.begin())));
    ASSERT_FALSE(dispatch_command(
        make_call("upload_log", upload_args(server.base_url(), path, "b"), slots[1], *(hosts.begin() + 1))));
    for (auto [slot, token] : {std::pair{&slots[0], "a"}, std::pair{&slots[1], "b"}})
        EXPECT_EQ(answer_line(slot->wait()),
                  std::string{R"(ok {"ok":true,"reports":[],"message":"Bearer )"} + token +
                      R"(","auth_failed":false,"duplicate":false,"conflicts":[]})");
    auto const events = upload_events(std::filesystem::file_size(path), compressed_size(path));
    for (auto const& host : hosts)
        EXPECT_EQ(host->requests(), events);
}

// The service takes the whole body and then says nothing for long: the upload waits, and its
// connection is probed so that one whose peer vanished would end it. `ss` shows the client's end.
TEST(UploadLog, ProbesItsConnectionWhileTheServiceIsSilent) {
    AnswerSlot slot;
    TempDir dir;
    std::mutex lock;
    std::condition_variable answer_now;
    bool answering = false;
    // Reads the whole request and then holds the reply until answering is set, so the client waits
    // with its connection idle.
    LoopbackServer server{[&](LoopbackConnection& connection) {
        if (!connection.read_request())
            return;
        std::unique_lock held{lock};
        answer_now.wait(held, [&] { return answering; });
        connection.write(http_reply(200, OkReply));
    }};
    // However the test ends, the server answers and the upload ends before anything it uses goes.
    struct Answering {
        std::function<void()> answer;
        ~Answering() { answer(); }
    } const answer_at_end{[&] {
        {
            std::lock_guard held{lock};
            answering = true;
        }
        answer_now.notify_all();
        slot.wait();
    }};
    auto const path = dir.write("WoWCombatLog.txt", random_bytes(300000, 7));
    ASSERT_FALSE(dispatch_command(make_call("upload_log", upload_args(server.base_url(), path), slot)));
    // Waits until the server holds the request, so the client has sent the whole body before the
    // polling starts.
    ASSERT_TRUE(server.wait_for_requests(1));

    // The client's end has the server's port as its peer; until the body is acknowledged, its timer
    // is the one that resends it.
    std::vector<std::string> const ss{
        "ss", "-tnoeH", "state", "established", "dport", "=", ":" + std::to_string(server.port())};
    std::string line;
    // Polls for up to 30 seconds until the socket is listed without a retransmit timer, that is
    // until the body has been acknowledged. At that point the timer shown must be the keepalive
    // one.
    for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
         std::chrono::steady_clock::now() < deadline;) {
        auto const listed = testing::run_process(ss);
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        line = listed.out;
        if (!line.empty() && line.find("timer:(on,") == std::string::npos)
            break;
    }
    EXPECT_NE(line.find("timer:(keepalive,"), std::string::npos) << line;
    answer_at_end.answer();
    EXPECT_EQ(answer_line(slot.wait()), OkAnswer);
}

// Two raids: two pulls with three players in one zone, then one pull with one player in another.
std::string two_raid_log() {
    // Joined with CRLF. The first raid's three players are the ones inside its two pulls. The one
    // player who only hits trash between pulls is not counted, so the standin reports 3 players
    // for the first raid and 2 when only its first pull is picked.
    std::string const lines[] = {
        "10/2/2024 13:34:00.153-4  "
        "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1",
        "10/2/2024 13:34:01.000-4  ZONE_CHANGE,2657,\"Nerub-ar Palace\",16",
        "10/2/2024 13:35:00.000-4  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657",
        "10/2/2024 13:35:01.250-4  SPELL_DAMAGE,Player-1403-0A0A0A0A,\"Ann-Realm\",0x511,0x0,"
        "Creature-0-3133-2657-1-215657-0000000001,\"Ulgrax the Devourer\",0x10a48,0x0,1464,\"Slam\",0x1",
        "10/2/2024 13:35:02.500-4  SPELL_HEAL,Player-1403-0B0B0B0B,\"Bøb-Realm\",0x511,0x0,"
        "Player-1403-0A0A0A0A,\"Ann-Realm\",0x511,0x0,2061,\"Flash Heal\",0x2",
        "10/2/2024 13:40:00.000-4  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,300000",
        "10/2/2024 13:45:00.000-4  SPELL_DAMAGE,Player-1403-0E0E0E0E,\"Eve-Realm\",0x511,0x0,"
        "Creature-0-3133-2657-1-1-0000000002,\"Trash\",0x10a48,0x0,1464,\"Slam\",0x1",
        "10/2/2024 13:50:00.000-4  ENCOUNTER_START,2917,\"The Bloodbound Horror\",16,20,2657",
        "10/2/2024 13:50:03.000-4  SPELL_DAMAGE,Player-1403-0C0C0C0C,\"Cy-Realm\",0x511,0x0,"
        "Creature-0-3133-2657-1-214502-0000000003,\"The Bloodbound Horror\",0x10a48,0x0,1464,\"Slam\",0x1",
        "10/2/2024 13:56:00.000-4  ENCOUNTER_END,2917,\"The Bloodbound Horror\",16,20,0,360000",
        "10/2/2024 14:20:00.000-4  ZONE_CHANGE,2769,\"Liberation of Undermine\",16",
        "10/2/2024 14:30:00.000-4  ENCOUNTER_START,3009,\"Vexie and the Geargrinders\",16,20,2769",
        "10/2/2024 14:30:04.000-4  SPELL_DAMAGE,Player-1403-0D0D0D0D,\"Dee-Realm\",0x511,0x0,"
        "Creature-0-3133-2769-1-225821-0000000004,\"Geargrinder Biker\",0x10a48,0x0,1464,\"Slam\",0x1",
        "10/2/2024 14:34:00.000-4  ENCOUNTER_END,3009,\"Vexie and the Geargrinders\",16,20,1,240000",
    };
    std::string text;
    for (auto const& line : lines)
        text += line + "\r\n";
    return text;
}

// The pulls' start times: 17:35, 17:50 and 18:30 UTC on 2024-10-02.
constexpr char const* FirstPull = "1727890500000";
constexpr char const* SecondPull = "1727891400000";
constexpr char const* ThirdPull = "1727893800000";

// A run of calls against one standin. The first upload makes two reports with distinct
// 16-character codes. The same upload again gets a 409 whose conflicts name those codes and
// titles. force makes new reports with new codes. A token the standin does not know gets an auth
// failure. Every run shows the full event list, because every reply decodes.
TEST(UploadLog, GetsReportsAndDuplicateAnswersFromTheStandin) {
    ServiceStandin standin{{"--token", "standin-token"}};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog-100224_133400.txt", two_raid_log());
    auto const events = upload_events(std::filesystem::file_size(path), compressed_size(path));
    auto args = upload_args(standin.base_url(), path, "standin-token");
    args["groupId"] = 1;

    auto const first = run_upload(args);
    EXPECT_EQ(first.events, events);
    ASSERT_TRUE(first.answer.starts_with("ok ")) << first.answer;
    auto const created = nlohmann::json::parse(first.answer.substr(3));
    ASSERT_EQ(created["reports"].size(), 2u) << first.answer;
    auto const first_code = created["reports"][0]["code"].get<std::string>();
    auto const second_code = created["reports"][1]["code"].get<std::string>();
    EXPECT_EQ(first_code.size(), 16u);
    EXPECT_NE(first_code, second_code);
    EXPECT_EQ(first.answer, R"(ok {"ok":true,"reports":[{"code":")" + first_code +
                                R"(","title":"Nerub-ar Palace 2024-10-02","fights":2,"players":3},)"
                                R"({"code":")" +
                                second_code +
                                R"(","title":"Liberation of Undermine 2024-10-02","fights":1,"players":1}],)"
                                R"("auth_failed":false,"duplicate":false,"conflicts":[]})");

    // The same raids again: a 409 that names the reports that hold them.
    auto const again = run_upload(args);
    EXPECT_EQ(again.events, events);
    EXPECT_EQ(again.answer,
              R"(ok {"ok":false,"reports":[],"message":"This log has already been uploaded.",)"
              R"("auth_failed":false,"duplicate":true,"conflicts":[)"
              R"({"zone":"Nerub-ar Palace","startTime":1727890500000,"existingCode":")" +
                  first_code +
                  R"(","existingTitle":"Nerub-ar Palace 2024-10-02"},)"
                  R"({"zone":"Liberation of Undermine","startTime":1727893800000,"existingCode":")" +
                  second_code + R"(","existingTitle":"Liberation of Undermine 2024-10-02"}]})");

    args["force"] = true;
    auto const forced = run_upload(args);
    EXPECT_EQ(forced.events, events);
    ASSERT_TRUE(forced.answer.starts_with("ok ")) << forced.answer;
    auto const replaced = nlohmann::json::parse(forced.answer.substr(3));
    EXPECT_EQ(replaced["ok"], true);
    EXPECT_EQ(replaced["reports"].size(), 2u);
    EXPECT_NE(replaced["reports"][0]["code"], first_code);

    // "old-token" is not the token the standin was started with, so the standin turns the upload
    // away.
    auto const expired = run_upload(upload_args(standin.base_url(), path, "old-token"));
    EXPECT_EQ(expired.events, events);
    EXPECT_EQ(expired.answer,
              R"(ok {"ok":false,"reports":[],"message":"Your sign-in has expired. Please sign in )"
              R"(again.","auth_failed":true,"duplicate":false,"conflicts":[]})");

    // The report's page, as the browser would fetch it.
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error_text();
    auto page = client->send({.method = "GET", .url = standin.base_url() + "/report/" + first_code});
    ASSERT_TRUE(page) << page.error_text();
    EXPECT_EQ(page->status, 200);
    std::string const html{page->body.begin(), page->body.end()};
    EXPECT_NE(html.find("<title>Nerub-ar Palace 2024-10-02</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("2 boss pulls, 3 players"), std::string::npos) << html;
    auto missing = client->send({.method = "GET", .url = standin.base_url() + "/report/NoSuchCode"});
    ASSERT_TRUE(missing) << missing.error_text();
    EXPECT_EQ(missing->status, 404);
}

TEST(UploadLog, SendsThePickedPullsToTheStandin) {
    ServiceStandin standin{{"--token", "standin-token"}};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog-100224_133400.txt", two_raid_log());
    // Merges the changes into the base arguments and returns the reports without their random
    // codes. If the run fails, it returns the answer text as a JSON string, so the mismatch shows
    // the error.
    auto const reports_of = [&](nlohmann::json changes) {
        auto args = upload_args(standin.base_url(), path, "standin-token");
        args.update(changes);
        auto const run = run_upload(args);
        if (!run.answer.starts_with("ok "))
            return nlohmann::json(run.answer);
        auto reports = nlohmann::json::parse(run.answer.substr(3))["reports"];
        for (auto& report : reports)
            report.erase("code");
        return reports;
    };
    // Two zones' pulls with their titles; `fights` is not sent beside `groups`.
    EXPECT_EQ(reports_of({{"groups", std::string{FirstPull} + ";" + ThirdPull},
                          {"titles", "Ulgrax only;Vexie"},
                          {"fights", SecondPull}}),
              nlohmann::json::parse(R"([{"title":"Ulgrax only","fights":1,"players":2},)"
                                    R"({"title":"Vexie","fights":1,"players":1}])"));
    // One zone's later pull alone is a raid of its own.
    EXPECT_EQ(reports_of({{"fights", SecondPull}}),
              nlohmann::json::parse(R"([{"title":"Nerub-ar Palace 2024-10-02","fights":1,"players":1}])"));
    // Titles go only with groups.
    EXPECT_EQ(reports_of({{"fights", SecondPull}, {"titles", "T"}, {"force", true}}),
              nlohmann::json::parse(R"([{"title":"Nerub-ar Palace 2024-10-02","fights":1,"players":1}])"));
}

// A generated log of about 24 MiB with CRLF endings. The expected raids come from grouping the
// log's encounters by zone in log order. The body must span more than four pieces, and each report
// needs the raid's title, pull count and at least one player.
TEST(UploadLog, ReportsEachRaidOfAGeneratedLogAtTheStandin) {
    ServiceStandin standin{{"--token", "standin-token"}};
    TempDir dir;
    auto const path = dir.path() / "WoWCombatLog-100224_133400.txt";
    auto const log = write_combat_log(path.string(), 24 << 20, {.seed = 11, .line_ending = LineEnding::CrLf});
    ASSERT_TRUE(log) << log.error_text();
    // A raid is a zone's run of pulls in the order of the log.
    std::vector<std::pair<std::string, std::size_t>> raids;
    // Only neighbouring encounters in the same zone join. Zones A, A, B, A give three raids of 2,
    // 1 and 1 pulls.
    for (auto const& encounter : log->encounters) {
        if (raids.empty() || raids.back().first != encounter.zone)
            raids.emplace_back(encounter.zone, 0);
        ++raids.back().second;
    }
    ASSERT_FALSE(raids.empty());

    auto const run = run_upload(upload_args(standin.base_url(), path, "standin-token"));
    auto const body_length = compressed_size(path);
    EXPECT_GT(body_length, 4 * UPLOAD_CHUNK_SIZE);
    EXPECT_EQ(run.events, upload_events(log->size, body_length));
    ASSERT_TRUE(run.answer.starts_with("ok ")) << run.answer;
    auto const answer = nlohmann::json::parse(run.answer.substr(3));
    EXPECT_EQ(answer["ok"], true);
    ASSERT_EQ(answer["reports"].size(), raids.size()) << run.answer;
    for (std::size_t i = 0; i < raids.size(); ++i) {
        SCOPED_TRACE(raids[i].first);
        auto const& report = answer["reports"][i];
        EXPECT_EQ(report["title"], raids[i].first + " 2024-10-02");
        EXPECT_EQ(report["fights"], raids[i].second);
        EXPECT_GT(report["players"].get<int>(), 0);
    }
}

// invoke_lines returns the printed lines: every event first, then the answer last. With path
// missing, only one line comes out, the argument error, with no events before it.
TEST(UploadLog, PrintsItsEventsAndAnswerThroughInvoke) {
    ServiceStandin standin{{"--token", "standin-token"}};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog-100224_133400.txt", two_raid_log());
    auto lines =
        testing::invoke_lines("upload_log", upload_args(standin.base_url(), path, "standin-token").dump());
    ASSERT_FALSE(lines.empty());
    auto const answer = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, upload_events(std::filesystem::file_size(path), compressed_size(path)));
    EXPECT_TRUE(answer.starts_with(R"(ok {"ok":true,"reports":[{"code":")")) << answer;

    EXPECT_EQ(
        testing::invoke_lines("upload_log", R"({"baseUrl":"http://127.0.0.1:1","token":"t"})"),
        std::vector<std::string>{"error invalid args `path` for command `upload_log`: command upload_log "
                                 "missing required key path"});
}

} // namespace
} // namespace quarvane
