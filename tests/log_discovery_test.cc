/*
 * Checks the log discovery helpers. These are: name matching, joining a folder and a name under
 * either separator, converting 100-nanosecond tick counts to and from milliseconds since 1970,
 * stable newest-first sorting, and JSON serialisation of LogFile {path, size, mtime}. Folder
 * listing is tested on real temporary folders, including special files, pre-1970 times and names
 * that are not UTF-8. The candidate install folders and the search for the first one that holds a
 * log are also checked, both directly under a root and through the real command dispatch, with the
 * root taken from an environment variable.
 */
#include "shell/log_discovery.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quarvane {
namespace {

using testing::TempDir;

// Sets a file's last-write time, in seconds and nanoseconds since 1970.
void set_mtime(std::filesystem::path const& file, std::time_t seconds, long nanoseconds = 0) {
    // Sets the access time and the modification time to the same value; flag 0 makes utimensat
    // follow symlinks.
    timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The match is case-sensitive, needs both the exact prefix and ".txt" at the very end, and allows
// any text between them.
TEST(CombatLogName, NeedsThePrefixAndTheSuffixExactly) {
    struct Row {
        char const* name;
        bool log;
    };
    constexpr Row rows[] = {
        {"WoWCombatLog.txt", true},      {"WoWCombatLog-121626_201500.txt", true},
        {"wowcombatlog.txt", false},     {"WoWCombatLog.TXT", false},
        {"WoWCombatLog.txt.bak", false}, {"WoWCombatLog", false},
        {"WoWCombatLo.txt", false},      {"xWoWCombatLog.txt", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_combat_log_name(row.name), row.log);
    }
}

TEST(JoinLogPath, FollowsTheSeparatorRules) {
    struct Row {
        std::string_view folder, name;
        char separator;
        std::string_view want;
    };
    // A separator is added unless the folder is empty, already ends in '/' or '\\', or is a letter
    // followed by a colon. "1:" is not a drive, so it gets one; an existing separator is kept even
    // when it differs from the requested one.
    constexpr Row rows[] = {
        {"D:\\Logs", "WoWCombatLog.txt", '\\', "D:\\Logs\\WoWCombatLog.txt"},
        {"D:\\Logs\\", "WoWCombatLog.txt", '\\', "D:\\Logs\\WoWCombatLog.txt"},
        {"D:/Logs", "WoWCombatLog.txt", '\\', "D:/Logs\\WoWCombatLog.txt"},
        {"D:/Logs/", "WoWCombatLog.txt", '\\', "D:/Logs/WoWCombatLog.txt"},
        {"D:", "WoWCombatLog.txt", '\\', "D:WoWCombatLog.txt"},
        {"", "WoWCombatLog.txt", '\\', "WoWCombatLog.txt"},
        {"/home/me/Logs", "WoWCombatLog.txt", '/', "/home/me/Logs/WoWCombatLog.txt"},
        {"/home/me/Logs/", "WoWCombatLog.txt", '/', "/home/me/Logs/WoWCombatLog.txt"},
        {"Logs\\", "WoWCombatLog.txt", '/', "Logs\\WoWCombatLog.txt"},
        {"d:", "WoWCombatLog.txt", '/', "d:WoWCombatLog.txt"},
        {"1:", "WoWCombatLog.txt", '/', "1:/WoWCombatLog.txt"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.folder});
        EXPECT_EQ(join_log_path(row.folder, row.name, row.separator), row.want);
    }
}

TEST(LogTimes, ConvertToWholeMillisecondsSince1970) {
    constexpr std::int64_t at_1970 = 116444736000000000;
    // Milliseconds are (ticks - at_1970) / 10000, truncated: 12345678 ticks give 1234, and 9999
    // ticks give 0. Times before 1970 clamp to 0, and INT64_MAX converts without overflow.
    EXPECT_EQ(mtime_from_filetime(at_1970), 0u);
    EXPECT_EQ(mtime_from_filetime(at_1970 + 12'345'678), 1'234u);
    EXPECT_EQ(mtime_from_filetime(at_1970 + 9'999), 0u);
    EXPECT_EQ(mtime_from_filetime(at_1970 - 1), 0u);
    EXPECT_EQ(mtime_from_filetime(0), 0u);
    EXPECT_EQ(mtime_from_filetime(INT64_MAX), 910692730085477u);

    EXPECT_EQ(filetime_from_timespec({0, 0}), at_1970);
    // One second is 10000000 ticks and 234567899 ns is 2345678 ticks once truncated, which sums to
    // 12345678.
    EXPECT_EQ(filetime_from_timespec({1, 234'567'899}), at_1970 + 12'345'678);
    EXPECT_LT(filetime_from_timespec({-1, 0}), at_1970);
}

TEST(SortLogsNewestFirst, IsStableForEqualTimes) {
    std::vector<LogFile> logs = {{"a", 1, 5}, {"b", 2, 9}, {"c", 3, 9}};
    sort_logs_newest_first(logs);
    // Entries are sorted by mtime, newest first; b and c share mtime 9 and keep their input order.
    EXPECT_EQ(logs, (std::vector<LogFile>{{"b", 2, 9}, {"c", 3, 9}, {"a", 1, 5}}));

    // UINT64_MAX checks that the comparison does not overflow or wrap.
    std::vector<LogFile> huge = {{"old", 0, 1}, {"new", 0, UINT64_MAX}};
    sort_logs_newest_first(huge);
    EXPECT_EQ(huge.front().path, "new");
}

TEST(SerializeLogFile, WritesPathSizeMtimeInOrder) {
    // Backslashes and quotes are JSON-escaped, and the size is written as the full unsigned 64-bit
    // value.
    EXPECT_EQ(serialize_log_file({"D:\\Logs\\WoWCombatLog.txt", 18446744073709551615u, 1234}),
              R"({"path":"D:\\Logs\\WoWCombatLog.txt","size":18446744073709551615,"mtime":1234})");
    EXPECT_EQ(serialize_log_files({}), "[]");
    EXPECT_EQ(serialize_log_files({{"a\"b", 1, 2}, {"c", 3, 4}}),
              R"([{"path":"a\"b","size":1,"mtime":2},{"path":"c","size":3,"mtime":4}])");
}

TEST(ListLogs, ListsOnlyCombatLogsNewestFirstWithListedSizeAndTime) {
    TempDir dir;
    auto const plain = dir.write("WoWCombatLog.txt", "abc");
    auto const dated = dir.write("WoWCombatLog-121626_201500.txt", "12345");
    for (auto const* other : {"wowcombatlog.txt", "WoWCombatLog.TXT", "WoWCombatLog.txt.bak", "WoWCombatLog"})
        dir.write(other, "x");
    set_mtime(plain, 1'700'000'000, 123'456'789);
    set_mtime(dated, 1'700'000'100);

    auto const logs = list_logs(dir.str());
    ASSERT_EQ(logs.size(), 2u);
    // 123456789 ns truncates to 123 ms, so the plain log's mtime is 1700000000123.
    EXPECT_EQ(logs[0], (LogFile{dated.string(), 5, 1'700'000'100'000}));
    EXPECT_EQ(logs[1], (LogFile{plain.string(), 3, 1'700'000'000'123}));

    EXPECT_EQ(find_latest_log(dir.str()), logs[0]);
    // The folder text is used as passed: a trailing separator gives no doubled one.
    EXPECT_EQ(list_logs(dir.str() + "/").front().path, dated.string());
}

TEST(ListLogs, GivesNothingForFoldersThatCannotBeListed) {
    TempDir dir;
    auto const file = dir.write("WoWCombatLog.txt", "abc");
    // A missing folder, a regular file and an empty string each give an empty list and no latest
    // log.
    for (auto const& folder : {dir.str() + "/missing", file.string(), std::string{}}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(list_logs(folder).empty());
        EXPECT_FALSE(find_latest_log(folder).has_value());
    }
}

TEST(ListLogs, TimesBefore1970SortLastAndTiesKeepListingOrder) {
    TempDir dir;
    // One day before 1970 clamps to mtime 0, which sorts it after the logs stamped 1000 seconds.
    set_mtime(dir.write("WoWCombatLog-old.txt"), -86400);
    for (auto const* name : {"WoWCombatLog-a.txt", "WoWCombatLog-b.txt", "WoWCombatLog-c.txt"})
        set_mtime(dir.write(name), 1'000);
    auto const logs = list_logs(dir.str());
    ASSERT_EQ(logs.size(), 4u);
    // Listed paths are the folder text, a '/' and the entry name.
    EXPECT_EQ(logs.back().path, dir.str() + "/WoWCombatLog-old.txt");
    EXPECT_EQ(logs.back().mtime, 0u);
    // Of equal times the first listed wins in both commands.
    EXPECT_EQ(find_latest_log(dir.str()), logs.front());
}

// Only what reads to an end as a file is a log: a FIFO would block its reader and a device would
// never end. The newest of these must not be the latest log either.
TEST(ListLogs, ListsRegularFilesAndLinksToThemOnly) {
    TempDir dir;
    auto const log = dir.write("WoWCombatLog.txt", "abc");
    set_mtime(log, 1'000);
    std::filesystem::create_symlink(log, dir.path() / "WoWCombatLog-link.txt");
    ASSERT_EQ(::mkfifo((dir.path() / "WoWCombatLog-fifo.txt").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path() / "WoWCombatLog-zero.txt");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "WoWCombatLog-dangling.txt");
    std::filesystem::create_directory(dir.path() / "WoWCombatLog-folder.txt");
    // The FIFO and the directory get a newer time than the real log, so if either were listed it
    // would come first.
    for (auto const* special : {"WoWCombatLog-fifo.txt", "WoWCombatLog-folder.txt"})
        set_mtime(dir.path() / special, 2'000);

    auto const logs = list_logs(dir.str());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], (LogFile{log.string(), 3, 1'000'000}));
    // A link keeps its own path but reports its target's size and time.
    EXPECT_EQ(logs[1], (LogFile{dir.str() + "/WoWCombatLog-link.txt", 3, 1'000'000}));
    EXPECT_EQ(find_latest_log(dir.str()), logs[0]);

    TempDir root;
    auto const first = root.path() / "C:/Program Files (x86)/World of Warcraft/_anniversary_/Logs";
    std::filesystem::create_directories(first);
    // The first candidate's only log-named entry is a FIFO, so the search must skip it and move on
    // to a later candidate.
    ASSERT_EQ(::mkfifo((first / "WoWCombatLog.txt").c_str(), 0600), 0);
    root.write("Applications/World of Warcraft/_retail_/Logs/WoWCombatLog.txt");
    EXPECT_EQ(guess_log_dir_under(root.str()), root.str() + "/Applications/World of Warcraft/_retail_/Logs");
}

// No log of the game has such a name, and text with a replacement in it would name no file.
TEST(ListLogs, LeavesOutNamesThatAreNotUtf8) {
    TempDir dir;
    // The file that is not UTF-8 is newer, so if it were listed it would come first.
    set_mtime(dir.write("WoWCombatLog-\xff\xfe.txt", "x"), 2'000);
    set_mtime(dir.write("WoWCombatLog-\xc3\xa9t\xc3\xa9.txt", "y"), 1'000);
    auto const logs = list_logs(dir.str());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].path, dir.str() + "/WoWCombatLog-\xc3\xa9t\xc3\xa9.txt");
    EXPECT_EQ(find_latest_log(dir.str()), logs[0]);
}

TEST(LogDirCandidates, AreTheGamesInstallPlacesInOrder) {
    auto const candidates = log_dir_candidates();
    // 222 is 6 drives (C: to H:) times 6 install folders times 6 game folders, plus 6 folders
    // under /Applications. Each drive covers 36 entries, so D: starts at index 36 and H: ends at
    // 215.
    ASSERT_EQ(candidates.size(), 222u);
    EXPECT_EQ(candidates[0], "C:/Program Files (x86)/World of Warcraft/_anniversary_/Logs");
    EXPECT_EQ(candidates[1], "C:/Program Files (x86)/World of Warcraft/_retail_/Logs");
    EXPECT_EQ(candidates[6], "C:/Program Files/World of Warcraft/_anniversary_/Logs");
    EXPECT_EQ(candidates[35], "C:/Blizzard/World of Warcraft/_classic_era_ptr_/Logs");
    EXPECT_EQ(candidates[36], "D:/Program Files (x86)/World of Warcraft/_anniversary_/Logs");
    EXPECT_EQ(candidates[215], "H:/Blizzard/World of Warcraft/_classic_era_ptr_/Logs");
    EXPECT_EQ(candidates[217], "/Applications/World of Warcraft/_retail_/Logs");
    EXPECT_EQ(candidates[221], "/Applications/World of Warcraft/_classic_era_ptr_/Logs");
}

TEST(GuessLogDir, ReturnsTheFirstCandidateHoldingACombatLog) {
    TempDir root;
    EXPECT_FALSE(guess_log_dir_under(root.str()).has_value());

    // Candidates are joined under the root as root + "/" + candidate, with the drive text kept as
    // a plain folder name.
    root.write("Applications/World of Warcraft/_retail_/Logs/WoWCombatLog.txt");
    EXPECT_EQ(guess_log_dir_under(root.str()), root.str() + "/Applications/World of Warcraft/_retail_/Logs");

    root.write("C:/World of Warcraft/_retail_/Logs/WoWCombatLog-1.txt");
    // A trailing '/' on the root does not double the separator. The C: candidate comes before the
    // /Applications one in the list, so it wins here.
    EXPECT_EQ(guess_log_dir_under(root.str() + "/"), root.str() + "/C:/World of Warcraft/_retail_/Logs");

    // An existing first candidate without logs, or with other files only, does not stop the search.
    std::filesystem::create_directories(root.path() /
                                        "C:/Program Files (x86)/World of Warcraft/_anniversary_/Logs");
    root.write("C:/Program Files (x86)/World of Warcraft/_retail_/Logs/notes.txt");
    root.write("C:/Program Files (x86)/World of Warcraft/_classic_/Logs/WoWCombatLog.txt");
    EXPECT_EQ(guess_log_dir_under(root.str()),
              root.str() + "/C:/Program Files (x86)/World of Warcraft/_classic_/Logs");
}

// The program's own search, through the real dispatch, looks under the root that the tests give it.
TEST(GuessLogDir, SearchesUnderTheRootThatTheEnvironmentNames) {
    TempDir root;
    auto const guess = [&] {
        // The search root is passed through the environment of the dispatched command. The answer
        // is one line: "ok null" when nothing is found, otherwise "ok" and the folder as a JSON
        // string.
        return testing::invoke_lines("guess_log_dir", "{}", {"QUARVANE_LOG_SEARCH_ROOT=" + root.str()});
    };
    EXPECT_EQ(guess(), std::vector<std::string>{"ok null"});
    root.write("D:/Games/World of Warcraft/_retail_/Logs/WoWCombatLog.txt");
    EXPECT_EQ(guess(),
              std::vector<std::string>{"ok \"" + root.str() + "/D:/Games/World of Warcraft/_retail_/Logs\""});
}

} // namespace
} // namespace quarvane
