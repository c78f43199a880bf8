/*
 * A display-free WindowSystem for tests: each call that changes something appends one line to
 * `requests` before it answers, and a call named in `failing` returns an Error instead of its
 * value. Queries answer from the public fields, while a successful show, hide or move writes back
 * into `visible` and `current`, so later queries see the change. A tray wait stays pending in
 * `m_embedded_waiter` until the test calls embed_tray or end_tray_wait. process_exit throws
 * ProcessExit, so the test keeps running after an exit.
 */
#pragma once

#include "shell/window_system.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarvane::testing {

// A window system without a display: it answers from its fields and records every request, in
// order, as "show main", "move main 1488 408", "notify TITLE|BODY". Queries are not recorded.
// An operation named in `failing` answers an error ("window_hide", "tray_icon_rect", ...).
class RecordingWindowSystem : public WindowSystem {
  public:
    // Thrown in place of ending the process, so that a test sees the exit.
    struct ProcessExit {
        int code;
    };

    bool window_exists = true;
    bool visible = false;
    PixelSize outer_size{420, 620};
    double scale_factor = 1.0;
    // A single monitor whose second rectangle is 40 pixels shorter than its bounds; tests add
    // entries for several monitors.
    std::vector<Monitor> monitors{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    // The monitor the window is on, as an index into `monitors`; none when out of range.
    std::size_t current = 0;
    // The icon's rectangle once it is embedded; none before.
    std::optional<TrayRect> tray_rect;
    bool tray_embedded = true;
    std::filesystem::path data_dir;
    // Operation names as they are spelled in the Error text, such as "window_show"; a name here
    // makes that call fail every time, not just once.
    std::set<std::string> failing;

    // Every request line in call order; lines made by request() carry " (failed)" when the call
    // fails, while menu and tray-build lines do not mark failure.
    std::vector<std::string> requests;
    // The attributes of each successful tray_build, in order; a failed build adds none.
    std::vector<TrayAttributes> built_trays;

    Result<MenuItem> menu_item_new(std::string id, std::string text, bool enabled) override {
        // Recorded before the failure check, so a failing call still leaves its line.
        requests.push_back("menu-item " + id + " " + text + (enabled ? "" : " disabled"));
        if (auto error = failure("menu_item_new"))
            return *error;
        return MenuItem{std::move(id), std::move(text), enabled};
    }
    Result<Menu> menu_new(std::vector<MenuItem> items) override {
        requests.push_back("menu " + std::to_string(items.size()));
        if (auto error = failure("menu_new"))
            return *error;
        return Menu{std::move(items)};
    }
    Result<TrayHandle> tray_build(TrayAttributes attributes) override {
        requests.push_back("tray-build");
        if (auto error = failure("tray_build"))
            return *error;
        built_trays.push_back(std::move(attributes));
        // Every build returns the same handle id, so handles alone cannot tell two trays apart.
        return TrayHandle{7};
    }
    void manage_tray(TrayHandle tray) override {
        requests.push_back("manage-tray " + std::to_string(tray.id));
        // Replaces any tray managed before; managed_tray then returns this one.
        m_tray = tray;
    }
    std::optional<TrayHandle> managed_tray() override { return m_tray; }
    Result<std::optional<TrayRect>> tray_icon_rect(TrayHandle const&) override {
        if (auto error = failure("tray_icon_rect"))
            return *error;
        // A tray that is not embedded answers no rectangle even when tray_rect is set, in step
        // with the wait in when_tray_embedded.
        return tray_embedded ? tray_rect : std::nullopt;
    }
    // Waits, recorded as "wait-tray 2000", only while the icon is not embedded.
    void when_tray_embedded(TrayHandle const&, std::chrono::milliseconds limit,
                            std::function<void()> then) override {
        // Already embedded: the callback runs at once and nothing is recorded.
        if (tray_embedded)
            return then();
        requests.push_back("wait-tray " + std::to_string(limit.count()));
        // Only one wait is kept: a second call before the first ends replaces the first callback,
        // which then never runs.
        m_embedded_waiter = std::move(then);
    }
    // A tray takes the icon in, or the wait's limit passes without one.
    void embed_tray() {
        tray_embedded = true;
        end_tray_wait();
    }
    void end_tray_wait() {
        // Cleared before the call, so a callback that starts a new wait keeps it instead of having
        // it wiped; with no wait pending this does nothing.
        if (auto then = std::exchange(m_embedded_waiter, nullptr))
            then();
    }

    std::optional<Window> get_window(std::string_view label) override {
        // Only the label "main" names a window, and only while window_exists holds.
        if (!window_exists || label != "main")
            return std::nullopt;
        return Window{std::string{label}};
    }
    Result<bool> window_is_visible(Window const&) override {
        if (auto error = failure("window_is_visible"))
            return *error;
        return visible;
    }
    Result<PixelSize> window_outer_size(Window const&) override {
        if (auto error = failure("window_outer_size"))
            return *error;
        return outer_size;
    }
    Result<double> window_scale_factor(Window const&) override {
        if (auto error = failure("window_scale_factor"))
            return *error;
        return scale_factor;
    }
    Result<std::optional<Monitor>> monitor_from_point(Window const&, double x, double y) override {
        if (auto error = failure("monitor_from_point"))
            return *error;
        for (auto const& monitor : monitors) {
            auto const& b = monitor.bounds;
            // Half-open bounds: a point on the right or bottom edge is not on this monitor, e.g. x
            // = 1920 misses a monitor at x 0 with width 1920. The sums are done in double so large
            // bounds cannot overflow.
            if (x >= b.x && y >= b.y && x < double(b.x) + b.width && y < double(b.y) + b.height)
                return std::optional<Monitor>{monitor};
        }
        return std::optional<Monitor>{};
    }
    Result<std::optional<Monitor>> current_monitor(Window const&) override {
        if (auto error = failure("current_monitor"))
            return *error;
        // An out-of-range index answers no monitor rather than an error.
        if (current >= monitors.size())
            return std::optional<Monitor>{};
        return std::optional<Monitor>{monitors[current]};
    }
    // A moved window is on the monitor that holds its new corner, as with a real window system.
    Result<Done> window_set_position(Window const& window, std::int32_t x, std::int32_t y) override {
        auto result = request("window_set_position",
                              "move " + window.label + " " + std::to_string(x) + " " + std::to_string(y));
        if (result) {
            // Every monitor is checked, so with overlapping bounds the last match wins, and a
            // corner on no monitor leaves `current` as it was. With the default monitor, "move
            // main 1488 408" keeps current at 0.
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                auto const& b = monitors[i].bounds;
                // Widened to 64 bits so that x plus width cannot overflow int32.
                if (x >= b.x && y >= b.y && x < std::int64_t{b.x} + b.width &&
                    y < std::int64_t{b.y} + b.height)
                    current = i;
            }
        }
        return result;
    }
    Result<Done> window_show(Window const& window) override {
        auto result = request("window_show", "show " + window.label);
        // Only a successful show changes visibility; a failing one leaves it as it was.
        if (result)
            visible = true;
        return result;
    }
    Result<Done> window_unminimize(Window const& window) override {
        return request("window_unminimize", "unminimize " + window.label);
    }
    Result<Done> window_set_focus(Window const& window) override {
        return request("window_set_focus", "focus " + window.label);
    }
    Result<Done> window_hide(Window const& window) override {
        auto result = request("window_hide", "hide " + window.label);
        if (result)
            visible = false;
        return result;
    }

    Result<Done> request_exit(int exit_code) override {
        return request("request_exit", "request-exit " + std::to_string(exit_code));
    }
    // Never fails: naming it in `failing` has no effect.
    void cleanup_before_exit() override { requests.push_back("cleanup"); }
    [[noreturn]] void process_exit(int exit_code) override {
        requests.push_back("process-exit " + std::to_string(exit_code));
        // Recorded first, so the line is already in `requests` when the test catches ProcessExit.
        throw ProcessExit{exit_code};
    }

    Result<std::filesystem::path> app_data_dir() override {
        if (auto error = failure("app_data_dir"))
            return *error;
        return data_dir;
    }
    Result<Done> notification_show(std::string const& title, std::string const& body) override {
        return request("notification_show", "notify " + title + "|" + body);
    }

    // Records the close veto of a window event in the same sequence.
    WindowEvent close_request() {
        // The veto callback records "prevent-close" only when the code under test calls it, which
        // places it among the other requests in the order it happened.
        return WindowEvent{WindowEvent::Kind::CloseRequested,
                           [this] { requests.push_back("prevent-close"); }};
    }

  private:
    // Gives the Error text "<operation> failed" that tests compare against.
    std::optional<Error> failure(std::string const& operation) const {
        if (failing.contains(operation))
            return Error{operation + " failed"};
        return std::nullopt;
    }
    Result<Done> request(std::string const& operation, std::string line) {
        // The suffix and the failure both come from `failing`, so the recorded line and the
        // returned Error always agree.
        requests.push_back(std::move(line) + (failing.contains(operation) ? " (failed)" : ""));
        if (auto error = failure(operation))
            return *error;
        return Done{};
    }

    std::optional<TrayHandle> m_tray;
    // Empty while no tray wait is pending.
    std::function<void()> m_embedded_waiter;
};

} // namespace quarvane::testing
