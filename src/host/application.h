#pragma once

#include "base/result.h"
#include "command/command_call.h"
#include "config/app_config.h"
#include "host/bridge.h"
#include "host/main_window.h"
#include "host/web_view.h"
#include "host_operations/host_operation.h"
#include "shell/window_system.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarvane {

class Application;

// What a plugin is given when the application initialises it. The window `main` exists from the
// moment the loop runs, so operations look it up when they are called.
struct PluginSetup {
    MainWindow& window;
    AppContext const& context;
    std::shared_ptr<Host> host;
};

// A plugin serves some host operations; its table is built once the application exists.
struct Plugin {
    std::string name;
    std::function<HostOperationTable(PluginSetup const&)> operations;
};

using SetupHook = std::function<Result<Done>(Application&)>;
// Gets the window `main`'s close requests (with their veto) and other events.
using WindowEventHandler = std::function<void(Application&, WindowEvent const&)>;

class ApplicationBuilder {
  public:
    ApplicationBuilder();

    ApplicationBuilder& register_plugin(Plugin plugin);
    ApplicationBuilder& setup(SetupHook hook);
    ApplicationBuilder& on_window_event(WindowEventHandler handler);
    ApplicationBuilder& invoke_handler(CommandHandler handler);
    ApplicationBuilder& automation(Automation automation);

    // Opens the display and initialises the plugins; fails when there is no display or two plugins
    // serve the same operation.
    Result<std::unique_ptr<Application>> build(AppContext context);

  private:
    std::string m_invoke_key;
    std::vector<Plugin> m_plugins;
    SetupHook m_setup;
    WindowEventHandler m_window_event;
    CommandHandler m_invoke_handler;
    Automation m_automation = Automation::Off;
};

// The running application: the window `main` with its page and bridge. Never destroyed before exit.
// Its window operations belong to the main thread; `host()` is the thread-safe face for commands.
class Application final : public MainWindow {
  public:
    ~Application() override;

    // Creates the window `main` hidden, runs the setup hook once, then the loop until `exit`.
    // The error is the setup hook's, as "error encountered during setup hook: TEXT".
    Result<int> run();

    void show() override;
    void hide() override;
    void focus() override;
    void unminimize() override;
    void exit(int code) override;
    void restart() override;
    bool restart_requested() const { return m_restart; }

    GtkWindow* gtk_window() const override;
    WebKitWebView* web_view() const override;

    AppContext const& context() const { return m_context; }
    std::shared_ptr<Host> host() const { return m_host; }
    Bridge& bridge() { return *m_bridge; }
    // The tray, the monitors and the window `main` as the shell sees them; exists once `run` has
    // created the window.
    WindowSystem& window_system();

  private:
    friend class ApplicationBuilder;
    struct Parts;
    Application(AppContext context, std::string invoke_key, Automation automation, CommandHandler commands);

    void create_main_window();
    void window_event(WindowEvent const& event);

    AppContext m_context;
    Automation m_automation;
    std::shared_ptr<Host> m_host;
    std::shared_ptr<Bridge> m_bridge;
    SetupHook m_setup;
    WindowEventHandler m_window_event;
    std::unique_ptr<Parts> m_parts;
    int m_exit_code = 0;
    bool m_restart = false;
};

} // namespace quarvane
