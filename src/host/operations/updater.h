#pragma once

#include "base/result.h"
#include "host/host_operation.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// Where releases are announced and the key that signs them. (Not the configuration's UpdaterSettings,
// whose endpoints are a list: two layouts under one name leave the linker to pick one of them.)
struct ReleaseSource {
    std::string endpoint; // the release manifest's address
    std::string pubkey;   // standard base64 of a minisign public key file's text
};

// MAJOR.MINOR.PATCH with an optional pre-release; build metadata is read and ignored.
struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: numbers, then a pre-release sorts before the release itself.
std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b);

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

// Blocking. The release when the manifest names a newer version than `current_version`, else none.
Result<std::optional<Release>> check_for_update(ReleaseSource const& settings,
                                                std::string const& current_version);

// dpkg's file lists (PACKAGE.list, one installed path a line): a program named there is the
// package manager's to replace.
inline constexpr char const* PackageDatabase = "/var/lib/dpkg/info";

// Blocking. The dpkg package whose file list names `program` (compared by canonical path), if any.
std::optional<std::string> owning_package(std::filesystem::path const& program,
                                          std::filesystem::path const& package_database);

// Blocking. Refuses a program that a dpkg package installed: only a program run from a folder of
// its own is replaced. Otherwise downloads the package, checks its signature against the source's
// key and replaces `program` with it, keeping the file's mode. Any failure leaves `program` as it was.
Result<Done> install_update(ReleaseSource const& settings, std::string const& current_version,
                            Release const& release, std::filesystem::path const& program,
                            std::filesystem::path const& package_database = PackageDatabase);

// "plugin:updater|check" and "plugin:updater|download_and_install", off the main thread.
void add_updater_operations(HostOperationTable& table, ReleaseSource const& settings,
                            std::string const& current_version, std::filesystem::path const& program,
                            std::filesystem::path const& package_database = PackageDatabase);

} // namespace quarvane
