/*
 * Wraps a GTK status icon and its popup menu, and turns the icon's button events into TrayEvents
 * for the caller. build checks the image and makes the icon, the menu and the TrayIcon. Only then
 * does it wire the menu items and button signals, because their callbacks point into that heap
 * object. when_embedded defers a callback through a self-deleting waiter that holds its own
 * reference to the icon.
 */
#include "host/tray_icon.h"

#include <memory>

namespace quarvane {

namespace {

// Data for one item's "activate" handler. The handler's destroy notify deletes it, so it lives
// exactly as long as the connection.
struct MenuItemTarget {
    std::string id;
    TrayIcon::MenuEventHandler* handler;
};

// g_bytes_new copies the pixels, so the pixbuf does not depend on image. Rows carry four bytes per
// pixel with no padding: a 16 x 16 image is 1024 bytes in rows of 64.
OwnedObject<GdkPixbuf> pixbuf_from(RgbaImage const& image) {
    OwnedBytes const bytes{g_bytes_new(image.pixels.data(), image.pixels.size())};
    return OwnedObject<GdkPixbuf>{
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4))};
}

// Buttons 1 and 3 are left and right; every other number, 2 or 8 alike, is reported as Middle.
MouseButton button_of(guint button) {
    switch (button) {
    case 1:
        return MouseButton::Left;
    case 3:
        return MouseButton::Right;
    default:
        return MouseButton::Middle;
    }
}

} // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(TrayAttributes const& attributes, TrayEventHandler on_tray,
                                                  MenuEventHandler on_menu) {
    auto const& image = attributes.image;
    // The product is taken in size_t. A 16 x 16 image must carry exactly 1024 bytes; zero in
    // either dimension is rejected.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return Error{"the tray icon's image is not " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " RGBA pixels"};

    // The icon keeps its own reference to the pixbuf, so the temporary one can go at the end of
    // this statement.
    OwnedObject<GtkStatusIcon> icon{gtk_status_icon_new_from_pixbuf(pixbuf_from(image).get())};
    gtk_status_icon_set_tooltip_text(icon.get(), attributes.tooltip.c_str());
    // Names the icon's own X window, so that it can be told apart from other tray icons.
    gtk_status_icon_set_title(icon.get(), attributes.tooltip.c_str());

    // A menu that pops up has no container to hold it: the tray keeps it.
    OwnedObject<GtkWidget> menu{GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))};
    // Created before the items are wired: each item's target points at its m_on_menu, whose
    // address stays fixed on the heap.
    std::unique_ptr<TrayIcon> tray{new TrayIcon(std::move(icon), std::move(menu),
                                                attributes.menu_on_left_click, std::move(on_tray),
                                                std::move(on_menu))};
    for (auto const& item : attributes.menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        auto* target = new MenuItemTarget{item.id, &tray->m_on_menu};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* target = static_cast<MenuItemTarget*>(data);
                (*target->handler)(MenuEvent{target->id});
            }),
            target, [](gpointer data, GClosure*) { delete static_cast<MenuItemTarget*>(data); },
            GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->m_menu.get()), widget);
    }
    gtk_widget_show_all(tray->m_menu.get());

    // Presses and releases share one handler that tells them apart by type. The destructor
    // disconnects both by the tray pointer passed here.
    g_signal_connect(tray->m_icon.get(), "button-press-event", G_CALLBACK(on_button), tray.get());
    g_signal_connect(tray->m_icon.get(), "button-release-event", G_CALLBACK(on_button), tray.get());
    return tray;
}

TrayIcon::TrayIcon(OwnedObject<GtkStatusIcon> icon, OwnedObject<GtkWidget> menu, bool menu_on_left_click,
                   TrayEventHandler on_tray, MenuEventHandler on_menu)
    : m_icon{std::move(icon)}, m_menu{std::move(menu)},
      m_menu_on_left_click{menu_on_left_click}, m_on_tray{std::move(on_tray)}, m_on_menu{std::move(on_menu)} {
}

TrayIcon::~TrayIcon() {
    // Handlers go first so no event reaches a half-destroyed tray. Hiding matters because a
    // pending EmbeddedWaiter may still hold the icon alive. Destroying the menu destroys its
    // items, which frees their targets.
    g_signal_handlers_disconnect_by_data(m_icon.get(), this);
    gtk_status_icon_set_visible(m_icon.get(), FALSE);
    gtk_widget_destroy(m_menu.get());
}

namespace {

// The pointer grab that a press starts sends the release to the icon's window wherever the pointer
// went; only a release over the icon is a click.
bool released_over_icon(GdkEventButton const* event) {
    // Presses, double presses and window-less events always pass. A release passes only if it lies
    // inside the window: x = -3 or x = width is outside.
    if (event->type != GDK_BUTTON_RELEASE || !event->window)
        return true;
    return event->x >= 0 && event->y >= 0 && event->x < gdk_window_get_width(event->window) &&
           event->y < gdk_window_get_height(event->window);
}

} // namespace

gboolean TrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    if (!released_over_icon(event))
        return TRUE;
    TrayEvent tray_event;
    // GDK sends an extra 2BUTTON_PRESS after the second ordinary press. A double click therefore
    // reaches the caller as Click Down, Click Up, Click Down, DoubleClick Down, Click Up.
    tray_event.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                          ? TrayEvent::Kind::DoubleClick
                          : TrayEvent::Kind::Click;
    tray_event.button = button_of(event->button);
    tray_event.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    // GDK speaks logical pixels; the shell works in physical ones.
    double const scale = event->window ? gdk_window_get_scale_factor(event->window) : 1;
    // With scale 2, root point (100, 40) becomes (200, 80). The rect stays in logical units, as
    // its Units field says.
    tray_event.position = {event->x_root * scale, event->y_root * scale};
    if (auto rect = self->rect())
        tray_event.rect = *rect;
    self->m_on_tray(tray_event);

    // The menu pops up only on release and is handed the event so that GTK places it at the
    // pointer.
    bool const opens_menu = event->button == 3 || (event->button == 1 && self->m_menu_on_left_click);
    if (event->type == GDK_BUTTON_RELEASE && opens_menu)
        gtk_menu_popup_at_pointer(GTK_MENU(self->m_menu.get()), reinterpret_cast<GdkEvent*>(event));
    // Handled here: the icon's own press handling would open the menu on the press.
    return TRUE;
}

std::optional<TrayRect> TrayIcon::rect() const {
    // Before a tray has taken the icon in, GTK answers a 1 x 1 rectangle at the screen's origin.
    GdkRectangle area;
    if (!is_embedded() || !gtk_status_icon_get_geometry(m_icon.get(), nullptr, &area, nullptr))
        return std::nullopt;
    return TrayRect{TrayRect::Units::Logical, double(area.x), double(area.y), double(area.width),
                    double(area.height)};
}

bool TrayIcon::is_embedded() const {
    return gtk_status_icon_is_embedded(m_icon.get());
}

// Lives until the first of the two ends it: the icon's "embedded" notification or the time-out.
struct TrayIcon::EmbeddedWaiter {
    OwnedObject<GtkStatusIcon> icon;
    std::function<void()> then;
    gulong notify = 0;
    guint timeout = 0;

    static void finish(EmbeddedWaiter* waiter) {
        g_signal_handler_disconnect(waiter->icon.get(), waiter->notify);
        if (waiter->timeout != 0)
            g_source_remove(waiter->timeout);
        // then is taken out before the waiter is deleted and called after. It may therefore
        // destroy the TrayIcon or start another wait.
        auto then = std::move(waiter->then);
        delete waiter;
        then();
    }
};

void TrayIcon::when_embedded(std::chrono::milliseconds limit, std::function<void()> then) {
    if (is_embedded())
        return then();
    // The waiter's own reference keeps the icon alive even if the TrayIcon is destroyed first, so
    // finish can always disconnect from it.
    auto* waiter = new EmbeddedWaiter{OwnedObject<GtkStatusIcon>{GTK_STATUS_ICON(g_object_ref(m_icon.get()))},
                                      std::move(then)};
    waiter->notify = g_signal_connect(m_icon.get(), "notify::embedded",
                                      G_CALLBACK(+[](GtkStatusIcon* icon, GParamSpec*, gpointer data) {
                                          if (gtk_status_icon_is_embedded(icon))
                                              EmbeddedWaiter::finish(static_cast<EmbeddedWaiter*>(data));
                                      }),
                                      waiter);
    waiter->timeout = g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer data) -> gboolean {
            auto* waiter = static_cast<EmbeddedWaiter*>(data);
            // Zeroed so that finish does not remove the source that returning G_SOURCE_REMOVE
            // already ends.
            waiter->timeout = 0;
            EmbeddedWaiter::finish(waiter);
            return G_SOURCE_REMOVE;
        },
        waiter);
}

unsigned long TrayIcon::x11_window_id() const {
    return gtk_status_icon_get_x11_window_id(m_icon.get());
}

void TrayIcon::set_visible(bool visible) {
    gtk_status_icon_set_visible(m_icon.get(), visible);
}

} // namespace quarvane
