#pragma once

// Writes synthetic combat logs in the game's line format, for tests, benchmarks and the demo:
// headers, zone changes, boss pulls (kills and wipes) and a realistic mix of unit and spell events.

#include "base/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarvane {

enum class LineEnding { Lf, CrLf };

enum class TimestampForm {
    // "10/2/2024 13:34:00.153-4": retail from log version 21 on.
    WithYearAndZone,
    // "10/2 13:34:00.153": older logs; a reader takes the year and zone from elsewhere.
    MonthDay,
};

struct LogGeneratorOptions {
    std::uint64_t seed = 1;
    LineEnding line_ending = LineEnding::Lf;
    TimestampForm timestamp_form = TimestampForm::WithYearAndZone;
    // The first line's time, in milliseconds since 1970 UTC (2024-10-02 17:34:00.153 UTC).
    std::int64_t start_time_ms = 1'727'890'440'153;
    // The lines show the wall clock of this zone: UTC plus this many hours.
    int utc_offset_hours = -4;
};

struct GeneratedEncounter {
    // Times of the ENCOUNTER_START and ENCOUNTER_END lines, in milliseconds since 1970 UTC.
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    std::string zone;
    std::string boss;
    int encounter_id = 0;
    int difficulty_id = 0;
    int group_size = 0;
    bool kill = false;
};

struct GeneratedLog {
    std::uint64_t size = 0;
    // Zone names in the order of their ZONE_CHANGE lines.
    std::vector<std::string> zones;
    std::vector<GeneratedEncounter> encounters;
};

// Writes a log of at least `size` bytes (it stops at the first line end past it) to `path`,
// replacing the file. The same options give the same bytes. Logs of a few kilobytes already hold
// three pulls; larger ones hold one pull per 8 MiB or so. Every ENCOUNTER_START has its END.
Result<GeneratedLog> write_combat_log(std::string const& path, std::uint64_t size,
                                      LogGeneratorOptions const& options = {});

} // namespace quarvane
