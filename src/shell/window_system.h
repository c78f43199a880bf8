#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// A point on the screen in physical pixels.
struct PhysicalPoint {
    double x = 0;
    double y = 0;
};

// A rectangle in physical pixels.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(PhysicalPosition const&) const = default;
};

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A whole monitor and its work area (the monitor less the taskbar), both in physical pixels.
struct Monitor {
    PixelRect bounds;
    PixelRect work_area;
};

// The tray icon's rectangle as the window system reports it: in physical pixels, or in logical
// ones that the window's scale factor turns into physical.
struct TrayRect {
    enum class Units { Physical, Logical };
    Units units = Units::Physical;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
    PhysicalPoint position;
    TrayRect rect;
};

struct MenuEvent {
    std::string id;
};

// Only close requests are acted on; the other kinds are here so that every event has a name.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Resized, Moved, Focused, ScaleFactorChanged, Other };
    Kind kind = Kind::Other;
    // Keeps the window that asked to close.
    std::function<void()> prevent_close = [] {};
};

// 8 bits per channel, rows from the top, no padding.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuItem> items;
};

struct TrayAttributes {
    RgbaImage image;
    std::string tooltip;
    Menu menu;
    // Off: the menu opens on the right button's release only.
    bool menu_on_left_click = false;
};

// The built tray icon; keeping it keeps the icon in the notification area.
struct TrayHandle {
    std::uint64_t id = 0;
};

// The window that the shell works with, by its label.
struct Window {
    std::string label;
};

// What the shell asks of the window system. Every query and request may fail; the callers say
// which failures they drop. Positions and sizes are physical pixels.
class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    virtual Result<MenuItem> menu_item_new(std::string id, std::string text, bool enabled) = 0;
    virtual Result<Menu> menu_new(std::vector<MenuItem> items) = 0;
    virtual Result<TrayHandle> tray_build(TrayAttributes attributes) = 0;
    // The application's managed state for the tray: kept until the process ends.
    virtual void manage_tray(TrayHandle tray) = 0;
    virtual std::optional<TrayHandle> managed_tray() = 0;
    // None while the icon is not embedded in a tray.
    virtual Result<std::optional<TrayRect>> tray_icon_rect(TrayHandle const& tray) = 0;
    // Calls `then` once, on the main thread: as soon as the icon is embedded in a tray (at once when
    // it already is), or when `limit` has passed without that.
    virtual void when_tray_embedded(TrayHandle const& tray, std::chrono::milliseconds limit,
                                    std::function<void()> then) = 0;

    virtual std::optional<Window> get_window(std::string_view label) = 0;
    virtual Result<bool> window_is_visible(Window const& window) = 0;
    virtual Result<PixelSize> window_outer_size(Window const& window) = 0;
    virtual Result<double> window_scale_factor(Window const& window) = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point(Window const& window, double x, double y) = 0;
    virtual Result<std::optional<Monitor>> current_monitor(Window const& window) = 0;
    virtual Result<Done> window_set_position(Window const& window, std::int32_t x, std::int32_t y) = 0;
    virtual Result<Done> window_show(Window const& window) = 0;
    virtual Result<Done> window_unminimize(Window const& window) = 0;
    virtual Result<Done> window_set_focus(Window const& window) = 0;
    virtual Result<Done> window_hide(Window const& window) = 0;

    // Ends the event loop, after which the process exits with the code; fails when the loop is gone.
    virtual Result<Done> request_exit(int exit_code) = 0;
    virtual void cleanup_before_exit() = 0;
    [[noreturn]] virtual void process_exit(int exit_code) = 0;

    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // A desktop notification; it must not hold up the caller's thread.
    virtual Result<Done> notification_show(std::string const& title, std::string const& body) = 0;
};

} // namespace quarvane
