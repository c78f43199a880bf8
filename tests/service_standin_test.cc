#include "fakes/recording_host.h"
#include "shell/dispatch.h"
#include "support/process.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

#include <ctime>
#include <gtest/gtest.h>

namespace quarvane {
namespace {

using testing::ServiceStandin;
using testing::TempDir;

std::string preview(ServiceStandin const& standin, std::string const& path) {
    testing::AnswerSlot slot;
    nlohmann::json args{{"baseUrl", standin.base_url()}, {"token", "standin-token"}, {"path", path}};
    EXPECT_FALSE(dispatch_command(testing::make_call("preview_log", std::move(args), slot)));
    return testing::answer_line(slot.wait());
}

// Milliseconds since 1970 of a UTC time.
std::int64_t utc_ms(int year, int month, int day, int hour, int minute, int second, int ms) {
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone;
    // tm_year counts from 1900 and tm_mon from zero, so year 2021, month 1 gives 121 and 0.
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&time)) * 1000 + ms;
}

std::string pull(std::int64_t start, std::string const& name, bool kill) {
    // dump writes keys in sorted order, which matches how the answer lists them.
    return nlohmann::json{{"startTime", start}, {"name", name}, {"kill", kill}}.dump();
}

TEST(ServiceStandin, PreviewsThePullsAndZonesOfALog) {
    // --year gives the year for timestamps that carry only a month and day.
    ServiceStandin standin{{"--year", "2021"}};
    TempDir dir;
    struct Row {
        char const* label;
        std::string log;
        std::string fights, zones;
    };
    // Full timestamps have their offset removed and the fraction cut to milliseconds, so
    // 19:56:46.6141 at +1 becomes 18:56:46.614 UTC, while month/day stamps take the year 2021 and
    // no offset; a pull joins the zone of the last zone change before it, and the result field of
    // its end line, 1 or 0, decides kill.
    std::vector<Row> const rows = {
        {"both timestamp forms, zones in order, CRLF",
         "3/14/2025 19:58:01.112-4  ZONE_CHANGE,2769,\"Liberation of Undermine\",16\r\n"
         "3/14/2025 20:05:10.500-4  ENCOUNTER_START,3009,\"Vexie and the Geargrinders\",16,20,2769\r\n"
         "3/14/2025 20:09:10.500-4  ENCOUNTER_END,3009,\"Vexie and the Geargrinders\",16,20,1,240000\r\n"
         "1/3 21:05:50.016  ZONE_CHANGE,2453,\"Torghast, Tower of the Damned\",0\r\n"
         "1/3 21:06:50.016  ENCOUNTER_START,1822,\"Ymiron, the Fallen King\",8,5\r\n"
         "1/3 21:08:00.000  ENCOUNTER_END,1822,\"Ymiron, the Fallen King\",8,5,0\r\n"
         "8/11/2026 19:56:46.6141+1  ENCOUNTER_START,1,\"Late Boss\",14,10\r\n"
         "8/11/2026 19:59:46.6141+1  ENCOUNTER_END,1,\"Late Boss\",14,10,1\r\n",
         pull(utc_ms(2025, 3, 15, 0, 5, 10, 500), "Vexie and the Geargrinders", true) + "," +
             pull(utc_ms(2021, 1, 3, 21, 6, 50, 16), "Ymiron, the Fallen King", false) + "," +
             pull(utc_ms(2026, 8, 11, 18, 56, 46, 614), "Late Boss", true),
         "{\"startTimes\":[" + std::to_string(utc_ms(2025, 3, 15, 0, 5, 10, 500)) +
             "],\"zone\":\"Liberation of Undermine\"},{\"startTimes\":[" +
             std::to_string(utc_ms(2021, 1, 3, 21, 6, 50, 16)) + "," +
             std::to_string(utc_ms(2026, 8, 11, 18, 56, 46, 614)) +
             "],\"zone\":\"Torghast, Tower of the Damned\"}"},
        {"no zone line, a start without its end, an end without its start, a mark and no final line break",
         "\xef\xbb\xbf"
         "2/28 18:58:37.315  ENCOUNTER_START,1832,\"Amalgam of Souls\",8,5\n"
         "2/28 18:59:00.000  ENCOUNTER_END,9,\"Someone Else\",8,5,1\n"
         "2/28 19:10:00.000  ENCOUNTER_START,1833,\"Illysanna Ravencrest\",8,5\n"
         "2/28 19:12:00.000  ENCOUNTER_END,1833,\"Illysanna Ravencrest\",8,5,1",
         pull(utc_ms(2021, 2, 28, 18, 58, 37, 315), "Amalgam of Souls", false) + "," +
             pull(utc_ms(2021, 2, 28, 19, 10, 0, 0), "Illysanna Ravencrest", true),
         "{\"startTimes\":[" + std::to_string(utc_ms(2021, 2, 28, 18, 58, 37, 315)) + "," +
             std::to_string(utc_ms(2021, 2, 28, 19, 10, 0, 0)) + "],\"zone\":\"Unknown zone\"}"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto const path = dir.write("WoWCombatLog.txt", row.log);
        EXPECT_EQ(preview(standin, path.string()),
                  "ok {\"fights\":[" + row.fights + "],\"ok\":true,\"zones\":[" + row.zones + "]}");
    }
}

TEST(ServiceStandin, FindsNothingToUploadInLogsWithoutEncounters) {
    ServiceStandin standin;
    TempDir dir;
    std::string const nothing =
        R"(ok {"fights":[],"message":"No boss pulls found in that log.","ok":true,"zones":[]})";
    for (char const* sample : {"WoWCombatLog-010321_190632.txt", "WoWCombatLog-052421_114300.txt"}) {
        SCOPED_TRACE(sample);
        // The sample logs hold no encounters, and an empty file gets the same answer.
        EXPECT_EQ(preview(standin, std::string{QUARVANE_SAMPLES_DIR} + "/" + sample), nothing);
    }
    EXPECT_EQ(preview(standin, dir.write("WoWCombatLog.txt", "").string()), nothing);
}

TEST(ServiceStandin, RefusesBodiesThatAreNotGzipOrHaveNoLength) {
    ServiceStandin standin;
    auto const post = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{"curl",
                                      "--silent",
                                      "--show-error",
                                      "--write-out",
                                      " %{http_code}",
                                      "--header",
                                      "Authorization: Bearer standin-token"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(standin.base_url() + "/api/uploader/preview");
        auto const output = testing::run_process(argv);
        EXPECT_EQ(output.exit_code, 0) << output.err;
        return output.out;
    };
    EXPECT_EQ(post({"--data-binary", "plain text"}),
              R"({"ok": false, "message": "The log is not gzip-compressed."} 400)");
    EXPECT_EQ(post({"--header", "Transfer-Encoding: chunked", "--data-binary", "x"}),
              R"({"ok": false, "message": "Content-Length is required."} 411)");
}

} // namespace
} // namespace quarvane
