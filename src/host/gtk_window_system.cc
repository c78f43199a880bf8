/*
 * Maps the WindowSystem calls onto one GtkWindow and a set of tray icons, on the main thread.
 * Window calls go through window_for, which answers an error once the widget's destroy signal has
 * cleared m_window. GDK sizes and positions are logical; they are multiplied by the widget's scale
 * factor on the way out and divided by it on the way in. Tray icons live in m_trays under ids
 * counted up from 1, and one of them can be kept by handle. Exit comes in three calls:
 * request_exit ends the loop, cleanup_before_exit drops trays and the window, process_exit ends
 * the process.
 */
#include "host/gtk_window_system.h"

#include "host_operations/notifications.h"
#include "shell/close_to_tray.h"
#include "shell/tray.h"

#include <cmath>
#include <cstdlib>

namespace quarvane {

namespace {

// Negative sizes become 0 before scaling; at scale 2 a logical rect at x 100 with width 800
// becomes x 200 with width 1600.
PixelRect physical(GdkRectangle const& logical, int scale) {
    return {logical.x * scale, logical.y * scale,
            static_cast<std::uint32_t>(std::max(0, logical.width) * scale),
            static_cast<std::uint32_t>(std::max(0, logical.height) * scale)};
}

Monitor monitor_of(GdkMonitor* monitor) {
    int const scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle work_area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    return {physical(geometry, scale), physical(work_area, scale)};
}

// A monitor index that answers null is skipped, so the list can be shorter than the count.
std::vector<Monitor> monitors_of(GdkDisplay* display) {
    std::vector<Monitor> monitors;
    int const count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
            monitors.push_back(monitor_of(monitor));
    }
    return monitors;
}

// Half-open: for bounds at x 0 with width 1920, x 1919.5 is inside and x 1920 is not. The sums are
// taken in double so the signed and unsigned fields are not mixed in integer arithmetic.
bool contains(PixelRect const& rect, double x, double y) {
    return x >= rect.x && y >= rect.y && x < double(rect.x) + rect.width && y < double(rect.y) + rect.height;
}

// Length of the shared stretch of two spans; spans 0+100 and 50+150 share min(100, 200) - max(0,
// 50) = 50, and disjoint spans give a negative that is clamped to 0.
std::int64_t overlap(std::int64_t start_a, std::int64_t extent_a, std::int64_t start_b,
                     std::int64_t extent_b) {
    return std::max<std::int64_t>(0, std::min(start_a + extent_a, start_b + extent_b) -
                                         std::max(start_a, start_b));
}

Error no_window() {
    return Error{"the window is gone"};
}

} // namespace

GtkWindowSystem::GtkWindowSystem(GtkWindow* main_window, std::string identifier,
                                 std::function<void(int code)> end_loop)
    : m_window{main_window}, m_identifier{std::move(identifier)}, m_end_loop{std::move(end_loop)} {
    connect_window();
}

GtkWindowSystem::~GtkWindowSystem() {
    // on_destroy clears m_window, so handlers are disconnected only from a widget that still
    // exists.
    if (m_window)
        g_signal_handlers_disconnect_by_data(m_window, this);
}

void GtkWindowSystem::connect_window() {
    g_signal_connect(m_window, "destroy-event", G_CALLBACK(on_destroy_event), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
}

// Another X client destroyed the window's X window. The widget stays, hidden, and gets a new X
// window the next time it is shown.
gboolean GtkWindowSystem::on_destroy_event(GtkWidget* widget, GdkEvent*, gpointer) {
    // Hiding and unrealizing run from a high-priority idle rather than inside the handler; the
    // extra reference keeps the widget alive until then, and g_object_unref drops it afterwards.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            auto* widget = static_cast<GtkWidget*>(data);
            gtk_widget_hide(widget);
            gtk_widget_unrealize(widget);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
    // TRUE marks the event as handled, so no further handler acts on it.
    return TRUE;
}

void GtkWindowSystem::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowSystem*>(data);
    // From here on window_for and get_window answer that there is no window.
    self->m_window = nullptr;
}

TrayIcon const* GtkWindowSystem::tray_icon() const {
    // Also null when the kept handle names no icon in m_trays.
    if (!m_kept_tray)
        return nullptr;
    auto found = m_trays.find(m_kept_tray->id);
    return found == m_trays.end() ? nullptr : found->second.get();
}

Result<MenuItem> GtkWindowSystem::menu_item_new(std::string id, std::string text, bool enabled) {
    return MenuItem{std::move(id), std::move(text), enabled};
}

Result<Menu> GtkWindowSystem::menu_new(std::vector<MenuItem> items) {
    return Menu{std::move(items)};
}

Result<TrayHandle> GtkWindowSystem::tray_build(TrayAttributes attributes) {
    auto icon = TRY(TrayIcon::build(
        attributes, [this](TrayEvent const& event) { handle_tray_event(*this, event); },
        [this](MenuEvent const& event) { handle_menu_event(*this, event); }));
    // Ids count up from 1 and are never handed out twice, so an old handle cannot find a newer
    // icon.
    TrayHandle handle{m_next_tray++};
    m_trays.emplace(handle.id, std::move(icon));
    return handle;
}

void GtkWindowSystem::manage_tray(TrayHandle tray) {
    m_kept_tray = tray;
}

std::optional<TrayHandle> GtkWindowSystem::managed_tray() {
    return m_kept_tray;
}

Result<std::optional<TrayRect>> GtkWindowSystem::tray_icon_rect(TrayHandle const& tray) {
    auto found = m_trays.find(tray.id);
    if (found == m_trays.end())
        return Error{"the tray icon is gone"};
    return found->second->rect();
}

void GtkWindowSystem::when_tray_embedded(TrayHandle const& tray, std::chrono::milliseconds limit,
                                         std::function<void()> then) {
    auto found = m_trays.find(tray.id);
    // An unknown tray runs `then` at once instead of waiting.
    if (found == m_trays.end())
        return then();
    found->second->when_embedded(limit, std::move(then));
}

std::optional<Window> GtkWindowSystem::get_window(std::string_view label) {
    // Only the label "main" exists, and only while the widget has not been destroyed.
    if (!m_window || label != MainWindowLabel)
        return std::nullopt;
    return Window{std::string{label}};
}

Result<GtkWindow*> GtkWindowSystem::window_for(Window const& window) const {
    if (!m_window || window.label != MainWindowLabel)
        return no_window();
    return m_window;
}

Result<bool> GtkWindowSystem::window_is_visible(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    return bool(gtk_widget_get_visible(GTK_WIDGET(gtk_window)));
}

Result<PixelSize> GtkWindowSystem::window_outer_size(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    int const scale = gtk_widget_get_scale_factor(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkRectangle outer{};
    // The frame is known once the window manager has the window; before that the window is all.
    if (gdk_window && gtk_widget_get_mapped(widget)) {
        // Frame extents include the window manager's decorations; the fallback size does not. At
        // scale 2 a logical 400x300 answers 800x600.
        gdk_window_get_frame_extents(gdk_window, &outer);
    } else {
        gtk_window_get_size(gtk_window, &outer.width, &outer.height);
    }
    return PixelSize{static_cast<std::uint32_t>(std::max(0, outer.width) * scale),
                     static_cast<std::uint32_t>(std::max(0, outer.height) * scale)};
}

Result<double> GtkWindowSystem::window_scale_factor(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    return double(gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window)));
}

Result<std::optional<Monitor>> GtkWindowSystem::monitor_from_point(Window const& window, double x, double y) {
    auto* gtk_window = TRY(window_for(window));
    for (auto const& monitor : monitors_of(gtk_widget_get_display(GTK_WIDGET(gtk_window)))) {
        if (contains(monitor.bounds, x, y))
            return std::optional<Monitor>{monitor};
    }
    return std::optional<Monitor>{};
}

Result<std::optional<Monitor>> GtkWindowSystem::current_monitor(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    // Also right for a hidden window: GTK answers the position it will map the window at.
    int const scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window));
    // Position and size are logical; `area` holds them in physical pixels so they compare with
    // monitor bounds.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    gtk_window_get_size(gtk_window, &width, &height);
    PixelRect const area = physical({x, y, width, height}, scale);

    // The monitor sharing the most area wins. A window at 1800,0 sized 400x300 at scale 1, over
    // monitors at x 0 and x 1920 each 1920 wide, shares 120*300 = 36000 with the first and 280*300
    // = 84000 with the second, so the second is answered. The strict comparison keeps the earlier
    // monitor on a tie and answers none when nothing overlaps.
    std::optional<Monitor> best;
    std::int64_t best_overlap = 0;
    for (auto const& monitor : monitors_of(gtk_widget_get_display(GTK_WIDGET(gtk_window)))) {
        auto const& b = monitor.bounds;
        std::int64_t const shared =
            overlap(area.x, area.width, b.x, b.width) * overlap(area.y, area.height, b.y, b.height);
        if (shared > best_overlap) {
            best = monitor;
            best_overlap = shared;
        }
    }
    return best;
}

Result<Done> GtkWindowSystem::window_set_position(Window const& window, std::int32_t x, std::int32_t y) {
    auto* gtk_window = TRY(window_for(window));
    double const scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window));
    // Physical to logical: at scale 2, x 301 becomes floor(150.5) = 150, and x -1 becomes -1
    // because floor rounds down, not toward zero.
    gtk_window_move(gtk_window, static_cast<int>(std::floor(x / scale)),
                    static_cast<int>(std::floor(y / scale)));
    return Done{};
}

Result<Done> GtkWindowSystem::window_show(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    gtk_widget_show(GTK_WIDGET(gtk_window));
    return Done{};
}

Result<Done> GtkWindowSystem::window_unminimize(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    gtk_window_deiconify(gtk_window);
    return Done{};
}

Result<Done> GtkWindowSystem::window_set_focus(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    // The time of the event being handled, or GDK_CURRENT_TIME outside one, goes with the request
    // to the window manager.
    gtk_window_present_with_time(gtk_window, gtk_get_current_event_time());
    return Done{};
}

Result<Done> GtkWindowSystem::window_hide(Window const& window) {
    auto* gtk_window = TRY(window_for(window));
    gtk_widget_hide(GTK_WIDGET(gtk_window));
    return Done{};
}

Result<Done> GtkWindowSystem::request_exit(int exit_code) {
    // Without a running gtk_main there is no loop to end, so the call fails and the code is not
    // recorded.
    if (gtk_main_level() == 0)
        return Error{"the event loop is not running"};
    // Stored before the loop ends so exit_code() answers it after gtk_main returns.
    m_exit_code = exit_code;
    if (m_end_loop)
        m_end_loop(exit_code);
    else
        gtk_main_quit();
    return Done{};
}

void GtkWindowSystem::cleanup_before_exit() {
    // Trays go first; destroying the widget then fires on_destroy, which clears m_window so later
    // calls see no window.
    m_trays.clear();
    if (m_window)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

void GtkWindowSystem::process_exit(int exit_code) {
    // std::exit runs static destructors and atexit handlers, but not the destructors of objects on
    // any stack.
    std::exit(exit_code);
}

Result<std::filesystem::path> GtkWindowSystem::app_data_dir() {
    return app_data_dir_for(m_identifier);
}

Result<Done> GtkWindowSystem::notification_show(std::string const& title, std::string const& body) {
    // Nobody waits for the hint: a failure to show it changes nothing.
    show_notification(title, body, [](Result<Done> const&) {});
    return Done{};
}

} // namespace quarvane
