#pragma once

#include "host_operations/glib_owners.h"
#include "shell/window_system.h"

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>

namespace quarvane {

// A notification-area icon (XEmbed) with its context menu. Button presses and releases arrive as
// tray events in physical pixels; the menu opens when the right button is released over the icon.
class TrayIcon {
  public:
    using TrayEventHandler = std::function<void(TrayEvent const&)>;
    using MenuEventHandler = std::function<void(MenuEvent const&)>;

    // Fails when the image is not width x height RGBA pixels.
    static Result<std::unique_ptr<TrayIcon>> build(TrayAttributes const& attributes, TrayEventHandler on_tray,
                                                   MenuEventHandler on_menu);
    ~TrayIcon();
    TrayIcon(TrayIcon const&) = delete;
    TrayIcon& operator=(TrayIcon const&) = delete;

    // The icon's rectangle in logical pixels; none while it is not embedded in a tray.
    std::optional<TrayRect> rect() const;
    bool is_embedded() const;
    // Calls `then` once: when the icon is embedded (at once when it is), or after `limit`.
    void when_embedded(std::chrono::milliseconds limit, std::function<void()> then);
    // The X window of the icon, 0 before it is embedded.
    unsigned long x11_window_id() const;
    void set_visible(bool visible);

  private:
    TrayIcon(OwnedObject<GtkStatusIcon> icon, OwnedObject<GtkWidget> menu, bool menu_on_left_click,
             TrayEventHandler on_tray, MenuEventHandler on_menu);
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    struct EmbeddedWaiter;

    OwnedObject<GtkStatusIcon> m_icon;
    OwnedObject<GtkWidget> m_menu;
    bool m_menu_on_left_click;
    TrayEventHandler m_on_tray;
    MenuEventHandler m_on_menu;
};

} // namespace quarvane
