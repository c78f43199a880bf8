#pragma once

#include "shell/window_system.h"

#include <optional>
#include <string_view>

namespace quarvane {

inline constexpr std::string_view MainWindowLabel = "main";
inline constexpr std::string_view TrayTooltip = "Quarvane Uploader";
inline constexpr std::string_view ShowMenuItemId = "show";
inline constexpr std::string_view ShowMenuItemText = "Open Quarvane Uploader";
inline constexpr std::string_view QuitMenuItemId = "quit";
inline constexpr std::string_view QuitMenuItemText = "Quit";
// The gap between the placed window and the work area's edges, in physical pixels.
inline constexpr std::int32_t tray_margin = 12;
// How long the start waits for a tray to take the icon in before it places the window without it.
inline constexpr std::chrono::milliseconds tray_embed_wait{2000};

// Builds the tray icon with its menu from the default window icon, keeps it, and shows the window
// once the icon is in a tray (or `tray_embed_wait` has passed), so that it opens next to the icon.
Result<Done> setup_app(WindowSystem& system, RgbaImage const& default_window_icon);

// Places the window next to the tray icon and brings it to the front.
void show_main_window(WindowSystem& system);

// Moves the window into the corner of the work area next to the taskbar; the anchor only chooses
// the monitor.
void place_main_window(WindowSystem& system, std::optional<PhysicalPoint> anchor);

// Where a window of that outer size goes on that monitor.
PhysicalPosition main_window_position(Monitor const& monitor, PixelSize window);

void handle_tray_event(WindowSystem& system, TrayEvent const& event);
void handle_menu_event(WindowSystem& system, MenuEvent const& event);

} // namespace quarvane
