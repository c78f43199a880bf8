/*
 * Carries command requests from any thread to the GTK main loop: window calls are posted there
 * holding only a reference to the window, which must outlive the posted work, and events go to the
 * attached bridge.
 */
#include "host/desktop_host.h"

#include "host_operations/glib_owners.h"
#include "host_operations/post_to_main.h"

#include <gio/gio.h>
#include <memory>

namespace quarvane {

void DesktopHost::emit_event(std::string_view name, std::string const& payload_json) {
    // Before attach there is no bridge, so the event is dropped.
    if (m_bridge)
        m_bridge->emit_event(std::string{name}, payload_json);
}

void DesktopHost::show_window() {
    post_to_main([&window = m_window] { window.show(); });
}

void DesktopHost::unminimize_window() {
    post_to_main([&window = m_window] { window.unminimize(); });
}

void DesktopHost::focus_window() {
    post_to_main([&window = m_window] { window.focus(); });
}

Result<Done> DesktopHost::open_url_in_browser(std::string const& url) {
    OwnedError error;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, ErrorOut{error}))
        return Done{};
    // GLib can fail without filling the error, so a fixed text stands in then.
    return Error{error ? error->message : "the browser could not be started"};
}

} // namespace quarvane
