/*
 * Tests the store operations that add_store_operations puts in a HostOperationTable, called by
 * name through call_host, each test against its own TempDir. A load opens a file by its bare name
 * and returns a handle (rid) that set, get, keys, has, length, delete and save take. A file that
 * does not parse, is not an object, is nested too deep or is too large is renamed aside to the
 * first free ".bad" name and the store starts empty, while a file that cannot be read fails the
 * load. A save goes through replace_file_atomically, and the next load removes what a cut-off save
 * left behind.
 */
#include "host_operations/atomic_file.h"
#include "host_operations/store.h"
#include "support/host_calls.h"
#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarvane {
namespace {

using nlohmann::json;
using testing::call_host;
using testing::TempDir;

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Each call gives a fresh table, which the tests use to load a file anew, as after a restart.
HostOperationTable store_table(std::filesystem::path const& folder) {
    HostOperationTable table;
    add_store_operations(table, folder);
    return table;
}

// Empty defaults and automatic saving on, the same for every test.
json const LoadArgs = {{"path", "config.json"},
                       {"options", {{"defaults", json::object()}, {"autoSave", true}}}};

TEST(HostStore, KeepsValuesAndKeyOrderAcrossASaveAndALoad) {
    TempDir folder;
    {
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        auto const rid = loaded.value;
        // Loading the same path again while it is open answers the same handle.
        EXPECT_EQ(call_host(table, "plugin:store|load", LoadArgs).value, rid);
        // A key that was never set answers null, not an error.
        EXPECT_EQ(call_host(table, "plugin:store|get", {{"rid", rid}, {"key", "cfg"}}).value, nullptr);
        for (auto const* key : {"zeta", "cfg", "alpha"})
            ASSERT_TRUE(
                call_host(table, "plugin:store|set", {{"rid", rid}, {"key", key}, {"value", {{"k", key}}}})
                    .ok);
        json const settings = {{"watch", true}, {"logDir", "/home/u/Logs"}, {"uploadedUpTo", {{"/a", 5}}}};
        ASSERT_TRUE(
            call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "cfg"}, {"value", settings}}).ok);
        auto const saved = call_host(table, "plugin:store|save", {{"rid", rid}});
        ASSERT_TRUE(saved.ok) << saved.error;
        // Top-level keys keep the order they were first set (zeta, cfg, alpha), the keys inside a
        // value come out sorted, and the file has no whitespace.
        EXPECT_EQ(
            read_file(folder.path() / "config.json"),
            R"({"zeta":{"k":"zeta"},"cfg":{"logDir":"/home/u/Logs","uploadedUpTo":{"/a":5},"watch":true},)"
            R"("alpha":{"k":"alpha"}})");
        EXPECT_EQ(call_host(table, "plugin:store|delete", {{"rid", rid}, {"key", "alpha"}}).value, true);
        // delete answers whether the key was there, so a second delete of the same key answers
        // false.
        EXPECT_EQ(call_host(table, "plugin:store|delete", {{"rid", rid}, {"key", "alpha"}}).value, false);
        EXPECT_TRUE(call_host(table, "plugin:store|save", {{"rid", rid}}).ok);
    }
    // A new table, made after the first one is gone, sees only what the save wrote.
    auto const table = store_table(folder.path());
    auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
    // The key order from the file survives the load, and the deleted key stays gone.
    EXPECT_EQ(call_host(table, "plugin:store|keys", {{"rid", rid}}).value, json({"zeta", "cfg"}));
    EXPECT_EQ(call_host(table, "plugin:store|get", {{"rid", rid}, {"key", "cfg"}}).value["logDir"],
              "/home/u/Logs");
    EXPECT_EQ(call_host(table, "plugin:store|length", {{"rid", rid}}).value, 2);
    EXPECT_EQ(call_host(table, "plugin:store|has", {{"rid", rid}, {"key", "cfg"}}).value, true);
    // 99 is not a handle that any load returned, so the call fails with this text.
    auto const missing = call_host(table, "plugin:store|get", {{"rid", 99}, {"key", "cfg"}});
    EXPECT_EQ(missing.error, "No store is open with the handle 99");
}

TEST(HostStore, KeepsAFileThatIsNotAnObjectAsideAndStartsEmpty) {
    // Cut-off JSON, an array, an empty file and a bare string: none of them is an object.
    for (std::string const contents : {"{\"cfg\": {\"watch\": tr", "[1, 2]", "", "\"text\""}) {
        SCOPED_TRACE(contents);
        TempDir folder;
        // With ".bad" already taken, the moved file goes to ".bad.2" and the older one is not
        // overwritten.
        folder.write("config.json.bad", "older");
        folder.write("config.json", contents);
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_EQ(call_host(table, "plugin:store|length", {{"rid", loaded.value}}).value, 0);
        EXPECT_EQ(read_file(folder.path() / "config.json.bad"), "older");
        EXPECT_EQ(read_file(folder.path() / "config.json.bad.2"), contents);
        // The original name is gone, so the next save writes a fresh file.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json"));
    }
}

TEST(HostStore, EveryUnreadableFileIsKeptAndNoneReplacesAnother) {
    TempDir folder;
    // Each load moves the current file aside before the next round writes a new one, so four
    // rounds need four free names.
    for (std::string const contents : {"first {", "second [", "third \"", "fourth"}) {
        folder.write("config.json", contents);
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
    }
    // Numbering goes ".bad", then ".bad.2", ".bad.3" and so on; there is no ".bad.1".
    EXPECT_EQ(read_file(folder.path() / "config.json.bad"), "first {");
    EXPECT_EQ(read_file(folder.path() / "config.json.bad.2"), "second [");
    EXPECT_EQ(read_file(folder.path() / "config.json.bad.3"), "third \"");
    EXPECT_EQ(read_file(folder.path() / "config.json.bad.4"), "fourth");
}

// An object holding arrays nested to `levels` levels in all, the object counted.
std::string nested(int levels) {
    // For 64: the object opening with "cfg", 63 '[' and 63 ']', then "}", where the object is the
    // 64th level. It needs levels of at least 1.
    return R"({"cfg":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

TEST(HostStore, AFileNestedTooDeepIsKeptAsideAndTheStoreStartsEmpty) {
    struct Row {
        int levels;
        bool loads;
    };
    // 64 is the deepest file that loads and 65 is one past it; 50000 checks that a far deeper file
    // is refused in the same way.
    for (auto const row : {Row{64, true}, Row{65, false}, Row{50000, false}}) {
        SCOPED_TRACE(row.levels);
        TempDir folder;
        auto const contents = nested(row.levels);
        folder.write("config.json", contents);
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        auto const length = call_host(table, "plugin:store|length", {{"rid", loaded.value}}).value;
        if (row.loads) {
            EXPECT_EQ(length, 1);
            // A file that loads stays where it is, byte for byte.
            EXPECT_EQ(read_file(folder.path() / "config.json"), contents);
        } else {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(read_file(folder.path() / "config.json.bad"), contents);
            EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json"));
        }
    }
}

TEST(HostStore, RefusesAValueNestedDeeperThanTheLoadReadsBack) {
    // Arrays nested `levels` deep.
    auto const nested_value = [](int levels) {
        // One array is level 1, and each of the levels - 1 rounds wraps it once more, so
        // nested_value(63) is 63 arrays.
        json value = json::array();
        for (int level = 1; level < levels; ++level)
            value = json::array({std::move(value)});
        return value;
    };
    TempDir folder;
    {
        auto const table = store_table(folder.path());
        auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
        // 63 arrays under a key, plus the file's own object, make 64 levels: the deepest a load
        // accepts.
        ASSERT_TRUE(
            call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "cfg"}, {"value", nested_value(63)}})
                .ok);
        for (int const levels : {64, 250}) {
            SCOPED_TRACE(levels);
            auto const refused = call_host(table, "plugin:store|set",
                                           {{"rid", rid}, {"key", "cfg"}, {"value", nested_value(levels)}});
            // A refused set keeps the earlier value, so the save still writes the 63-level one.
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.error, "The store value cfg is nested deeper than 63 levels");
        }
        ASSERT_TRUE(call_host(table, "plugin:store|save", {{"rid", rid}}).ok);
    }
    // The saved file equals nested(64), which the test above shows loads.
    EXPECT_EQ(read_file(folder.path() / "config.json"), nested(64));
    auto const table = store_table(folder.path());
    auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
    EXPECT_EQ(call_host(table, "plugin:store|get", {{"rid", rid}, {"key", "cfg"}}).value, nested_value(63));
}

// Far more than settings take: reading a file of any size whole would take that much memory. Its
// bytes are not even parsed, and it is kept whole.
TEST(HostStore, AFileOver64MiBIsKeptAsideAndTheStoreStartsEmpty) {
    // One byte over 64 MiB: 67,108,865 bytes.
    constexpr std::size_t Size = (std::size_t{64} << 20) + 1;
    TempDir folder;
    std::string contents = R"({"cfg":1})";
    // Valid JSON padded with spaces, so only the size can cause the refusal.
    contents.resize(Size, ' ');
    folder.write("config.json", contents);
    auto const table = store_table(folder.path());
    auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(call_host(table, "plugin:store|length", {{"rid", loaded.value}}).value, 0);
    // The whole file is moved aside, at its full size.
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "config.json.bad"), Size);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json"));
}

TEST(HostStore, AFileThatCannotBeReadFailsTheLoadWithTheReason) {
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const&)> make;
        char const* reason;
    };
    Row const rows[] = {
        {"a folder", [](auto const& file) { std::filesystem::create_directory(file); },
         "Is a directory (os error 21)"},
        // Reading a process's memory at address 0 fails with EIO, as a failing disk does.
        {"a read error", [](auto const& file) { std::filesystem::create_symlink("/proc/self/mem", file); },
         "Input/output error (os error 5)"},
        // Its open would wait for a writer for ever.
        {"a FIFO", [](auto const& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "No such device or address (os error 6)"},
        // Its reads would fill the memory.
        {"a link to a device", [](auto const& file) { std::filesystem::create_symlink("/dev/zero", file); },
         "No such device or address (os error 6)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        auto const file = folder.path() / "config.json";
        row.make(file);
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.answered);
        EXPECT_FALSE(loaded.ok);
        // The text names the path and then the system's message for the failure.
        EXPECT_EQ(loaded.error, "Cannot read " + file.string() + ": " + row.reason);
        // A read failure is not taken for bad contents: nothing is moved aside.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json.bad"));
    }
}

TEST(HostStore, TheLoadRemovesWhatASaveCutOffBeforeItsRenameLeft) {
    TempDir folder;
    auto const file = folder.write("config.json", R"({"cfg":{"watch":false}})");
    auto const unrelated = folder.write(".config.json.tmp-of-something-else");
    auto const other_store = folder.write(".other.json.tmp-Ab12Cd");
    // The save runs in a child process, so the hook's _exit, called before the rename, ends only
    // the child and leaves its temporary file behind.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)replace_file_atomically(file, R"({"cfg":{"watch":true}})", 0600, [] { _exit(3); });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 3 shows that the hook ran, so the save stopped where intended instead of
    // finishing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    auto names = [&folder] {
        std::set<std::string> found;
        for (auto const& entry : std::filesystem::directory_iterator{folder.path()})
            found.insert(entry.path().filename().string());
        return found;
    };
    // config.json, the two planted files and the one the cut-off save left.
    ASSERT_EQ(names().size(), 4u);

    auto const table = store_table(folder.path());
    auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // Only the save's own leftover is gone: a name that merely starts like it and another store's
    // temporary file both stay.
    EXPECT_EQ(names(), (std::set<std::string>{"config.json", unrelated.filename().string(),
                                              other_store.filename().string()}));
    // The old contents remain, since the rename never happened.
    EXPECT_EQ(read_file(file), R"({"cfg":{"watch":false}})");
}

TEST(HostStore, MakesTheDataFolderForTheUserAlone) {
    TempDir home;
    // Neither folder exists yet, so both have to be made.
    auto const data = home.path() / "share" / "com.quarvane.uploader";
    auto const table = store_table(data);
    auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
    ASSERT_TRUE(call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "cfg"}, {"value", 1}}).ok);
    auto const saved = call_host(table, "plugin:store|save", {{"rid", rid}});
    ASSERT_TRUE(saved.ok) << saved.error;
    for (auto const& folder : {data, data.parent_path()})
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    EXPECT_EQ(std::filesystem::status(data / "config.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The names of the files renamed into the folder since the last call: each is one finished write.
class FileWrites {
  public:
    // Non-blocking, so take can read until the queue is empty without waiting.
    explicit FileWrites(std::filesystem::path const& folder) : m_fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)} {
        EXPECT_GE(m_fd, 0);
        // The kernel merges an event into an identical one queued just before it: the temporary
        // files' own events, each with another name, keep every rename's event apart.
        EXPECT_GE(inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    }
    ~FileWrites() { close(m_fd); }
    std::vector<std::string> take() {
        std::vector<std::string> names;
        // Aligned so that the bytes can be read as inotify_event records.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t const got = read(m_fd, buffer, sizeof buffer);
            // A read that would block fails with -1, which ends the drain; 0 also ends it.
            if (got <= 0)
                return names;
            for (char* at = buffer; at < buffer + got;) {
                auto const* event = reinterpret_cast<inotify_event const*>(at);
                if (event->mask & IN_MOVED_TO)
                    names.emplace_back(event->len > 0 ? event->name : "");
                // Each record is the fixed header followed by len bytes of name and padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

  private:
    int m_fd;
};

TEST(HostStore, EachSaveWritesTheFileOnceAlsoWithAutomaticSaving) {
    TempDir folder;
    auto const table = store_table(folder.path());
    auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
    FileWrites writes{folder.path()};
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        json const settings = {{"watch", round % 2 == 0}, {"uploadedUpTo", {{"/a", round}}}};
        ASSERT_TRUE(
            call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "cfg"}, {"value", settings}}).ok);
        auto const saved = call_host(table, "plugin:store|save", {{"rid", rid}});
        ASSERT_TRUE(saved.ok) << saved.error;
        // Exactly one rename per explicit save, so automatic saving adds no second write for the
        // same change.
        EXPECT_EQ(writes.take(), std::vector<std::string>{"config.json"});
        EXPECT_EQ(json::parse(read_file(folder.path() / "config.json")), json({{"cfg", settings}}));
    }
    // Automatic saving alone still reaches the file.
    ASSERT_TRUE(call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "extra"}, {"value", 7}}).ok);
    // Polls the file through run_main_until until the new value appears or it gives up.
    EXPECT_TRUE(testing::run_main_until(
        [&] { return read_file(folder.path() / "config.json").find(R"("extra":7)") != std::string::npos; }));
    // The automatic save also wrote the file once, by a rename.
    EXPECT_EQ(writes.take(), std::vector<std::string>{"config.json"});
}

TEST(HostStore, ASaveCutOffBeforeTheRenameLeavesTheOldFileWhole) {
    TempDir folder;
    auto const file = folder.write("config.json", R"({"cfg":{"watch":false}})");
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)replace_file_atomically(file, R"({"cfg":{"watch":true}})", 0600, [] { _exit(3); });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(read_file(file), R"({"cfg":{"watch":false}})");
}

TEST(HostStore, AFolderThatCannotBeWrittenFailsTheSaveAndAStrayPathIsRefused) {
    // Even for root, nothing can be created in /proc.
    std::filesystem::path const unwritable = "/proc/com.quarvane.uploader";
    auto const table = store_table(unwritable);
    auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
    // The load succeeds although the folder does not exist and cannot be made; only the save
    // fails.
    ASSERT_TRUE(loaded.ok) << loaded.error;
    ASSERT_TRUE(
        call_host(table, "plugin:store|set", {{"rid", loaded.value}, {"key", "cfg"}, {"value", 1}}).ok);
    auto const saved = call_host(table, "plugin:store|save", {{"rid", loaded.value}});
    EXPECT_FALSE(saved.ok);
    // Only the prefix is fixed; the system's reason follows it.
    EXPECT_TRUE(saved.error.starts_with("Cannot write /proc/com.quarvane.uploader/config.json: "))
        << saved.error;
    // A parent step, an absolute path, a subfolder and ".." are all refused: only a bare file name
    // inside the data folder is accepted.
    for (auto const* path : {"../config.json", "/etc/passwd", "a/b.json", ".."}) {
        auto const refused = call_host(table, "plugin:store|load", {{"path", path}});
        EXPECT_FALSE(refused.ok) << path;
        EXPECT_EQ(refused.error, std::string{"The store path "} + path + " is not a file name");
    }
}

} // namespace
} // namespace quarvane
