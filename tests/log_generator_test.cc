/*
 * Checks write_combat_log, the generator of synthetic logs that other tests use. The encounters it
 * reports must match its ENCOUNTER_START/END lines field by field and in time. The same seed must
 * give the same bytes, CRLF output must have no bare line feeds, the month-day form must drop year
 * and zone, and an unwritable path must fail with the system's message. The fixture gives each
 * test its own temporary folder.
 */
#include "log_generator.h"
#include "support/temp_dir.h"

#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

namespace quarvane {
namespace {

class LogGeneratorTest : public ::testing::Test {
  protected:
    std::string path(std::string const& name) const { return (m_folder.path() / name).string(); }

    static std::string read(std::string const& path) {
        std::ifstream file{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{file}, {}};
    }

    testing::TempDir m_folder;
};

// Milliseconds since 1970 of "M/D/YYYY HH:MM:SS.mmm+H" read as the wall clock of that zone.
std::int64_t parse_time(std::smatch const& m) {
    std::tm tm{};
    tm.tm_year = std::stoi(m[3]) - 1900;
    tm.tm_mon = std::stoi(m[1]) - 1;
    tm.tm_mday = std::stoi(m[2]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    std::int64_t const local_ms = std::int64_t{::timegm(&tm)} * 1000 + std::stoi(m[7]);
    return local_ms - std::int64_t{std::stoi(m[8])} * 3'600'000;
}

TEST_F(LogGeneratorTest, EncountersItReportsAreTheLinesItWrote) {
    auto const written = write_combat_log(path("raid.txt"), 400'000, {.seed = 7});
    ASSERT_TRUE(written) << written.error_text();
    std::string const text = read(path("raid.txt"));
    EXPECT_EQ(written->size, text.size());
    EXPECT_GE(text.size(), 400'000u);
    EXPECT_EQ(text.substr(0, 56), "10/2/2024 13:34:00.153-4  COMBAT_LOG_VERSION,22,ADVANCED");
    ASSERT_GE(written->encounters.size(), 3u);

    // Groups: 1–3 are the date, 4–7 the time, 8 the zone and 9 START or END. Then 10 is the
    // encounter id, 11 the boss, and 12 and 13 the difficulty and group size; on END lines, 14 is
    // the kill flag and 15 the duration.
    std::regex const marker{
        R"re(^(\d{1,2})/(\d{1,2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})([+-]\d{1,2})  )re"
        R"re(ENCOUNTER_(START|END),(\d+),"([^"]*)",(\d+),(\d+),(\d+)(?:,(\d+))?$)re"};
    // Every line must have a full timestamp in zone -4 followed by an upper-case event name.
    std::regex const any_line{R"(^\d{1,2}/\d{1,2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3}-4  [A-Z_]+(,.*)?$)"};
    std::istringstream lines{text};
    std::string line;
    std::size_t index = 0;
    std::size_t line_count = 0;
    // Starts and ends must alternate, so encounters never nest or overlap.
    bool open = false;
    while (std::getline(lines, line)) {
        ++line_count;
        ASSERT_TRUE(std::regex_match(line, any_line)) << line;
        std::smatch m;
        if (!std::regex_match(line, m, marker))
            continue;
        ASSERT_LT(index, written->encounters.size());
        auto const& encounter = written->encounters[index];
        SCOPED_TRACE(line);
        EXPECT_EQ(m[11], encounter.boss);
        EXPECT_EQ(std::stoi(m[10]), encounter.encounter_id);
        EXPECT_EQ(std::stoi(m[12]), encounter.difficulty_id);
        EXPECT_EQ(std::stoi(m[13]), encounter.group_size);
        if (m[9] == "START") {
            EXPECT_FALSE(open);
            open = true;
            EXPECT_EQ(parse_time(m), encounter.start_time_ms);
        } else {
            EXPECT_TRUE(open);
            open = false;
            EXPECT_EQ(parse_time(m), encounter.end_time_ms);
            EXPECT_EQ(m[14], encounter.kill ? "1" : "0");
            EXPECT_EQ(std::stoll(m[15]), encounter.end_time_ms - encounter.start_time_ms);
            // The index advances only at END, so an encounter's START and END are both checked
            // against the same reported entry.
            ++index;
        }
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(index, written->encounters.size());
    EXPECT_GT(line_count, 1000u);
}

TEST_F(LogGeneratorTest, SameSeedSameBytesAndCrlfOnRequest) {
    ASSERT_TRUE(write_combat_log(path("a.txt"), 100'000, {.seed = 3}));
    ASSERT_TRUE(write_combat_log(path("b.txt"), 100'000, {.seed = 3}));
    ASSERT_TRUE(write_combat_log(path("c.txt"), 100'000, {.seed = 4}));
    EXPECT_EQ(read(path("a.txt")), read(path("b.txt")));
    EXPECT_NE(read(path("a.txt")), read(path("c.txt")));

    ASSERT_TRUE(write_combat_log(path("crlf.txt"), 50'000, {.seed = 3, .line_ending = LineEnding::CrLf}));
    std::string const crlf = read(path("crlf.txt"));
    std::size_t line_feeds = 0;
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        if (crlf[i] == '\n') {
            ++line_feeds;
            // Every line feed must follow a carriage return.
            ASSERT_TRUE(i > 0 && crlf[i - 1] == '\r') << "at byte " << i;
        }
    }
    EXPECT_GT(line_feeds, 100u);
    EXPECT_EQ(crlf.substr(crlf.size() - 2), "\r\n");
}

TEST_F(LogGeneratorTest, MonthDayFormHasNoYearOrZone) {
    auto const written =
        write_combat_log(path("old.txt"), 20'000, {.seed = 5, .timestamp_form = TimestampForm::MonthDay});
    ASSERT_TRUE(written);
    std::string const text = read(path("old.txt"));
    // This form writes version 20, and its START lines carry only difficulty and group size after
    // the boss.
    EXPECT_EQ(text.substr(0, 40), "10/2 13:34:00.153  COMBAT_LOG_VERSION,20");
    EXPECT_NE(text.find("ENCOUNTER_START,3001,\"Vexmora the Tideborn\",15,20\n"), std::string::npos);
}

TEST_F(LogGeneratorTest, UnwritablePathIsAnError) {
    auto const written = write_combat_log(path("missing/raid.txt"), 1000);
    ASSERT_FALSE(written);
    // The missing parent folder fails the create with ENOENT, which is reported in the "(os error
    // N)" form.
    EXPECT_EQ(written.error_text(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace quarvane
