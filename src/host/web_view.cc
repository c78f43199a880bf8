/*
 * Builds the program's single WebKit view in a private web context. A custom scheme handler serves
 * the bundled assets, and a policy handler drops new windows and navigation off the embedded
 * origin. Script messages named "quarvane" go to the Bridge, and each committed load restarts the
 * bridge's page. In automation runs, a WebDriver session is bound to that same view and ends the
 * program when it closes. ViewOwner is the state shared by the context-level handlers; its
 * lifetime is tied to the web context.
 */
#include "host/web_view.h"

#include "base/semantic_version.h"
#include "host/asset_server.h"
#include "host/bridge_script.h"
#include "host_operations/glib_owners.h"

#include <webkit2/webkit2.h>

namespace quarvane {

namespace {

using OwnedUserScript = GlibOwned<WebKitUserScript, webkit_user_script_unref>;
using OwnedApplicationInfo = GlibOwned<WebKitApplicationInfo, webkit_application_info_unref>;

// What the web context's handlers reach; the web context owns it.
struct ViewOwner {
    // References only: the window and the AppContext must outlive the web context that owns this
    // struct.
    MainWindow& window;
    AppContext const& context;
};

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto const& context = static_cast<ViewOwner*>(user_data)->context;
    char const* path = webkit_uri_scheme_request_get_path(request);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the embedded origin's own host answers; "quarvane://other/index.html" is not the page.
    bool const our_host = uri && std::string_view{uri}.starts_with(std::string{EmbeddedOrigin} + "/");
    // A missing path is served as the empty path; any other host gets a plain-text 404 without
    // touching the assets.
    auto asset = our_host ? serve_asset(context.assets, path ? path : "")
                          : ServedAsset{404, "text/plain", "Not found"};
    // g_bytes_new copies the body, so the response stays valid after asset goes out of scope at
    // the end of this function.
    OwnedBytes const bytes{g_bytes_new(asset.body.data(), asset.body.size())};
    OwnedObject<GInputStream> const stream{g_memory_input_stream_new_from_bytes(bytes.get())};
    OwnedObject<WebKitURISchemeResponse> const response{
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size()))};
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), asset.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool stays_on_embedded_origin(char const* uri) {
    // A null URI becomes empty and so is refused.
    std::string_view const address = uri ? uri : "";
    // Frames written by the page itself inherit its origin.
    return address.starts_with(std::string{EmbeddedOrigin} + "/") || address == "about:blank" ||
           address == "about:srcdoc";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    // Popups and window.open are refused outright, whatever their target.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        // Off-origin links are dropped rather than opened elsewhere.
        if (!stays_on_embedded_origin(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves every other decision, responses included, to WebKit's default.
    return FALSE;
}

void script_message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
    auto& bridge = *static_cast<Bridge*>(user_data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only objects reach the bridge; a bare string or number posted by the page is dropped.
    if (!jsc_value_is_object(value))
        return;
    // An indent of 0 gives compact JSON text; a null result means the value could not be
    // serialized.
    OwnedText const text{jsc_value_to_json(value, 0)};
    if (!text)
        return;
    bridge.handle_message_text(text.get());
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
    // Committing happens once per load, reloads included, before the page's own scripts run.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Bridge*>(user_data)->start_page();
}

class WebKitPageView final : public PageView {
  public:
    // Non-owning; the web view must outlive this object.
    explicit WebKitPageView(WebKitWebView* view) : m_view(view) {}

    std::string uri() const override {
        // Null before content has begun loading.
        char const* uri = webkit_web_view_get_uri(m_view);
        return uri ? uri : "";
    }

    void run_script(std::string const& script) override {
        // Fire-and-forget: no callback, so neither the script's result nor its errors come back. A
        // length of -1 means the text is NUL-terminated.
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

  private:
    WebKitWebView* m_view;
};

} // namespace

std::unique_ptr<PageView> webkit_page_view(WebKitWebView* view) {
    return std::make_unique<WebKitPageView>(view);
}

WebKitWebView* create_main_web_view(MainWindow& window, AppContext const& context, Bridge& bridge,
                                    Automation automation) {
    // The view holds its own references to the context and the content manager.
    OwnedObject<WebKitWebContext> const owned_context{webkit_web_context_new()};
    auto* web_context = owned_context.get();
    // The context frees owner when it is finalized, so the scheme registration below passes no
    // destroy notify of its own.
    auto* owner = new ViewOwner{window, context};
    g_object_set_data_full(
        G_OBJECT(web_context), "quarvane-view-owner", owner,
        +[](gpointer data) { delete static_cast<ViewOwner*>(data); });
    // Every redraw builds the page's images anew; without a memory cache for resources no longer
    // in use, each of them would be asked of the scheme handler and decoded again.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(web_context, EmbeddedScheme.data(), serve_scheme_request, owner,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    // Marked secure so the page counts as a secure context. CORS-enabled lets its requests to the
    // same scheme succeed.
    webkit_security_manager_register_uri_scheme_as_secure(security, EmbeddedScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, EmbeddedScheme.data());

    OwnedObject<WebKitUserContentManager> const owned_content{webkit_user_content_manager_new()};
    auto* content = owned_content.get();
    g_signal_connect(content, "script-message-received::quarvane", G_CALLBACK(script_message_received),
                     &bridge);
    // The name must match the signal detail above, or messages would never reach
    // script_message_received.
    webkit_user_content_manager_register_script_message_handler(content, "quarvane");
    auto const script_text = bridge_script(context.bridge_script, bridge.invoke_key());
    // Injected at document start in the top frame only, so the bridge exists before any page
    // script and is absent from subframes.
    OwnedUserScript const script{
        webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
    webkit_user_content_manager_add_script(content, script.get());

    bool const automated = automation == Automation::On;
    // The context, content manager and automation flag are passed at construction time.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automated ? TRUE : FALSE, nullptr));
    bridge.attach(webkit_page_view(view));
    auto* view_settings = webkit_web_view_get_settings(view);
    // The page is a plain form; compositing would only add memory.
    webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &bridge);

    if (automated) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(
            web_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* owner = static_cast<ViewOwner*>(data);
                auto const& identity = owner->context.identity;
                OwnedApplicationInfo const info{webkit_application_info_new()};
                webkit_application_info_set_name(info.get(), identity.package_name.data());
                // A version that does not parse leaves the session without one; the name is always
                // set.
                if (auto const version = parse_semantic_version(identity.version))
                    webkit_application_info_set_version(info.get(), static_cast<guint64>(version->major),
                                                        static_cast<guint64>(version->minor),
                                                        static_cast<guint64>(version->patch));
                webkit_automation_session_set_application_info(session, info.get());
                // The driver is given the existing main view rather than a new one, so every
                // session drives this page.
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                     return GTK_WIDGET(static_cast<MainWindow*>(data)->web_view());
                                 }),
                                 &owner->window);
                // Killing the driver ends the session; the program goes with it.
                g_signal_connect(session, "will-close",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                     static_cast<MainWindow*>(data)->exit(0);
                                 }),
                                 &owner->window);
            }),
            owner);
        // A page asking to close its own window ends the program, as the driver expects of a
        // single-window app.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             static_cast<MainWindow*>(data)->exit(0);
                         }),
                         &window);
    }

    return view;
}

} // namespace quarvane
