#include "shell/close_to_tray.h"

#include "base/private_folder.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace quarvane {

namespace {

// Any failure to read the entry counts as no marker; a folder of that name counts as one.
bool marker_exists(std::filesystem::path const& marker) {
    std::error_code error;
    auto status = std::filesystem::status(marker, error);
    return !error && std::filesystem::exists(status);
}

void write_marker(std::filesystem::path const& marker) {
    std::ofstream out{marker, std::ios::binary | std::ios::trunc};
    out << '1';
}

} // namespace

void handle_window_event(WindowSystem& system, Window const& window, WindowEvent const& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested)
        return;
    (void)system.window_hide(window);
    event.prevent_close();

    auto folder = system.app_data_dir();
    if (!folder)
        return;
    auto const marker = *folder / TrayHintMarkerName;
    if (marker_exists(marker))
        return;

    // Each step is tried even when the one before failed: an unwritable folder still gets the hint.
    (void)create_private_folders(*folder);
    write_marker(marker);
    (void)system.notification_show(std::string{TrayHintTitle}, std::string{TrayHintBody});
}

Result<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
    char const* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && std::filesystem::path{data_home}.is_absolute())
        return std::filesystem::path{data_home} / identifier;
    char const* home = std::getenv("HOME");
    if (home && *home)
        return std::filesystem::path{home} / ".local" / "share" / identifier;
    return Error{"the home folder is not known"};
}

} // namespace quarvane
