/*
 * Builds the host's plugin list: each plugin is a name and a function that, given a PluginSetup,
 * fills a new HostOperationTable with one family of operations, reaching the setup's context and
 * window as it needs. updater_options turns the application context into the updater's options.
 */
#include "main/plugins.h"

#include "host_operations/credentials.h"
#include "host_operations/dialogs.h"
#include "host_operations/notifications.h"
#include "host_operations/process.h"
#include "host_operations/store.h"
#include "host_operations/updater.h"
#include "shell/close_to_tray.h"

#include <filesystem>

namespace quarvane {

namespace {

// The store's folder; without a home there is none, and opening a store answers why.
std::filesystem::path data_folder(AppContext const& context) {
    // An empty path stands for no data folder.
    auto folder = app_data_dir_for(context.identity.identifier);
    return folder ? *folder : std::filesystem::path{};
}

// The add function is copied into the closure, and each setup call builds a fresh table from it.
template <typename Add> Plugin plugin(std::string name, Add add) {
    return Plugin{std::move(name), [add](PluginSetup const& setup) {
                      HostOperationTable table;
                      add(table, setup);
                      return table;
                  }};
}

} // namespace

// Only the first configured endpoint is used, and an empty list gives an empty endpoint;
// package_database and limits keep UpdaterOptions' defaults.
UpdaterOptions updater_options(AppContext const& context) {
    auto const& updater = context.updater;
    return UpdaterOptions{
        .endpoint = updater.endpoints.empty() ? "" : updater.endpoints.front(),
        .pubkey = updater.pubkey,
        .program_name = std::string{context.identity.package_name},
        .current_version = std::string{context.identity.version},
        .program = running_program_file(),
    };
}

std::vector<Plugin> default_plugins() {
    return {
        plugin("store",
               [](HostOperationTable& table, PluginSetup const& setup) {
                   add_store_operations(table, data_folder(setup.context));
               }),
        plugin("dialog",
               [](HostOperationTable& table, PluginSetup const& setup) {
                   // The window is held by reference and asked for its GTK window only when a
                   // dialog operation runs, so it must outlive the table.
                   add_dialog_operations(table, [&window = setup.window] { return window.gtk_window(); });
               }),
        plugin("notification",
               [](HostOperationTable& table, PluginSetup const&) { add_notification_operations(table); }),
        plugin("updater",
               [](HostOperationTable& table, PluginSetup const& setup) {
                   add_updater_operations(table, updater_options(setup.context));
               }),
        plugin("process",
               [](HostOperationTable& table, PluginSetup const& setup) {
                   // Exit codes and restart requests go straight to the setup's window, held by
                   // reference like the dialog's.
                   add_process_operations(
                       table, [&window = setup.window](int code) { window.exit(code); },
                       [&window = setup.window] { window.restart(); });
               }),
        // The sign-in token's keyring entry: the host's own, outside the allowed host commands.
        plugin("credentials",
               [](HostOperationTable& table, PluginSetup const& setup) {
                   add_credential_operations(table, std::string{setup.context.identity.identifier});
               }),
    };
}

} // namespace quarvane
