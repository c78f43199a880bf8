// Writes a synthetic combat log for tests, benchmarks and the demo:
//   generate_log OUT_PATH SIZE_BYTES [--seed N] [--crlf] [--month-day] [--json]
// Prints one line: the size, the zones and the number of pulls. With --json, what it wrote as one
// JSON object instead: size, zones, and each pull's times (ms since 1970), boss and outcome.

#include "log_generator.h"

#include <charconv>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

bool parse_number(std::string_view text, std::uint64_t& value) {
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

int usage() {
    std::cerr << "usage: generate_log OUT_PATH SIZE_BYTES [--seed N] [--crlf] [--month-day] [--json]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    std::uint64_t size = 0;
    if (!parse_number(argv[2], size))
        return usage();
    quarvane::LogGeneratorOptions options;
    bool json = false;
    for (int i = 3; i < argc; ++i) {
        std::string_view const flag = argv[i];
        if (flag == "--seed" && i + 1 < argc) {
            if (!parse_number(argv[++i], options.seed))
                return usage();
        } else if (flag == "--crlf") {
            options.line_ending = quarvane::LineEnding::CrLf;
        } else if (flag == "--month-day") {
            options.timestamp_form = quarvane::TimestampForm::MonthDay;
        } else if (flag == "--json") {
            json = true;
        } else {
            return usage();
        }
    }

    auto const written = quarvane::write_combat_log(argv[1], size, options);
    if (!written) {
        std::cerr << "generate_log: " << argv[1] << ": " << written.error_text() << '\n';
        return 1;
    }
    if (!json) {
        std::cout << argv[1] << ": " << written->size << " bytes, " << written->zones.size() << " zones, "
                  << written->encounters.size() << " pulls\n";
        return 0;
    }
    nlohmann::json encounters = nlohmann::json::array();
    for (auto const& encounter : written->encounters)
        encounters.push_back({{"startTime", encounter.start_time_ms},
                              {"endTime", encounter.end_time_ms},
                              {"zone", encounter.zone},
                              {"boss", encounter.boss},
                              {"encounterId", encounter.encounter_id},
                              {"difficultyId", encounter.difficulty_id},
                              {"groupSize", encounter.group_size},
                              {"kill", encounter.kill}});
    nlohmann::json const summary{
        {"size", written->size}, {"zones", written->zones}, {"encounters", encounters}};
    std::cout << summary.dump() << '\n';
    return 0;
}
