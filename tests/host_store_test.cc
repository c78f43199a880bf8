#include "host/operations/atomic_file.h"
#include "host/operations/store.h"
#include "support/host_calls.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvane {
namespace {

using nlohmann::json;
using testing::call_host;
using testing::TempDir;

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

HostOperationTable store_table(std::filesystem::path const& folder) {
    HostOperationTable table;
    add_store_operations(table, folder);
    return table;
}

json const LoadArgs = {{"path", "config.json"},
                       {"options", {{"defaults", json::object()}, {"autoSave", true}}}};

TEST(HostStore, KeepsValuesAndKeyOrderAcrossASaveAndALoad) {
    TempDir folder;
    {
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        auto const rid = loaded.value;
        EXPECT_EQ(call_host(table, "plugin:store|load", LoadArgs).value, rid);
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
        EXPECT_EQ(
            read_file(folder.path() / "config.json"),
            R"({"zeta":{"k":"zeta"},"cfg":{"logDir":"/home/u/Logs","uploadedUpTo":{"/a":5},"watch":true},)"
            R"("alpha":{"k":"alpha"}})");
        EXPECT_EQ(call_host(table, "plugin:store|delete", {{"rid", rid}, {"key", "alpha"}}).value, true);
        EXPECT_EQ(call_host(table, "plugin:store|delete", {{"rid", rid}, {"key", "alpha"}}).value, false);
        EXPECT_TRUE(call_host(table, "plugin:store|save", {{"rid", rid}}).ok);
    }
    auto const table = store_table(folder.path());
    auto const rid = call_host(table, "plugin:store|load", LoadArgs).value;
    EXPECT_EQ(call_host(table, "plugin:store|keys", {{"rid", rid}}).value, json({"zeta", "cfg"}));
    EXPECT_EQ(call_host(table, "plugin:store|get", {{"rid", rid}, {"key", "cfg"}}).value["logDir"],
              "/home/u/Logs");
    EXPECT_EQ(call_host(table, "plugin:store|length", {{"rid", rid}}).value, 2);
    EXPECT_EQ(call_host(table, "plugin:store|has", {{"rid", rid}, {"key", "cfg"}}).value, true);
    auto const missing = call_host(table, "plugin:store|get", {{"rid", 99}, {"key", "cfg"}});
    EXPECT_EQ(missing.error, "No store is open with the handle 99");
}

TEST(HostStore, KeepsAFileThatIsNotAnObjectAsideAndStartsEmpty) {
    for (std::string const contents : {"{\"cfg\": {\"watch\": tr", "[1, 2]", "", "\"text\""}) {
        SCOPED_TRACE(contents);
        TempDir folder;
        folder.write("config.json.bad", "older");
        folder.write("config.json", contents);
        auto const table = store_table(folder.path());
        auto const loaded = call_host(table, "plugin:store|load", LoadArgs);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_EQ(call_host(table, "plugin:store|length", {{"rid", loaded.value}}).value, 0);
        EXPECT_EQ(read_file(folder.path() / "config.json.bad"), contents);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json"));
    }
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
    ASSERT_TRUE(loaded.ok) << loaded.error;
    ASSERT_TRUE(
        call_host(table, "plugin:store|set", {{"rid", loaded.value}, {"key", "cfg"}, {"value", 1}}).ok);
    auto const saved = call_host(table, "plugin:store|save", {{"rid", loaded.value}});
    EXPECT_FALSE(saved.ok);
    EXPECT_TRUE(saved.error.starts_with("Cannot write /proc/com.quarvane.uploader/config.json: "))
        << saved.error;
    for (auto const* path : {"../config.json", "/etc/passwd", "a/b.json", ".."}) {
        auto const refused = call_host(table, "plugin:store|load", {{"path", path}});
        EXPECT_FALSE(refused.ok) << path;
        EXPECT_EQ(refused.error, std::string{"The store path "} + path + " is not a file name");
    }
}

} // namespace
} // namespace quarvane
