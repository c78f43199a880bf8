#include "host/operations/host_operations.h"
#include "host/operations/minisign.h"
#include "host/operations/process.h"
#include "host/operations/updater.h"
#include "support/host_calls.h"
#include "support/process.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvane {
namespace {

using testing::call_host;
using testing::run_process;
using testing::ServiceStandin;
using testing::TempDir;

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::string base64(std::string const& text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

mode_t mode_of(std::filesystem::path const& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

constexpr char OldProgram[] = "#!/bin/sh\necho old\n";
constexpr char NewProgram[] = "#!/bin/sh\necho \"new $*\" > \"$1\"\n";

class Updater : public ::testing::Test {
  protected:
    void SetUp() override {
        make_key("release");
        program = folder.path() / "bin" / "quarvane-uploader";
        folder.write("bin/quarvane-uploader", OldProgram);
        std::filesystem::permissions(program, std::filesystem::perms(0750));
        package = folder.write("release/quarvane-uploader", NewProgram);
    }

    void make_key(std::string const& name) {
        auto const made =
            run_process({"minisign", "-G", "-W", "-p", (folder.path() / (name + ".pub")).string(), "-s",
                         (folder.path() / (name + ".key")).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    void sign(std::string const& key = "release", std::vector<std::string> const& extra = {}) {
        std::vector<std::string> argv{"minisign", "-S",
                                      "-s",       (folder.path() / (key + ".key")).string(),
                                      "-m",       package.string(),
                                      "-t",       "quarvane-uploader release"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto const signed_ = run_process(argv);
        ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    }

    HostOperationTable table_for(std::string const& endpoint,
                                 std::filesystem::path const& package_database = "/var/lib/dpkg/info") const {
        HostOperationSettings settings;
        settings.updater_package_database = package_database;
        settings.data_folder = folder.path() / "data";
        settings.identifier = "com.quarvane.uploader.test";
        settings.version = "0.5.2";
        settings.updater_endpoint = endpoint;
        settings.updater_pubkey = base64(read_file(folder.path() / "release.pub"));
        settings.program_path = program;
        return host_operations(settings);
    }

    std::unique_ptr<ServiceStandin> standin(std::string const& version,
                                            std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--release-version", version, "--release-package", package.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServiceStandin>(args);
    }

    // Checks, then installs the release found; answers the installation's answer.
    testing::HostCallAnswer check_and_install(HostOperationTable const& table) const {
        auto const found = call_host(table, "plugin:updater|check");
        EXPECT_TRUE(found.ok) << found.error;
        EXPECT_TRUE(found.value.is_object()) << found.value;
        if (!found.ok || !found.value.is_object())
            return found;
        return call_host(table, "plugin:updater|download_and_install", {{"rid", found.value["rid"]}});
    }

    TempDir folder;
    std::filesystem::path program;
    std::filesystem::path package;
};

TEST_F(Updater, InstallsASignedNewerReleaseAndTheRestartRunsIt) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        folder.write("bin/quarvane-uploader", OldProgram);
        sign("release", legacy ? std::vector<std::string>{"-l"} : std::vector<std::string>{});
        auto const service = standin("0.6.0");
        auto const table = table_for(service->base_url() + "/download/latest.json");

        auto const found = call_host(table, "plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_EQ(found.value["version"], "0.6.0");
        EXPECT_EQ(found.value["currentVersion"], "0.5.2");
        EXPECT_EQ(found.value["notes"], "Stand-in release 0.6.0");
        EXPECT_EQ(found.value["date"], "2024-05-01T12:00:00Z");
        auto const installed =
            call_host(table, "plugin:updater|download_and_install", {{"rid", found.value["rid"]}});
        ASSERT_TRUE(installed.ok) << installed.error;
        EXPECT_EQ(installed.value, nullptr);
        EXPECT_EQ(read_file(program), NewProgram);
        EXPECT_EQ(mode_of(program), 0750u);
    }

    auto const marker = folder.path() / "ran";
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        exec_program(program, {program.string(), marker.string()});
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(marker), "new " + marker.string() + "\n");
}

TEST_F(Updater, RefusesEveryBadPackageAndLeavesTheProgramAlone) {
    make_key("other");
    struct Row {
        char const* name;
        std::function<void()> prepare; // after the package is written and before the stand-in starts
        std::vector<std::string> standin_args;
        std::string want;
    };
    std::vector<Row> const rows = {
        {"tampered package",
         [&] {
             sign();
             folder.write("release/quarvane-uploader", std::string{NewProgram} + "rm -rf ~\n");
         },
         {},
         "Could not install the update: The update's signature does not match the package"},
        {"tampered trusted comment",
         [&] {
             sign();
             auto text = read_file(package.string() + ".minisig");
             auto const at = text.find("\ntrusted comment: ") + 18;
             text.replace(at, 9, "QUARVANE-");
             folder.write("release/quarvane-uploader.minisig", text);
         },
         {},
         "Could not install the update: The update's trusted comment does not match its signature"},
        {"other key",
         [&] { sign("other"); },
         {},
         "Could not install the update: The update is signed with another key"},
        {"unsigned",
         [&] { folder.write("release/quarvane-uploader.minisig", ""); },
         {},
         "Could not install the update: the package is not signed"},
        {"bad signature",
         [&] { sign(); },
         {"--release-fault", "bad-signature"},
         "Could not install the update: The update's signature does not match the package"},
        {"interrupted download",
         [&] { sign(); },
         {"--release-fault", "failed-download"},
         "Could not install the update: error decoding response body"},
        {"failed download",
         [&] { sign(); },
         {"--fault", "status:500@/download/quarvane-uploader-0.6.0"},
         "Could not install the update: the download answered status 500"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        folder.write("release/quarvane-uploader", NewProgram);
        std::filesystem::remove(package.string() + ".minisig");
        row.prepare();
        auto const service = standin("0.6.0", row.standin_args);
        auto const table = table_for(service->base_url() + "/download/latest.json");
        auto const installed = check_and_install(table);
        EXPECT_FALSE(installed.ok);
        EXPECT_EQ(installed.error, row.want);
        EXPECT_EQ(read_file(program), OldProgram);
        EXPECT_EQ(mode_of(program), 0750u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator{program.parent_path()},
                                std::filesystem::directory_iterator{}),
                  1);
    }
}

// A program that dpkg installed is the package manager's: the updater leaves it alone.
TEST_F(Updater, RefusesAProgramThatAPackageInstalledAndReplacesOneInAFolderOfItsOwn) {
    // File lists name paths as packaged, as /bin/ls where /bin links to /usr/bin.
    std::filesystem::create_directory_symlink(program.parent_path(), folder.path() / "bin-link");
    struct Row {
        char const* name;
        std::string list_name;
        std::string lines;
        std::string want; // empty: installed
    };
    std::string const refused = "Could not install the update: the program was installed by the package "
                                "quarvane-uploader; update it through the system's package manager";
    std::vector<Row> const rows = {
        {"listed by its own path", "quarvane-uploader.list", "/.\n" + program.string() + "\n", refused},
        {"listed through a linked folder", "quarvane-uploader:amd64.list",
         (folder.path() / "bin-link" / "quarvane-uploader").string() + "\n", refused},
        {"another file of that name", "other.list", (folder.path() / "quarvane-uploader").string() + "\n",
         ""},
        {"a longer name", "other.list", program.string() + "-helper\n/x" + program.filename().string() + "\n",
         ""},
        {"a list of another kind", "quarvane-uploader.md5sums", program.string() + "\n", ""},
        {"no database", "", "", ""},
    };
    sign();
    auto const service = standin("0.6.0");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        folder.write("bin/quarvane-uploader", OldProgram);
        auto const database = folder.path() / ("dpkg-" + std::string{row.name});
        if (!row.list_name.empty())
            folder.write((database.lexically_relative(folder.path()) / row.list_name).string(), row.lines);
        auto const installed =
            check_and_install(table_for(service->base_url() + "/download/latest.json", database));
        if (row.want.empty()) {
            EXPECT_TRUE(installed.ok) << installed.error;
            EXPECT_EQ(read_file(program), NewProgram);
        } else {
            EXPECT_FALSE(installed.ok);
            EXPECT_EQ(installed.error, row.want);
            EXPECT_EQ(read_file(program), OldProgram);
        }
    }
}

TEST(OwningPackage, ReadsTheSystemsOwnDatabase) {
    EXPECT_EQ(owning_package("/usr/bin/dpkg", "/var/lib/dpkg/info"), "dpkg");
    EXPECT_EQ(owning_package(QUARVANE_SOURCE_DIR "/CMakeLists.txt", "/var/lib/dpkg/info"), std::nullopt);
}

TEST_F(Updater, ChecksAnswerNothingForTheSameOrAnOlderVersionAndFailForABrokenManifest) {
    sign();
    for (char const* version : {"0.5.2", "0.4.9", "0.5.2-rc.1", "0.5.2+build.7"}) {
        SCOPED_TRACE(version);
        auto const service = standin(version);
        auto const found =
            call_host(table_for(service->base_url() + "/download/latest.json"), "plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_EQ(found.value, nullptr);
    }
    struct Row {
        char const* name;
        std::vector<std::string> standin_args;
        std::string want;
    };
    std::vector<Row> const rows = {
        {"broken manifest",
         {"--release-fault", "broken-manifest"},
         "Could not check for updates: the release manifest is not a JSON object"},
        {"missing release",
         {"--release-fault", "missing"},
         "Could not check for updates: the release manifest answered status 404"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const service = standin("0.6.0", row.standin_args);
        auto const found =
            call_host(table_for(service->base_url() + "/download/latest.json"), "plugin:updater|check");
        EXPECT_FALSE(found.ok);
        EXPECT_EQ(found.error, row.want);
    }

    int port = 0;
    {
        ServiceStandin gone;
        port = gone.port();
    }
    auto const endpoint = "http://127.0.0.1:" + std::to_string(port) + "/download/latest.json";
    auto const found = call_host(table_for(endpoint), "plugin:updater|check");
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.error, "Could not check for updates: error sending request for url (" + endpoint + ")");
    EXPECT_EQ(read_file(program), OldProgram);
}

TEST(SemanticVersion, OrdersByPrecedence) {
    struct Row {
        char const* older;
        char const* newer;
    };
    constexpr Row rows[] = {
        {"0.5.2", "0.6.0"},
        {"0.5.2", "0.5.10"},
        {"0.9.9", "1.0.0"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-beta"},
        {"1.0.0-alpha.2", "1.0.0-alpha.10"},
        {"1.0.0-2", "1.0.0-alpha"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.older} + " < " + row.newer);
        auto const older = parse_semantic_version(row.older);
        auto const newer = parse_semantic_version(row.newer);
        ASSERT_TRUE(older && newer);
        EXPECT_EQ(compare_versions(*older, *newer), std::strong_ordering::less);
        EXPECT_EQ(compare_versions(*newer, *older), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_versions(*parse_semantic_version("1.2.3+a"), *parse_semantic_version("1.2.3+b")),
              std::strong_ordering::equal);
    for (char const* bad :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

} // namespace
} // namespace quarvane
