#pragma once

#include "command/command_call.h"
#include "host/bridge.h"
#include "host/main_window.h"

namespace quarvane {

// The host that commands talk to: safe from any thread, since it carries every request to the
// main loop. Failures to show or focus the window are dropped there.
class DesktopHost final : public Host {
  public:
    explicit DesktopHost(MainWindow& window) : m_window(window) {}

    // The bridge is made with this host, so it comes after it; events before it have no page.
    void attach(Bridge& bridge) { m_bridge = &bridge; }

    void emit_event(std::string_view name, std::string const& payload_json) override;
    void show_window() override;
    void unminimize_window() override;
    void focus_window() override;
    Result<Done> open_url_in_browser(std::string const& url) override;

  private:
    MainWindow& m_window;
    Bridge* m_bridge = nullptr;
};

} // namespace quarvane
