#pragma once

#include "shell/window_system.h"

#include <filesystem>
#include <string_view>

namespace quarvane {

inline constexpr std::string_view TrayHintMarkerName = "tray-hint-shown";
inline constexpr std::string_view TrayHintTitle = "Quarvane Uploader";
inline constexpr std::string_view TrayHintBody =
    "Still running in the tray. Click the tray icon to reopen \u2014 right-click \u2192 Quit to exit.";

// Close requests hide the window instead of closing it; the first one for a user profile also
// tells the user where the program went.
void handle_window_event(WindowSystem& system, Window const& window, WindowEvent const& event);

// The per-user application data folder: $XDG_DATA_HOME (an absolute path), else
// $HOME/.local/share, joined with the application's identifier.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier);

} // namespace quarvane
