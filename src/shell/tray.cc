/*
 * Builds the tray icon and its menu, places the main window in a corner of a monitor's work area
 * beside the taskbar, and reacts to tray clicks and menu choices. Placement first picks a monitor,
 * from an anchor point when one works (the icon's centre or the click position) and otherwise from
 * the window's current monitor. It then computes each axis on its own. Showing places the window,
 * then shows, unminimizes and focuses it, and a left-button release on the icon toggles it. Quit
 * asks the event loop to end and exits the process directly only when that request fails.
 */
#include "shell/tray.h"

#include <algorithm>
#include <limits>

namespace quarvane {

namespace {

// One axis: next to a taskbar at the low edge, otherwise against the far edge.
std::int32_t place_on_axis(std::int32_t monitor_start, std::int32_t work_start, std::uint32_t work_extent,
                           std::uint32_t window_extent) {
    std::int64_t const start = work_start;
    // A work area that starts after the monitor does means a taskbar on that low edge, so the
    // window goes a margin past it; otherwise it goes a margin short of the far end. With work x
    // 0, width 1920 and a window 400 wide: 0 + 1920 - 400 - 12 = 1508.
    std::int64_t position = work_start > monitor_start ? start + tray_margin
                                                       : start + std::int64_t{work_extent} -
                                                             std::int64_t{window_extent} - tray_margin;
    // The sum is done in 64 bits and then clamped, so extents near the uint32 maximum cannot wrap
    // the int32 result.
    position = std::clamp<std::int64_t>(position, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(position);
}

std::optional<Monitor> monitor_for(WindowSystem& system, Window const& window,
                                   std::optional<PhysicalPoint> anchor) {
    if (anchor) {
        auto at_anchor = system.monitor_from_point(window, anchor->x, anchor->y);
        // Both a failed query and a point that lies on no monitor fall through to the window's
        // current monitor.
        if (at_anchor && *at_anchor)
            return **at_anchor;
    }
    auto current = system.current_monitor(window);
    if (current && *current)
        return **current;
    return std::nullopt;
}

// The centre of the tray icon in physical pixels, when the icon can say where it is.
std::optional<PhysicalPoint> tray_anchor(WindowSystem& system) {
    auto tray = system.managed_tray();
    if (!tray)
        return std::nullopt;
    auto rect = system.tray_icon_rect(*tray);
    if (!rect || !*rect)
        return std::nullopt;
    TrayRect area = **rect;
    // A logical rectangle is scaled by the main window's factor, or by 1 when the window or its
    // factor is unavailable, so the centre ends up in physical pixels like a click position.
    if (area.units == TrayRect::Units::Logical) {
        double scale = 1.0;
        if (auto window = system.get_window(MainWindowLabel)) {
            if (auto factor = system.window_scale_factor(*window))
                scale = *factor;
        }
        area.x *= scale;
        area.y *= scale;
        area.width *= scale;
        area.height *= scale;
    }
    return PhysicalPoint{area.x + area.width * 0.5, area.y + area.height * 0.5};
}

} // namespace

PhysicalPosition main_window_position(Monitor const& monitor, PixelSize window) {
    return {place_on_axis(monitor.bounds.x, monitor.work_area.x, monitor.work_area.width, window.width),
            place_on_axis(monitor.bounds.y, monitor.work_area.y, monitor.work_area.height, window.height)};
}

Result<Done> setup_app(WindowSystem& system, RgbaImage const& default_window_icon) {
    auto show = TRY(system.menu_item_new(std::string{ShowMenuItemId}, std::string{ShowMenuItemText}, true));
    auto quit = TRY(system.menu_item_new(std::string{QuitMenuItemId}, std::string{QuitMenuItemText}, true));
    auto menu = TRY(system.menu_new({std::move(show), std::move(quit)}));

    auto tray = TRY(system.tray_build(TrayAttributes{.image = default_window_icon,
                                                     .tooltip = std::string{TrayTooltip},
                                                     .menu = std::move(menu),
                                                     .menu_on_left_click = false}));
    // Handing the tray over as managed state keeps the icon alive and lets tray_anchor find it
    // again later.
    system.manage_tray(tray);

    // Until a tray has taken the icon in, the icon has no place to open the window next to.
    system.when_tray_embedded(tray, tray_embed_wait, [&system] { show_main_window(system); });
    return Done{};
}

void show_main_window(WindowSystem& system) {
    place_main_window(system, tray_anchor(system));
    auto window = system.get_window(MainWindowLabel);
    if (!window)
        return;
    // Each step is worth trying whatever became of the one before.
    (void)system.window_show(*window);
    (void)system.window_unminimize(*window);
    (void)system.window_set_focus(*window);
}

void place_main_window(WindowSystem& system, std::optional<PhysicalPoint> anchor) {
    auto window = system.get_window(MainWindowLabel);
    if (!window)
        return;
    auto size = system.window_outer_size(*window);
    if (!size)
        return;
    auto monitor = monitor_for(system, *window, anchor);
    if (!monitor)
        return;
    auto position = main_window_position(*monitor, *size);
    (void)system.window_set_position(*window, position.x, position.y);
}

void handle_tray_event(WindowSystem& system, TrayEvent const& event) {
    if (event.kind != TrayEvent::Kind::Click || event.button != MouseButton::Left ||
        event.state != ButtonState::Up)
        return;

    auto is_visible = [&](Window const& window) {
        auto visible = system.window_is_visible(window);
        return visible && *visible;
    };

    // The click's monitor becomes the window's, so a later placement without the icon's
    // rectangle still lands where the user clicked.
    auto window = system.get_window(MainWindowLabel);
    // A visible window is about to be hidden, so it is not moved first.
    if (!window || !is_visible(*window))
        place_main_window(system, event.position);

    window = system.get_window(MainWindowLabel);
    if (!window)
        return;
    if (is_visible(*window))
        (void)system.window_hide(*window);
    else
        show_main_window(system);
}

void handle_menu_event(WindowSystem& system, MenuEvent const& event) {
    if (event.id == ShowMenuItemId) {
        show_main_window(system);
    } else if (event.id == QuitMenuItemId) {
        // When the exit request succeeds, the event loop ends the process itself; only when it
        // fails does the code clean up and exit here.
        if (system.request_exit(0))
            return;
        system.cleanup_before_exit();
        system.process_exit(0);
    }
}

} // namespace quarvane
