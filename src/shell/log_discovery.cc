#include "shell/log_discovery.h"

#include "base/json_writer.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>

namespace quarvane {
namespace {

constexpr std::int64_t FiletimeAt1970 = 116444736000000000;
constexpr std::int64_t FiletimeUnitsPerSecond = 10'000'000;

constexpr std::array DriveLetters = {"C", "D", "E", "F", "G", "H"};
constexpr std::array InstallFolders = {
    "Program Files (x86)/World of Warcraft",
    "Program Files/World of Warcraft",
    "World of Warcraft",
    "Games/World of Warcraft",
    "Battle.net/World of Warcraft",
    "Blizzard/World of Warcraft",
};
constexpr std::array FlavorFolders = {
    "_anniversary_", "_retail_", "_classic_era_", "_classic_", "_classic_ptr_", "_classic_era_ptr_",
};

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Walks the combat logs of a folder in listing order; stat is paid only for matching names. A log
// is a regular file, or a link to one: a FIFO or a device would never read to an end. A name that
// is not UTF-8 is no log of the game's, and text with a replacement in it would name no file.
template <typename Visit> bool for_each_log(std::string const& folder, Visit visit) {
    Dir dir{opendir(folder.c_str())};
    if (!dir)
        return false;
    int const dir_fd = dirfd(dir.get());
    while (dirent const* entry = readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        if (!is_combat_log_name(name) || !is_valid_utf8(name))
            continue;
        struct stat info {};
        if (fstatat(dir_fd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        visit(LogFile{join_log_path(folder, name, PathSeparator), static_cast<std::uint64_t>(info.st_size),
                      mtime_from_filetime(filetime_from_timespec(info.st_mtim))});
    }
    return true;
}

void write_log_file(JsonWriter& json, LogFile const& log) {
    json.begin_object();
    json.key("path").text(log.path);
    json.key("size").unsigned_integer(log.size);
    json.key("mtime").unsigned_integer(log.mtime);
    json.end_object();
}

} // namespace

std::string serialize_log_file(LogFile const& log) {
    JsonWriter json;
    write_log_file(json, log);
    return std::move(json).take();
}

std::string serialize_log_files(std::vector<LogFile> const& logs) {
    JsonWriter json;
    json.begin_array();
    for (auto const& log : logs)
        write_log_file(json, log);
    json.end_array();
    return std::move(json).take();
}

bool is_combat_log_name(std::string_view name) {
    return name.size() >= 12 && name.starts_with("WoWCombatLog") && name.ends_with(".txt");
}

std::string join_log_path(std::string_view folder, std::string_view name, char separator) {
    std::string path{folder};
    bool const bare_drive =
        folder.size() == 2 && folder[1] == ':' &&
        ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
    if (!folder.empty() && !folder.ends_with('\\') && !folder.ends_with('/') && !bare_drive)
        path += separator;
    path += name;
    return path;
}

void sort_logs_newest_first(std::vector<LogFile>& logs) {
    std::stable_sort(logs.begin(), logs.end(),
                     [](LogFile const& a, LogFile const& b) { return a.mtime > b.mtime; });
}

std::int64_t filetime_from_timespec(std::timespec time) {
    constexpr std::int64_t max_seconds =
        (std::numeric_limits<std::int64_t>::max() - FiletimeAt1970) / FiletimeUnitsPerSecond - 1;
    constexpr std::int64_t min_seconds =
        std::numeric_limits<std::int64_t>::min() / FiletimeUnitsPerSecond + 1;
    std::int64_t const seconds = std::clamp<std::int64_t>(time.tv_sec, min_seconds, max_seconds);
    return FiletimeAt1970 + seconds * FiletimeUnitsPerSecond + time.tv_nsec / 100;
}

std::uint64_t mtime_from_filetime(std::int64_t filetime) {
    if (filetime < FiletimeAt1970)
        return 0;
    std::uint64_t const since_1970 = static_cast<std::uint64_t>(filetime - FiletimeAt1970);
    return since_1970 / FiletimeUnitsPerSecond * 1000 + since_1970 % FiletimeUnitsPerSecond / 10'000;
}

std::vector<LogFile> list_logs(std::string const& folder) {
    std::vector<LogFile> logs;
    for_each_log(folder, [&](LogFile log) { logs.push_back(std::move(log)); });
    sort_logs_newest_first(logs);
    return logs;
}

std::optional<LogFile> find_latest_log(std::string const& folder) {
    std::optional<LogFile> best;
    for_each_log(folder, [&](LogFile log) {
        if (!best || log.mtime > best->mtime)
            best = std::move(log);
    });
    return best;
}

std::vector<std::string> log_dir_candidates() {
    std::vector<std::string> bases;
    for (auto const* drive : DriveLetters)
        for (auto const* install : InstallFolders)
            bases.push_back(std::string{drive} + ":/" + install);
    bases.emplace_back("/Applications/World of Warcraft");

    std::vector<std::string> candidates;
    candidates.reserve(bases.size() * FlavorFolders.size());
    for (auto const& base : bases)
        for (auto const* flavor : FlavorFolders)
            candidates.push_back(base + "/" + flavor + "/Logs");
    return candidates;
}

std::optional<std::string> guess_log_dir_under(std::string_view root) {
    while (root.ends_with('/'))
        root.remove_suffix(1);
    for (auto const& candidate : log_dir_candidates()) {
        std::string folder{root};
        if (!candidate.starts_with('/'))
            folder += '/';
        folder += candidate;
        if (find_latest_log(folder))
            return folder;
    }
    return std::nullopt;
}

std::optional<std::string> guess_log_dir() {
    // Tests only: QUARVANE_LOG_SEARCH_ROOT moves the search under a folder of the test's, so that no
    // test depends on what this machine holds. An environment variable, because it reaches the
    // program through the web driver that tests start it with, and needs no path from main to here.
    static std::string const root = [] {
        char const* root = std::getenv("QUARVANE_LOG_SEARCH_ROOT");
        return std::string{root ? root : ""};
    }();
    return guess_log_dir_under(root);
}

} // namespace quarvane
