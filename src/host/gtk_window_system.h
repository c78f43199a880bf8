#pragma once

#include "host/tray_icon.h"
#include "shell/window_system.h"

#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>

namespace quarvane {

// The window system over GTK 3 on X11: the window `main` is the given GtkWindow, tray icons are
// GtkStatusIcons. GDK's logical pixels become physical ones here. Close requests from the window
// manager reach `handle_window_event`; tray and menu events reach their handlers. Main thread only.
class GtkWindowSystem : public WindowSystem {
  public:
    // `identifier` names the application data folder; `end_loop` ends the event loop with a code
    // (gtk_main_quit when none is given).
    GtkWindowSystem(GtkWindow* main_window, std::string identifier,
                    std::function<void(int code)> end_loop = {});
    ~GtkWindowSystem() override;
    GtkWindowSystem(GtkWindowSystem const&) = delete;
    GtkWindowSystem& operator=(GtkWindowSystem const&) = delete;

    // The code that the last exit request asked for.
    int exit_code() const { return m_exit_code; }
    // The kept tray icon, for whoever needs to look at it; null before `setup_app`.
    TrayIcon const* tray_icon() const;

    Result<MenuItem> menu_item_new(std::string id, std::string text, bool enabled) override;
    Result<Menu> menu_new(std::vector<MenuItem> items) override;
    Result<TrayHandle> tray_build(TrayAttributes attributes) override;
    void manage_tray(TrayHandle tray) override;
    std::optional<TrayHandle> managed_tray() override;
    Result<std::optional<TrayRect>> tray_icon_rect(TrayHandle const& tray) override;
    void when_tray_embedded(TrayHandle const& tray, std::chrono::milliseconds limit,
                            std::function<void()> then) override;

    std::optional<Window> get_window(std::string_view label) override;
    Result<bool> window_is_visible(Window const& window) override;
    Result<PixelSize> window_outer_size(Window const& window) override;
    Result<double> window_scale_factor(Window const& window) override;
    Result<std::optional<Monitor>> monitor_from_point(Window const& window, double x, double y) override;
    Result<std::optional<Monitor>> current_monitor(Window const& window) override;
    Result<Done> window_set_position(Window const& window, std::int32_t x, std::int32_t y) override;
    Result<Done> window_show(Window const& window) override;
    Result<Done> window_unminimize(Window const& window) override;
    Result<Done> window_set_focus(Window const& window) override;
    Result<Done> window_hide(Window const& window) override;

    Result<Done> request_exit(int exit_code) override;
    void cleanup_before_exit() override;
    [[noreturn]] void process_exit(int exit_code) override;

    Result<std::filesystem::path> app_data_dir() override;
    Result<Done> notification_show(std::string const& title, std::string const& body) override;

  private:
    Result<GtkWindow*> window_for(Window const& window) const;
    void connect_window();
    static gboolean on_destroy_event(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);

    GtkWindow* m_window;
    std::string m_identifier;
    std::function<void(int code)> m_end_loop;
    std::map<std::uint64_t, std::unique_ptr<TrayIcon>> m_trays;
    std::uint64_t m_next_tray = 1;
    std::optional<TrayHandle> m_kept_tray;
    int m_exit_code = 0;
};

} // namespace quarvane
