#pragma once

#include "base/result.h"
#include "host_operations/host_operation.h"
#include "service/http.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// The package name of this machine in the manifest, "linux-x86_64".
std::string_view update_platform();

// A newer release named by the manifest.
struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature; // base64 of the minisign signature file's text
};

// dpkg's file lists (PACKAGE.list, one installed path a line): a program named there is the
// package manager's to replace.
inline constexpr char const* PackageDatabase = "/var/lib/dpkg/info";

// A server that stops sending must not hold a check or an installation for ever.
inline constexpr TransferLimits UpdaterTransferLimits{.connect_timeout = std::chrono::seconds{30},
                                                      .low_speed_bytes = 1024,
                                                      .low_speed_time = std::chrono::seconds{30}};

// What the updater works with. (Not the configuration's UpdaterSettings, whose endpoints are a list:
// two layouts under one name leave the linker to pick one of them.)
struct UpdaterOptions {
    std::string endpoint; // the release manifest's address
    std::string pubkey;   // standard base64 of a minisign public key file's text
    // A release is signed with the trusted comment "PROGRAM_NAME VERSION".
    std::string program_name;
    std::string current_version;   // the running version, a semantic version
    std::filesystem::path program; // the running program's own file, which an update replaces
    std::filesystem::path package_database = PackageDatabase;
    TransferLimits limits = UpdaterTransferLimits; // for the manifest and the package alike
};

// Blocking. The release when the manifest names a newer version than the running one with a signed
// package for this machine, else none.
Result<std::optional<Release>> check_for_update(UpdaterOptions const& options);

// Blocking. The dpkg package whose file list names `program` (compared by canonical path), if any.
std::optional<std::string> owning_package(std::filesystem::path const& program,
                                          std::filesystem::path const& package_database);

// Blocking. Refuses a program that a dpkg package installed: only a program run from a folder of
// its own is replaced. Otherwise downloads the package and replaces the program with it, keeping
// the file's mode, once the package is signed with the options' key for this program and the
// release's version, and is an executable for this machine. Any failure leaves the program as it was.
// Removes the new files of earlier installations that were cut off beside the program.
Result<Done> install_update(UpdaterOptions const& options, Release const& release);

// "plugin:updater|check" and "plugin:updater|download_and_install", off the main thread.
void add_updater_operations(HostOperationTable& table, UpdaterOptions const& options);

} // namespace quarvane
