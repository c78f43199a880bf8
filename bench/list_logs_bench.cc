// Lists a folder of 10,000 entries (half of them combat logs) and reports how long the local log
// commands take, as the page's log list and watcher call them.

#include "shell/log_discovery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Gives the middle of the sorted times, the 11th fastest of 21 runs, so a few runs slowed by other
// work on the machine do not move the figure.
template <typename Fn> double median_ms(Fn fn, int runs = 21) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto const start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    auto const folder = std::filesystem::temp_directory_path() / "quarvane-list-logs-bench";
    // Clears what an earlier run left, so the folder holds exactly the 10,000 entries written
    // below.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 10'000; ++i) {
        char name[64];
        // Even indices get a combat-log name and odd ones a picture name, so 5,000 entries are
        // logs and the rest must be skipped by the listing.
        if (i % 2 == 0)
            std::snprintf(name, sizeof name, "WoWCombatLog-%06d_201500.txt", i);
        else
            std::snprintf(name, sizeof name, "screenshot-%06d.jpg", i);
        std::ofstream{folder / name} << i;
    }

    std::size_t listed = 0;
    // listed keeps the count from the last run and is printed below as the number of logs found.
    double const list_ms = median_ms([&] { listed = quarvane::list_logs(folder.string()).size(); });
    double const latest_ms = median_ms([&] { (void)quarvane::find_latest_log(folder.string()); });
    double const serialize_ms =
        median_ms([&] { (void)quarvane::serialize_log_files(quarvane::list_logs(folder.string())); });
    std::printf("folder of 10000 entries, %zu combat logs (median of 21 runs)\n", listed);
    std::printf("  list_logs            %8.2f ms\n", list_ms);
    std::printf("  find_latest_log      %8.2f ms\n", latest_ms);
    std::printf("  list_logs + JSON     %8.2f ms\n", serialize_ms);
    std::filesystem::remove_all(folder);
}
