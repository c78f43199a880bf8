#pragma once

#include "host/host_operation.h"
#include "host/operations/updater.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quarvane {

struct HostOperationSettings {
    // The per-user application data folder of the identifier; it holds the stores.
    std::filesystem::path data_folder;
    // Names the credential entry of the sign-in token.
    std::string identifier;
    // The running version, a semantic version: the updater's current version.
    std::string version;
    // The release manifest's address and the base64 of the minisign public key that signs releases.
    std::string updater_endpoint;
    std::string updater_pubkey;
    // Where the updater reads dpkg's file lists: a program installed by a package is not replaced.
    std::filesystem::path updater_package_database = PackageDatabase;
    // The running program's own file, which an update replaces, and its arguments (argv[0] first).
    std::filesystem::path program_path;
    std::vector<std::string> program_arguments;
    // The window that dialogs belong to; may answer null.
    std::function<GtkWindow*()> parent_window;
    // Ends the event loop; the process exits with the code after the loop's clean-up.
    std::function<void(int code)> end_loop;
    // Ends the event loop and, after its clean-up, runs exec_program(program_path, program_arguments).
    std::function<void()> request_restart;
};

// The store, credential, dialog, notification, updater and process operations by their names.
// Call on the GTK main thread; the table lives as long as the bridge that calls it.
HostOperationTable host_operations(HostOperationSettings const& settings);

} // namespace quarvane
