/*
 * Tests the updater's host operations end to end. The fixture makes a minisign key pair, writes a
 * small shell script as the installed program with mode 0750, and stages the release probe ELF as
 * the package to offer. Each test signs the package, starts a ServiceStandin that serves a
 * manifest and the package, and builds an operation table from options derived from the app
 * configuration with the test's endpoint and public key. It then calls "plugin:updater|check" and
 * passes the rid that call returns to "plugin:updater|download_and_install". Results are judged by
 * the error text, the program's bytes and mode, and which files sit beside it.
 */
#include "config/app_config.h"
#include "host_operations/atomic_file.h"
#include "host_operations/minisign.h"
#include "host_operations/process.h"
#include "host_operations/updater.h"
#include "main/plugins.h"
#include "support/host_calls.h"
#include "support/process.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace quarvane {
namespace {

using testing::call_host;
using testing::run_process;
using testing::ServiceStandin;
using testing::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Encodes with libsodium's original alphabet, the form options_for passes as the public key.
std::string base64(std::string const& text) {
    // The encoded length libsodium reports counts a terminating NUL; for 3 input bytes it is 4
    // characters plus 1, so 5.
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops that trailing NUL, so the 5-byte buffer from the example becomes the 4 encoded
    // characters.
    out.resize(out.size() - 1);
    return out;
}

// Returns permission bits only. Masking with 07777 keeps setuid, setgid and sticky and drops the
// file-type bits.
mode_t mode_of(std::filesystem::path const& path) {
    // Zero-initialised because stat's result is not checked: a missing path reads as mode 0.
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Starts with a shebang rather than ELF magic, so reading the file afterwards shows at once
// whether an install replaced it.
constexpr char OldProgram[] = "#!/bin/sh\necho old\n";
constexpr char ManifestPath[] = "/download/latest.json";

// A short stall limit for the rows that wait for it; every other row keeps the shipped limits.
constexpr TransferLimits QuickLimits{.connect_timeout = std::chrono::seconds{30},
                                     .low_speed_bytes = 1024,
                                     .low_speed_time = std::chrono::seconds{1}};

// Fixture shared by the install tests. folder roots the keys, the program under bin/ and the
// package under release/.
class Updater : public ::testing::Test {
  protected:
    // make_key must run before options_for, because options_for reads release.pub.
    void SetUp() override {
        make_key("release");
        program = folder.path() / "bin" / "quarvane-uploader";
        folder.write("bin/quarvane-uploader", OldProgram);
        // A mode other than the default lets the tests confirm that an installation keeps the old
        // program's permissions.
        std::filesystem::permissions(program, std::filesystem::perms(0750));
        // The probe is a real executable for this machine, so the package checks pass unless a row
        // alters it.
        new_program = read_file(QUARVANE_RELEASE_PROBE);
        ASSERT_EQ(new_program.substr(0, 4), "\x7f"
                                            "ELF");
        package = folder.write("release/quarvane-uploader", new_program);
    }

    // -W leaves the secret key unencrypted, so sign can run without a password prompt.
    void make_key(std::string const& name) {
        auto const made =
            run_process({"minisign", "-G", "-W", "-p", (folder.path() / (name + ".pub")).string(), "-s",
                         (folder.path() / (name + ".key")).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // Signs the package as a release is signed: the trusted comment names the program and version.
    void sign(std::string const& key = "release", std::string const& comment = "quarvane-uploader 0.6.0",
              std::vector<std::string> const& extra = {}) {
        // The trusted comment passed with -t is what the updater parses for the program name and
        // version.
        std::vector<std::string> argv{
            "minisign",       "-S", "-s",   (folder.path() / (key + ".key")).string(), "-m",
            package.string(), "-t", comment};
        // Extra minisign flags, such as "-l" for a legacy signature, go after the standard
        // arguments.
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto const signed_ = run_process(argv);
        ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    }

    // The options the program ships with, built from a configuration whose updater settings point
    // at the test's manifest and key; only the program file and dpkg's database are the test's own.
    UpdaterOptions options_for(std::string const& endpoint,
                               std::filesystem::path const& package_database = "/var/lib/dpkg/info") const {
        // Version 0.5.2 is the baseline for newer and older: 0.6.0 is offered as an update, while
        // 0.4.9 is not.
        auto context = build_app_context({}, {}, {});
        context.identity.version = "0.5.2";
        // The public key passed on is the base64 of the whole .pub file as minisign wrote it.
        context.updater = UpdaterSettings{{endpoint}, base64(read_file(folder.path() / "release.pub"))};
        auto options = updater_options(context);
        // Redirects the install to the temporary program, leaving the running test binary alone.
        options.program = program;
        // Tests pass their own database folder to control whether the program looks package-owned.
        options.package_database = package_database;
        return options;
    }

    // Registers the updater operations, bound to these options, in a fresh table.
    HostOperationTable table_for(UpdaterOptions const& options) const {
        HostOperationTable table;
        add_updater_operations(table, options);
        return table;
    }

    HostOperationTable table_for(std::string const& endpoint,
                                 std::filesystem::path const& package_database = "/var/lib/dpkg/info") const {
        return table_for(options_for(endpoint, package_database));
    }

    std::unique_ptr<ServiceStandin> standin(std::string const& version,
                                            std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--release-version", version, "--release-package", package.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServiceStandin>(args);
    }

    // Checks, then installs the release found; answers the installation's answer.
    testing::HostCallAnswer check_and_install(HostOperationTable const& table) const {
        // The check must run first: download_and_install takes the rid that the check returned.
        auto const found = call_host(table, "plugin:updater|check");
        EXPECT_TRUE(found.ok) << found.error;
        EXPECT_TRUE(found.value.is_object()) << found.value;
        // A failed check, or one that found nothing, is returned as is, so its error reaches the
        // caller. The EXPECTs above have already recorded the failure.
        if (!found.ok || !found.value.is_object())
            return found;
        return call_host(table, "plugin:updater|download_and_install", {{"rid", found.value["rid"]}});
    }

    // Declared before the paths that point into it.
    TempDir folder;
    std::filesystem::path program;
    std::filesystem::path package;
    std::string new_program;
};

// Builds options from the compiled configuration with no test overrides.
TEST(UpdaterOptions, AreTheCompiledConfigurationsAndTheRunningProgram) {
    auto const context = build_app_context({}, {}, {});
    auto const options = updater_options(context);
    EXPECT_EQ(options.endpoint, std::string{QUARVANE_BASE_URL} + "/download/latest.json");
    EXPECT_EQ(options.pubkey, updater_settings().pubkey);
    EXPECT_EQ(options.program_name, "quarvane-uploader");
    EXPECT_EQ(options.current_version, app_identity().version);
    EXPECT_EQ(options.program, running_program_file());
    EXPECT_EQ(options.package_database, "/var/lib/dpkg/info");
    // The shipped limits give up after 30 seconds below 1024 bytes per second; QuickLimits differs
    // only in allowing 1 second.
    EXPECT_EQ(options.limits, (TransferLimits{.connect_timeout = std::chrono::seconds{30},
                                              .low_speed_bytes = 1024,
                                              .low_speed_time = std::chrono::seconds{30}}));
}

TEST_F(Updater, InstallsASignedNewerReleaseAndTheRestartRunsIt) {
    // With "-l", minisign writes a legacy signature instead of a prehashed one, and both forms
    // must install.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // Restores the old program so the second pass performs a real replacement again.
        folder.write("bin/quarvane-uploader", OldProgram);
        sign("release", "quarvane-uploader 0.6.0",
             legacy ? std::vector<std::string>{"-l"} : std::vector<std::string>{});
        auto const service = standin("0.6.0");
        auto const table = table_for(service->base_url() + ManifestPath);

        auto const found = call_host(table, "plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_EQ(found.value["version"], "0.6.0");
        EXPECT_EQ(found.value["currentVersion"], "0.5.2");
        EXPECT_EQ(found.value["notes"], "Stand-in release 0.6.0");
        EXPECT_EQ(found.value["date"], "2024-05-01T12:00:00Z");
        auto const installed =
            call_host(table, "plugin:updater|download_and_install", {{"rid", found.value["rid"]}});
        ASSERT_TRUE(installed.ok) << installed.error;
        // A successful install answers null rather than a value.
        EXPECT_EQ(installed.value, nullptr);
        EXPECT_EQ(read_file(program), new_program);
        EXPECT_EQ(mode_of(program), 0750u);
    }

    // Shows the installed file is the one that runs at a restart. The probe writes its arguments,
    // one per line, to the file named in QUARVANE_PROBE_RAN.
    auto const marker = folder.path() / "ran";
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("QUARVANE_PROBE_RAN", marker.c_str(), 1);
        // Execs the replaced program the way the updater restarts it, in a child so the test
        // process survives.
        exec_program(program, {program.string(), "--automation"});
        // Reached only if exec_program returns. _exit skips the test framework's exit handlers in
        // the forked child.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The marker holds argv[0] and then --automation, showing exec_program passed the argument
    // list unchanged.
    EXPECT_EQ(read_file(marker), program.string() + "\n--automation\n");
}

// A release source that someone else controls: every package is refused unless the release key
// signed exactly these bytes as this program's offered version, and they are a program for this
// machine. The program file stays byte for byte as it was.
TEST_F(Updater, RefusesEveryBadPackageAndLeavesTheProgramAlone) {
    // A second key whose signatures must be refused because they do not match the release key.
    make_key("other");
    auto const other_machine = [&] {
        // The same program for another processor: only the ELF header's machine differs.
        auto bytes = new_program;
        // Bytes 18 and 19 of an ELF header hold e_machine, written here low byte first.
        bytes[18] = static_cast<char>(EM_AARCH64 & 0xff);
        bytes[19] = static_cast<char>(EM_AARCH64 >> 8);
        return bytes;
    }();
    // A shared library of this machine that this process has loaded.
    Dl_info zlib{};
    // dladdr gives the file of the loaded zlib: a valid ELF for this machine, but a shared library
    // rather than a program.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
    auto const library = read_file(zlib.dli_fname);
    // Overwrites e_entry in the 64-bit header with all one bits, an entry point outside anything
    // the program loads.
    auto const entry_elsewhere = [&] {
        auto bytes = new_program;
        auto const entry = ~Elf64_Addr{0};
        std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_entry), &entry, sizeof entry);
        return bytes;
    }();
    // Every malformed-ELF row expects this one message, which names the platform the updater
    // expects.
    auto const not_a_program =
        "the package is not a program for this machine (" + std::string{update_platform()} + ")";
    struct Row {
        char const* name;
        std::function<void()> prepare; // after the package is written and before the stand-in starts
        std::vector<std::string> standin_args;
        std::string want;
        std::string version = "0.6.0"; // the manifest's
        // Only the stalled-download row overrides the limits.
        TransferLimits limits = UpdaterTransferLimits;
    };
    std::vector<Row> const rows = {
        {"tampered package",
         [&] {
             sign();
             // The text is appended after signing, so the signature covers different bytes.
             folder.write("release/quarvane-uploader", new_program + "rm -rf ~\n");
         },
         {},
         "the update's signature does not match the package"},
        {"tampered trusted comment",
         [&] {
             sign();
             auto text = read_file(package.string() + ".minisig");
             // Adding 18, the length of the newline plus "trusted comment: ", gives the start of
             // the comment text.
             auto const at = text.find("\ntrusted comment: ") + 18;
             // Replaces the 9 characters "quarvane-" with upper case. The name is unchanged
             // ignoring case, but the global signature over the comment no longer matches.
             text.replace(at, 9, "QUARVANE-");
             folder.write("release/quarvane-uploader.minisig", text);
         },
         {},
         "the update's trusted comment does not match its signature"},
        {"other key", [&] { sign("other"); }, {}, "the update is signed with another key"},
        {"bad signature",
         [&] { sign(); },
         {"--release-fault", "bad-signature"},
         "the update's signature does not match the package"},
        {"interrupted download",
         [&] { sign(); },
         {"--release-fault", "failed-download"},
         "error decoding response body"},
        {"failed download",
         [&] { sign(); },
         {"--fault", "status:500@/download/quarvane-uploader-0.6.0"},
         "the download answered status 500"},
        // An older build, signed for its own version, offered as a newer one.
        {"replayed older release",
         [&] { sign("release", "quarvane-uploader 0.4.0"); },
         {},
         "the package is signed as version 0.4.0, not 0.7.0",
         "0.7.0"},
        {"signed for another version",
         [&] { sign("release", "quarvane-uploader 0.6.1"); },
         {},
         "the package is signed as version 0.6.1, not 0.6.0"},
        {"signed for the running version",
         [&] { sign("release", "quarvane-uploader 0.5.2"); },
         {},
         "the package is signed as version 0.5.2, not 0.6.0"},
        {"signed without a version",
         [&] { sign("release", "quarvane-uploader release"); },
         {},
         "the package's signature names no version of quarvane-uploader"},
        {"signed for another program",
         [&] { sign("release", "other-program 0.6.0"); },
         {},
         "the package's signature names no version of quarvane-uploader"},
        {"signed with more after the version",
         [&] { sign("release", "quarvane-uploader 0.6.0 (demo)"); },
         {},
         "the package's signature names no version of quarvane-uploader"},
        {"signed text file",
         [&] {
             // Each malformed-package row writes its bytes before signing, so the signature is
             // valid and only the content check can refuse it.
             folder.write("release/quarvane-uploader", "#!/bin/sh\necho new\n");
             sign();
         },
         {},
         not_a_program},
        {"signed program for another machine",
         [&] {
             folder.write("release/quarvane-uploader", other_machine);
             sign();
         },
         {},
         not_a_program},
        {"signed shared library",
         [&] {
             folder.write("release/quarvane-uploader", library);
             sign();
         },
         {},
         not_a_program},
        {"signed start of a program",
         [&] {
             // The first 64 bytes are a whole 64-bit ELF header with nothing after it.
             folder.write("release/quarvane-uploader", new_program.substr(0, 64));
             sign();
         },
         {},
         not_a_program},
        {"signed program that starts outside what it loads",
         [&] {
             folder.write("release/quarvane-uploader", entry_elsewhere);
             sign();
         },
         {},
         not_a_program},
        {"oversized package",
         [&] { sign(); },
         {"--release-fault", "oversized"},
         "the package is larger than 256 MiB"},
        {"stalled download",
         [&] { sign(); },
         {"--release-fault", "stalled"},
         "operation timed out for url (http://127.0.0.1:PORT/download/quarvane-uploader-0.6.0)",
         "0.6.0",
         QuickLimits},
        {"package address of another scheme",
         [&] { sign(); },
         {"--release-url", "file:///etc/passwd"},
         "the package address file:///etc/passwd is not an http or https address"},
        {"package address that is no address",
         [&] { sign(); },
         {"--release-url", "http://[::1"},
         "the package address http://[::1 is not an http or https address"},
    };
    // Each row starts from the unaltered package with no signature file, so one row's staging does
    // not leak into the next.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        folder.write("release/quarvane-uploader", new_program);
        std::filesystem::remove(package.string() + ".minisig");
        row.prepare();
        auto const service = standin(row.version, row.standin_args);
        auto options = options_for(service->base_url() + ManifestPath);
        // Applied after options_for, which sets the shipped limits.
        options.limits = row.limits;
        auto const installed = check_and_install(table_for(options));
        EXPECT_FALSE(installed.ok);
        auto want = row.want;
        if (auto const at = want.find("PORT"); at != std::string::npos)
            want.replace(at, 4, std::to_string(service->port()));
        EXPECT_EQ(installed.error, want);
        EXPECT_EQ(read_file(program), OldProgram);
        EXPECT_EQ(mode_of(program), 0750u);
        // The bin folder must still hold exactly one entry: a refused install leaves no temporary
        // file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator{program.parent_path()},
                                std::filesystem::directory_iterator{}),
                  1);
    }
}

// An installation killed before its rename leaves its new file beside the program; the next one
// removes it, and nothing else.
TEST_F(Updater, TheNextInstallationRemovesWhatACutOffOneLeft) {
    // A name that resembles a temporary file but belongs to something else; the cleanup must not
    // touch it.
    auto const unrelated = folder.write("bin/.quarvane-uploader.tmp-of-something-else", "kept");
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    // The callback runs after the new file is written and before the rename, so exiting there
    // leaves the temporary file in place.
    if (child == 0) {
        (void)replace_file_atomically(program, new_program, 0750, [] { _exit(3); });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit code 3 shows the callback ran and the install was cut off.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    auto names = [&] {
        std::set<std::string> found;
        for (auto const& entry : std::filesystem::directory_iterator{program.parent_path()})
            found.insert(entry.path().filename().string());
        return found;
    };
    // Three entries: the program, the unrelated file, and the temporary file left behind.
    ASSERT_EQ(names().size(), 3u);

    sign();
    auto const service = standin("0.6.0");
    auto const installed = check_and_install(table_for(service->base_url() + ManifestPath));
    ASSERT_TRUE(installed.ok) << installed.error;
    // Only the leftover temporary file is removed; the unrelated file survives a successful
    // install.
    EXPECT_EQ(names(), (std::set<std::string>{"quarvane-uploader", unrelated.filename().string()}));
    EXPECT_EQ(read_file(program), new_program);
}

// A program that dpkg installed is the package manager's: the updater leaves it alone.
TEST_F(Updater, RefusesAProgramThatAPackageInstalledAndReplacesOneInAFolderOfItsOwn) {
    // File lists name paths as packaged, as /bin/ls where /bin links to /usr/bin.
    std::filesystem::create_directory_symlink(program.parent_path(), folder.path() / "bin-link");
    // A row with an empty list_name creates no database folder at all.
    struct Row {
        char const* name;
        std::string list_name;
        std::string lines;
        std::string want; // empty: installed
    };
    std::string const refused = "the program was installed by the package "
                                "quarvane-uploader; update it through the system's package manager";
    // Refused rows name the program by its real path, or through the linked folder in a
    // multiarch-named list. The other rows must not match: a different path, a longer name that
    // contains the program's, or a file that is not a .list.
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
        // Restores the old program, because an earlier row may have replaced it.
        folder.write("bin/quarvane-uploader", OldProgram);
        // A separate database per row keeps one row's lists out of another row's lookup.
        auto const database = folder.path() / ("dpkg-" + std::string{row.name});
        // folder.write takes a path relative to the folder, so the database path is made relative
        // first.
        if (!row.list_name.empty())
            folder.write((database.lexically_relative(folder.path()) / row.list_name).string(), row.lines);
        auto const installed = check_and_install(table_for(service->base_url() + ManifestPath, database));
        if (row.want.empty()) {
            EXPECT_TRUE(installed.ok) << installed.error;
            EXPECT_EQ(read_file(program), new_program);
        } else {
            EXPECT_FALSE(installed.ok);
            EXPECT_EQ(installed.error, row.want);
            EXPECT_EQ(read_file(program), OldProgram);
        }
    }
}

// Queries the host's own dpkg database: /usr/bin/dpkg must be listed there, and a source-tree file
// must belong to no package.
TEST(OwningPackage, ReadsTheSystemsOwnDatabase) {
    EXPECT_EQ(owning_package("/usr/bin/dpkg", "/var/lib/dpkg/info"), "dpkg");
    EXPECT_EQ(owning_package(QUARVANE_SOURCE_DIR "/CMakeLists.txt", "/var/lib/dpkg/info"), std::nullopt);
}

TEST_F(Updater, ChecksAnswerNothingForTheSameOrAnOlderVersionAndFailForABrokenManifest) {
    sign();
    // Equal, older, a pre-release of the current version, and the current version with build
    // metadata all answer null.
    for (char const* version : {"0.5.2", "0.4.9", "0.5.2-rc.1", "0.5.2+build.7"}) {
        SCOPED_TRACE(version);
        auto const service = standin(version);
        auto const found = call_host(table_for(service->base_url() + ManifestPath), "plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_EQ(found.value, nullptr);
    }
    // A package without a signature could never be installed, so it is no update to announce.
    for (bool empty_signature : {true, false}) {
        SCOPED_TRACE(empty_signature ? "an empty signature" : "no signature");
        std::vector<std::string> args;
        if (empty_signature)
            folder.write("release/quarvane-uploader.minisig", "");
        else
            args = {"--release-fault", "unsigned"};
        auto const service = standin("0.6.0", args);
        auto const found = call_host(table_for(service->base_url() + ManifestPath), "plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_EQ(found.value, nullptr);
        sign();
    }
    struct Row {
        char const* name;
        std::vector<std::string> standin_args;
        std::string want;
    };
    std::vector<Row> const rows = {
        {"broken manifest",
         {"--release-fault", "broken-manifest"},
         "the release manifest is not a JSON object"},
        {"missing release", {"--release-fault", "missing"}, "the release manifest answered status 404"},
    };
    // These faults fail the check itself, so no install is attempted.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const service = standin("0.6.0", row.standin_args);
        auto const found = call_host(table_for(service->base_url() + ManifestPath), "plugin:updater|check");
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
    EXPECT_EQ(found.error, "error sending request for url (" + endpoint + ")");
    // A failed check leaves the program as it was.
    EXPECT_EQ(read_file(program), OldProgram);
}

} // namespace
} // namespace quarvane
