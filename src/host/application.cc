/*
 * Builds and runs the GTK and WebKit window `main`. ApplicationBuilder gathers plugins, hooks, a
 * command handler and the automation setting; build opens the display, constructs the Application,
 * whose constructor links a DesktopHost and a Bridge, then merges the core operations with each
 * plugin's into one table for the bridge. run creates the window hidden, runs the setup hook once
 * and blocks in gtk_main until exit quits the loop. The window's GTK signals go to window_event
 * and to the bridge's window-focus event; the GTK pointers and the window system live in Parts and
 * stay null until create_main_window fills them.
 */
#include "host/application.h"

#include "host/core_operations.h"
#include "host/desktop_host.h"
#include "host/gtk_window_system.h"
#include "host/invoke_key.h"
#include "host/web_view.h"
#include "host_operations/glib_owners.h"
#include "shell/tray.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quarvane {

// Null until create_main_window; show, hide, focus and unminimize test window_system for this.
struct Application::Parts {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkWindowSystem> window_system;
};

namespace {

std::string main_page_uri(AppContext const& context) {
    return std::string{EmbeddedOrigin} + std::string{context.main_window.page};
}

Window main_window_handle() {
    return Window{std::string{MainWindowLabel}};
}

OwnedObject<GdkPixbuf> icon_pixbuf(DefaultWindowIcon icon) {
    // The bytes point at the icon data without copying it; the pixbuf takes its own reference to
    // them, so releasing this local keeps the pixels available.
    OwnedBytes const bytes{g_bytes_new_static(icon.data(), icon.size())};
    // RGBA with alpha, 8 bits a sample, a square of DefaultWindowIconSize pixels and 4 bytes a
    // pixel: a size of 32 gives 128-byte rows, and the data must hold size × size × 4 bytes.
    return OwnedObject<GdkPixbuf>{gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                            DefaultWindowIconSize, DefaultWindowIconSize,
                                                            DefaultWindowIconSize * 4)};
}

// Paints the widget in the page's colour from its first frame: a web view that has not drawn yet,
// and the window behind it, would otherwise flash the light theme's grey.
void paint_background(GtkWidget* widget, std::string_view colour) {
    GdkRGBA rgba;
    // A colour GDK cannot parse leaves the widget as it is.
    if (!gdk_rgba_parse(&rgba, std::string{colour}.c_str()))
        return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &rgba);
        return;
    }
    OwnedObject<GtkCssProvider> const css{gtk_css_provider_new()};
    std::string const rule = "* { background-color: " + std::string{colour} + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    // The style context keeps its own reference to the provider, so the rule stays after `css`
    // releases its reference here.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace

// The key is made once per builder; every application it builds gets the same one.
ApplicationBuilder::ApplicationBuilder() : m_invoke_key(make_invoke_key()) {}

ApplicationBuilder& ApplicationBuilder::register_plugin(Plugin plugin) {
    // Order matters only for the error text; any name served twice fails build.
    m_plugins.push_back(std::move(plugin));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    // Each of these setters replaces what an earlier call set; only the last hook or handler is
    // kept.
    m_setup = std::move(hook);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::on_window_event(WindowEventHandler handler) {
    m_window_event = std::move(handler);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::invoke_handler(CommandHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::automation(Automation automation) {
    m_automation = automation;
    return *this;
}

Result<std::unique_ptr<Application>> ApplicationBuilder::build(AppContext context) {
    // Without a display gtk_init_check returns false, and build answers an error rather than end
    // the program.
    if (!gtk_init_check(nullptr, nullptr))
        return Error{"failed to open the display (is DISPLAY set?)"};
    // The page is dark: the dialogs, menus and popups that GTK draws for it should be too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // Without a handler every call is declined by handing it back, so the bridge answers each one
    // as command not found.
    std::unique_ptr<Application> app{
        new Application(std::move(context), m_invoke_key, m_automation,
                        m_invoke_handler ? m_invoke_handler : CommandHandler{[](CommandCall call) {
                            return std::optional<CommandCall>{std::move(call)};
                        }})};
    // The core operations go in first, so a plugin that names one fails build as a duplicate
    // would.
    HostOperationTable operations = core_operations(*app, app->bridge(), app->context());
    PluginSetup const setup{*app, app->context(), app->host()};
    for (auto const& plugin : m_plugins) {
        if (!plugin.operations)
            continue;
        for (auto& [name, operation] : plugin.operations(setup)) {
            // emplace never overwrites; a false second means the name is taken, and the half-built
            // application is dropped.
            if (!operations.emplace(name, std::move(operation)).second)
                return Error{"plugin " + plugin.name + " serves " + name + ", which is already served"};
        }
    }
    app->m_bridge->serve(std::move(operations));
    app->m_setup = m_setup;
    app->m_window_event = m_window_event;
    return app;
}

Application::Application(AppContext context, std::string invoke_key, Automation automation,
                         CommandHandler commands)
    : m_context(std::move(context)), m_automation(automation), m_parts(std::make_unique<Parts>()) {
    // The host is made before the bridge, which needs it; attach then gives the host the bridge,
    // so each refers to the other.
    auto host = std::make_shared<DesktopHost>(*this);
    m_host = host;
    m_bridge = std::make_shared<Bridge>(std::move(invoke_key), m_context.allowed_plugin_commands,
                                        std::move(commands), m_host);
    host->attach(*m_bridge);
}

Application::~Application() = default;

GtkWindow* Application::gtk_window() const {
    return GTK_WINDOW(m_parts->window);
}

WebKitWebView* Application::web_view() const {
    return m_parts->view;
}

WindowSystem& Application::window_system() {
    return *m_parts->window_system;
}

void Application::create_main_window() {
    auto const& settings = m_context.main_window;
    auto* view = create_main_web_view(*this, m_context, *m_bridge, m_automation);
    m_parts->view = view;
    // Both the view and the window are painted, since either can show before the page draws.
    paint_background(GTK_WIDGET(view), settings.background);

    m_parts->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* const widget = m_parts->window;
    auto* window = GTK_WINDOW(widget);
    paint_background(widget, settings.background);
    gtk_window_set_title(window, settings.title.data());
    // The size request is the view's minimum, so the window cannot shrink below the configured
    // size.
    gtk_widget_set_size_request(GTK_WIDGET(view), settings.width, settings.height);
    gtk_window_set_default_size(window, settings.width, settings.height);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_icon(window, icon_pixbuf(m_context.default_window_icon).get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Returning TRUE stops GTK's default handler, which would destroy the window and, through
    // destroy, end the program.
    g_signal_connect(widget, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         bool vetoed = false;
                         static_cast<Application*>(data)->window_event(
                             WindowEvent{WindowEvent::Kind::CloseRequested, [&vetoed] { vetoed = true; }});
                         return vetoed;
                     }),
                     this);
    g_signal_connect(widget, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* app = static_cast<Application*>(data);
                         app->m_bridge->emit_event("window-focus", "true");
                         app->window_event(WindowEvent{WindowEvent::Kind::Focused});
                         // FALSE lets GTK's own focus handling run as well.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(widget, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Application*>(data)->m_bridge->emit_event("window-focus", "false");
                         return FALSE;
                     }),
                     this);
    // Something outside may destroy the X window; the program then ends rather than run without one.
    g_signal_connect(widget, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Application*>(data)->exit(0); }),
                     this);
    // Only the view is shown; the window stays hidden until show is called.
    gtk_widget_show(GTK_WIDGET(view));
    // Realized but not mapped: the window exists, hidden, before the setup hook runs.
    gtk_widget_realize(widget);
    webkit_web_view_load_uri(view, main_page_uri(m_context).c_str());
    // Made last, so window operations called before this point do nothing.
    m_parts->window_system = std::make_unique<GtkWindowSystem>(
        window, std::string{m_context.identity.identifier}, [this](int code) { exit(code); });
}

// Without a handler a close request hides the window and is vetoed, so only exit ends the loop.
void Application::window_event(WindowEvent const& event) {
    if (m_window_event) {
        m_window_event(*this, event);
    } else if (event.kind == WindowEvent::Kind::CloseRequested) {
        hide();
        event.prevent_close();
    }
}

Result<int> Application::run() {
    create_main_window();
    if (m_setup) {
        auto result = m_setup(*this);
        // A failing hook returns before gtk_main, so the loop never runs.
        if (!result)
            return Error{"error encountered during setup hook: " + result.error_text()};
    }
    gtk_main();
    // Whatever code the last exit call stored, 0 when exit was never called.
    return m_exit_code;
}

// The window operations are the window system's; they fail only for another window than `main`.
void Application::show() {
    if (m_parts->window_system)
        (void)m_parts->window_system->window_show(main_window_handle());
}

void Application::hide() {
    if (m_parts->window_system)
        (void)m_parts->window_system->window_hide(main_window_handle());
}

void Application::focus() {
    if (m_parts->window_system)
        (void)m_parts->window_system->window_set_focus(main_window_handle());
}

void Application::unminimize() {
    if (m_parts->window_system)
        (void)m_parts->window_system->window_unminimize(main_window_handle());
}

// The caller reads restart_requested after run returns.
void Application::restart() {
    m_restart = true;
    exit(0);
}

void Application::exit(int code) {
    m_exit_code = code;
    // Outside a running loop the code is only stored: an exit from the setup hook does not keep
    // run from entering gtk_main.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

} // namespace quarvane
