#include "application.h"

#include "asset_server.h"
#include "bridge_script.h"
#include "core_operations.h"
#include "desktop_host.h"
#include "invoke_key.h"
#include "operations/updater.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quarvane {

struct Application::Parts {
    WebKitWebContext* web_context = nullptr;
    WebKitWebView* view = nullptr;
};

namespace {

std::string main_page_uri(AppContext const& context) {
    return std::string{EmbeddedOrigin} + std::string{context.main_window.page};
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto const& context = *static_cast<AppContext const*>(user_data);
    char const* path = webkit_uri_scheme_request_get_path(request);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the embedded origin's own host answers; "quarvane://other/index.html" is not the page.
    bool const our_host = uri && std::string_view{uri}.starts_with(std::string{EmbeddedOrigin} + "/");
    auto asset = our_host ? serve_asset(context.assets, path ? path : "")
                          : ServedAsset{404, "text/plain", "Not found"};
    auto* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool stays_on_embedded_origin(char const* uri) {
    std::string_view const address = uri ? uri : "";
    // Frames written by the page itself inherit its origin.
    return address.starts_with(std::string{EmbeddedOrigin} + "/") || address == "about:blank" ||
           address == "about:srcdoc";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        if (!stays_on_embedded_origin(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void script_message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
    auto& bridge = *static_cast<Bridge*>(user_data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value))
        return;
    char* text = jsc_value_to_json(value, 0);
    if (!text)
        return;
    auto message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_discarded())
        bridge.handle_message(message);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Bridge*>(user_data)->start_page();
}

GdkPixbuf* icon_pixbuf(DefaultWindowIcon icon) {
    auto* bytes = g_bytes_new_static(icon.data(), icon.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, DefaultWindowIconSize,
                                             DefaultWindowIconSize, DefaultWindowIconSize * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace

ApplicationBuilder::ApplicationBuilder() : m_invoke_key(make_invoke_key()) {}

ApplicationBuilder& ApplicationBuilder::register_plugin(Plugin plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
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
    if (!gtk_init_check(nullptr, nullptr))
        return Error{"failed to open the display (is DISPLAY set?)"};
    std::unique_ptr<Application> app{
        new Application(std::move(context), m_invoke_key, m_automation,
                        m_invoke_handler ? m_invoke_handler : CommandHandler{[](CommandCall call) {
                            return std::optional<CommandCall>{std::move(call)};
                        }})};
    HostOperationTable operations = core_operations(*app);
    PluginSetup const setup{*app, app->context(), app->host()};
    for (auto const& plugin : m_plugins) {
        if (!plugin.operations)
            continue;
        for (auto& [name, operation] : plugin.operations(setup)) {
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
    m_host = std::make_shared<DesktopHost>(*this);
    m_bridge = std::make_shared<Bridge>(std::move(invoke_key), m_context.allowed_plugin_commands,
                                        std::move(commands), m_host);
}

Application::~Application() = default;

void Application::create_main_window() {
    auto const& settings = m_context.main_window;
    auto* web_context = webkit_web_context_new();
    m_parts->web_context = web_context;
    // Every redraw builds the page's images anew; without a memory cache for resources no longer
    // in use, each of them would be asked of the scheme handler and decoded again.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(web_context, EmbeddedScheme.data(), serve_scheme_request,
                                           &m_context, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, EmbeddedScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, EmbeddedScheme.data());

    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::quarvane", G_CALLBACK(script_message_received),
                     m_bridge.get());
    webkit_user_content_manager_register_script_message_handler(content, "quarvane");
    auto const script_text = bridge_script(m_bridge->invoke_key());
    auto* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    bool const automated = m_automation == Automation::On;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automated ? TRUE : FALSE, nullptr));
    m_parts->view = view;
    m_bridge->attach(view);
    auto* view_settings = webkit_web_view_get_settings(view);
    // The page is a plain form; compositing would only add memory.
    webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), m_bridge.get());

    if (automated) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(
            web_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* app = static_cast<Application*>(data);
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, app->context().identity.package_name.data());
                if (auto const version = parse_semantic_version(app->context().identity.version))
                    webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                                        static_cast<guint64>(version->minor),
                                                        static_cast<guint64>(version->patch));
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                     return GTK_WIDGET(static_cast<Application*>(data)->m_parts->view);
                                 }),
                                 app);
                // Killing the driver ends the session; the program goes with it.
                g_signal_connect(session, "will-close",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                     static_cast<Application*>(data)->exit(0);
                                 }),
                                 app);
            }),
            this);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             static_cast<Application*>(data)->exit(0);
                         }),
                         this);
    }

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, settings.title.data());
    gtk_widget_set_size_request(GTK_WIDGET(view), settings.width, settings.height);
    gtk_window_set_default_size(window, settings.width, settings.height);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    auto* icon = icon_pixbuf(m_context.default_window_icon);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(m_window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         bool vetoed = false;
                         static_cast<Application*>(data)->window_event(
                             WindowEvent{WindowEvent::Kind::CloseRequested, [&vetoed] { vetoed = true; }});
                         return vetoed;
                     }),
                     this);
    g_signal_connect(m_window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* app = static_cast<Application*>(data);
                         app->m_bridge->emit_event("window-focus", "true");
                         app->window_event(WindowEvent{WindowEvent::Kind::Focused});
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Application*>(data)->m_bridge->emit_event("window-focus", "false");
                         return FALSE;
                     }),
                     this);
    // Something outside may destroy the X window; the program then ends rather than run without one.
    g_signal_connect(m_window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Application*>(data)->exit(0); }),
                     this);
    gtk_widget_show(GTK_WIDGET(view));
    // Realized but not mapped: the window exists, hidden, before the setup hook runs.
    gtk_widget_realize(m_window);
    webkit_web_view_load_uri(view, main_page_uri(m_context).c_str());
    m_window_system = std::make_unique<GtkWindowSystem>(window, std::string{m_context.identity.identifier},
                                                        [this](int code) { exit(code); });
}

void Application::window_event(WindowEvent const& event) {
    if (m_window_event) {
        m_window_event(*this, event);
    } else if (event.kind == WindowEvent::Kind::CloseRequested) {
        hide_window();
        event.prevent_close();
    }
}

Result<int> Application::run() {
    create_main_window();
    if (m_setup) {
        auto result = m_setup(*this);
        if (!result)
            return Error{"error encountered during setup hook: " + result.error_text()};
    }
    gtk_main();
    return m_exit_code;
}

void Application::show_window() {
    if (m_window)
        gtk_widget_show(m_window);
}

void Application::hide_window() {
    if (m_window)
        gtk_widget_hide(m_window);
}

void Application::focus_window() {
    if (m_window)
        gtk_window_present(GTK_WINDOW(m_window));
}

void Application::unminimize_window() {
    if (m_window)
        gtk_window_deiconify(GTK_WINDOW(m_window));
}

void Application::restart() {
    m_restart = true;
    exit(0);
}

void Application::exit(int code) {
    m_exit_code = code;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

} // namespace quarvane
