#pragma once

#include "command/command_call.h"

namespace quarvane {

class Application;

// The host that commands talk to: safe from any thread, since it carries every request to the
// main loop. Failures to show or focus the window are dropped there.
class DesktopHost final : public Host {
  public:
    explicit DesktopHost(Application& app) : m_app(app) {}

    void emit_event(std::string_view name, std::string const& payload_json) override;
    void show_window() override;
    void unminimize_window() override;
    void focus_window() override;
    Result<Done> open_url_in_browser(std::string const& url) override;

  private:
    Application& m_app;
};

} // namespace quarvane
