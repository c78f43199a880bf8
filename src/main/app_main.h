#pragma once

#include "config/app_config.h"
#include "host/application.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarvane {

inline constexpr std::size_t ContextThreadStackSize = 8 * 1024 * 1024;

// Each start-up step as a replaceable part, so that a test can make any one of them fail.
struct StartupSteps {
    std::function<std::vector<Plugin>()> plugins;
    SetupHook setup;
    // Empty: the window's close request hides it.
    WindowEventHandler window_events;
    // The program's own file and arguments (argv[0] first), run again by a restart.
    std::vector<std::string> arguments;
    CommandHandler commands;
    std::size_t context_stack_size = ContextThreadStackSize;
    std::function<AppContext()> build_context;
    std::function<Result<std::unique_ptr<Application>>(ApplicationBuilder&, AppContext)> build_application;
    Automation automation = Automation::Off;
};

// The steps of the real program.
StartupSteps default_startup_steps();

// Starts the application and runs it; exits with 101 and a text on standard error when start-up fails.
[[noreturn]] void app_main(StartupSteps steps);

} // namespace quarvane
