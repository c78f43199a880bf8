#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// One combat-log file as its folder's listing reported it.
struct LogFile {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0; // milliseconds since 1970-01-01 UTC, 0 before then

    bool operator==(LogFile const&) const = default;
};

// The separator that joins a folder and a file name into a path that opens on this system.
inline constexpr char PathSeparator = '/';

// {"path":...,"size":...,"mtime":...}, compact, in that order.
std::string serialize_log_file(LogFile const& log);
std::string serialize_log_files(std::vector<LogFile> const& logs);

// The combat logs of a folder, newest first. A folder that cannot be listed gives none.
std::vector<LogFile> list_logs(std::string const& folder);
// The newest combat log of a folder; of equal times the first listed.
std::optional<LogFile> find_latest_log(std::string const& folder);
// The first of the game's usual Logs folders that holds a combat log, searched from the file
// system's root, or from $QUARVANE_LOG_SEARCH_ROOT when set (tests only; read once).
std::optional<std::string> guess_log_dir();
// The same search with every candidate placed under `root` (tests build the candidates there).
std::optional<std::string> guess_log_dir_under(std::string_view root);

// The 222 folders the search tries, in order, each with "/" separators.
std::vector<std::string> log_dir_candidates();

bool is_combat_log_name(std::string_view name);
std::string join_log_path(std::string_view folder, std::string_view name, char separator);
void sort_logs_newest_first(std::vector<LogFile>& logs);

// 100-nanosecond intervals since 1601-01-01 UTC, the count the time conversion starts from.
std::int64_t filetime_from_timespec(std::timespec time);
std::uint64_t mtime_from_filetime(std::int64_t filetime);

} // namespace quarvane
