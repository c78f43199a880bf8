#include "command/command_call.h"
#include "fakes/recording_host.h"
#include "service/upload.h"

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvane {
namespace {

using testing::RecordingHost;

class ThrowingHost final : public Host {
  public:
    void emit_event(std::string_view, std::string const&) override {
        throw std::runtime_error("page is gone");
    }
};

std::string progress_event(std::string_view stage, std::uint64_t sent, std::uint64_t total) {
    return "event upload-progress {\"stage\":\"" + std::string{stage} +
           "\",\"sent\":" + std::to_string(sent) + ",\"total\":" + std::to_string(total) + "}";
}

CommandCall call_with(nlohmann::json args) {
    return CommandCall{"upload_log", std::move(args), {}, {}};
}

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

TEST(BuildUploadUrl, CollectsTheQueryPartsUnderTheirConditions) {
    using Text = std::optional<std::string>;
    struct Row {
        std::optional<std::int64_t> group_id;
        Text fights, groups, titles;
        bool force;
        std::string want;
    };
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
    for (auto const& row : rows) {
        SCOPED_TRACE(row.want);
        EXPECT_EQ(build_upload_url("https://h.example", row.group_id, row.fights, row.groups, row.titles,
                                   row.force),
                  "https://h.example" + row.want);
    }
}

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
    std::string const with_nul{"a\0b", 3};
    EXPECT_EQ(encode_query_value(with_nul), "a%00b");
}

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

TEST(ReadUploadLogArgs, AnswersTheFirstBadKeyInTableOrder) {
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
    auto const absent = nlohmann::json(nlohmann::json::value_t::discarded);
    struct Row {
        nlohmann::json args;
        std::string want;
    };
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

TEST(UploadProgress, IsWrittenWithItsKeysInOrderAndNoBlanks) {
    EXPECT_EQ(write_upload_progress({UploadStage::Sending, 262144, 1048576}),
              R"({"stage":"sending","sent":262144,"total":1048576})");
    EXPECT_EQ(write_upload_progress({UploadStage::Reading, 0, UINT64_MAX}),
              R"({"stage":"reading","sent":0,"total":18446744073709551615})");
    EXPECT_EQ(upload_stage_text(UploadStage::Compressing), "compressing");
    EXPECT_EQ(upload_stage_text(UploadStage::Analyzing), "analyzing");
    EXPECT_EQ(upload_stage_text(UploadStage::Done), "done");

    auto host = std::make_shared<RecordingHost>();
    emit_upload_progress(host.get(), UploadStage::Done, 5, 5);
    EXPECT_EQ(host->requests(), std::vector<std::string>{progress_event("done", 5, 5)});

    ThrowingHost throwing;
    EXPECT_NO_THROW(emit_upload_progress(&throwing, UploadStage::Done, 5, 5));
    EXPECT_NO_THROW(emit_upload_progress(nullptr, UploadStage::Done, 5, 5));
}

// Pulls the whole body the way the HTTP client does, with its buffer of `capacity` bytes.
Bytes drain(UploadBodyStream& stream, std::size_t capacity, std::vector<std::size_t>* pulls = nullptr) {
    Bytes out;
    std::vector<std::uint8_t> buffer(capacity);
    for (;;) {
        auto const got = stream.pull(buffer.data(), buffer.size());
        if (pulls)
            pulls->push_back(got);
        if (got == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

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
        UploadBodyStream stream{body, host.get()};
        EXPECT_EQ(stream.total(), row.size);
        EXPECT_EQ(stream.chunk_count(), row.sums.size());
        std::vector<std::size_t> pulls;
        EXPECT_EQ(drain(stream, UPLOAD_CHUNK_SIZE, &pulls), body);
        std::vector<std::string> want;
        std::vector<std::size_t> want_pulls;
        std::uint64_t previous = 0;
        for (auto sum : row.sums) {
            want.push_back(progress_event("sending", sum, row.size));
            want_pulls.push_back(sum - previous);
            previous = sum;
        }
        want_pulls.push_back(0);
        EXPECT_EQ(host->requests(), want);
        EXPECT_EQ(pulls, want_pulls);
        EXPECT_EQ(stream.sent(), row.size);
        // The stream cannot be rewound: a finished body stays finished.
        EXPECT_FALSE(stream.next_upload_chunk());
        EXPECT_EQ(host->requests().size(), want.size());
    }
}

TEST(UploadBodyStream, CountsAPieceOnceWhenTheClientTakesItInSmallerPulls) {
    auto const body = counting_bytes(600000);
    auto host = std::make_shared<RecordingHost>();
    UploadBodyStream stream{body, host.get()};
    std::vector<std::size_t> pulls;
    EXPECT_EQ(drain(stream, 100000, &pulls), body);
    EXPECT_EQ(pulls, (std::vector<std::size_t>{100000, 100000, 62144, 100000, 100000, 62144, 75712, 0}));
    EXPECT_EQ(host->requests(), (std::vector<std::string>{progress_event("sending", 262144, 600000),
                                                          progress_event("sending", 524288, 600000),
                                                          progress_event("sending", 600000, 600000)}));
}

TEST(UploadBodyStream, ViewsTheBodyWithoutCopyingIt) {
    auto const body = counting_bytes(300000);
    UploadBodyStream stream{body, nullptr};
    auto first = stream.next_upload_chunk();
    auto second = stream.next_upload_chunk();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data(), body.data());
    EXPECT_EQ(first->size(), 262144u);
    EXPECT_EQ(second->data(), body.data() + 262144);
    EXPECT_EQ(second->size(), 300000u - 262144u);
    EXPECT_EQ(stream.sent(), 300000u);
}

} // namespace
} // namespace quarvane
