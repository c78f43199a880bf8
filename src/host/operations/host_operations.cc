/*
 * Assembles the host operation table from the store, credential, dialog, notification, updater and
 * process groups, passing each only the settings it uses; the updater gets its endpoint and public
 * key bundled as one ReleaseSource.
 */
#include "host/operations/host_operations.h"

#include "host/operations/credentials.h"
#include "host/operations/dialogs.h"
#include "host/operations/notifications.h"
#include "host/operations/process.h"
#include "host/operations/store.h"
#include "host/operations/updater.h"

namespace quarvane {

HostOperationTable host_operations(HostOperationSettings const& settings) {
    HostOperationTable table;
    add_store_operations(table, settings.data_folder);
    add_credential_operations(table, settings.identifier);
    add_dialog_operations(table, settings.parent_window);
    add_notification_operations(table);
    add_updater_operations(table, ReleaseSource{settings.updater_endpoint, settings.updater_pubkey},
                           settings.version, settings.program_path, settings.updater_package_database);
    add_process_operations(table, settings.end_loop, settings.request_restart);
    return table;
}

} // namespace quarvane
