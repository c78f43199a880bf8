/*
 * Starts the program from a set of replaceable steps: the plugins, setup hook, window-event
 * handler, command handler and automation mode are handed to an ApplicationBuilder, then the
 * application context is built on its own thread with a large stack while the main thread waits.
 * The builder and that context become the application, whose loop runs until the end, and the
 * process ends with _Exit rather than returning. Any failed start-up stage writes a text to
 * standard error and exits with 101. When a restart was asked for, the program's own file is run
 * again with the same arguments in place of this process.
 */
#include "main/app_main.h"

#include "base/os_error.h"
#include "config/embedded_assets.h"
#include "host_operations/process.h"
#include "main/plugins.h"
#include "shell/close_to_tray.h"
#include "shell/dispatch.h"
#include "shell/tray.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>

namespace quarvane {

namespace {

constexpr int FatalExitCode = 101;

// _Exit skips destructors and does not flush streams, so the text is flushed before it.
[[noreturn]] void fatal(std::string const& text) {
    std::cerr << text << '\n' << std::flush;
    std::_Exit(FatalExitCode);
}

// Shared by the main thread and the worker: the worker sets either context or failure, and the
// main thread reads them only after joining, so no lock is needed.
struct ContextThread {
    std::function<AppContext()> build;
    std::optional<AppContext> context;
    std::string failure;
};

// Every exception is caught here so that none leaves the thread's start routine; an empty context
// with failure set tells the main thread that building threw.
void* run_context_thread(void* data) {
    auto& thread = *static_cast<ContextThread*>(data);
    try {
        thread.context = thread.build();
    } catch (std::exception const& e) {
        thread.failure = e.what();
    } catch (...) {
        thread.failure = "unknown error";
    }
    return nullptr;
}

// The context is built on a thread with a large stack while the main thread waits for it.
AppContext build_context_on_thread(std::function<AppContext()> build, std::size_t stack_size) {
    // Lives on the main thread's stack; the pointer given to the worker stays valid because the
    // join comes before this function returns.
    ContextThread thread{std::move(build), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // If the stack size cannot be set, no thread is created and the same error goes to fatal.
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t handle{};
    if (error == 0)
        error = pthread_create(&handle, &attributes, run_context_thread, &thread);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fatal("unable to create thread with 8MiB stack: " + io_error_text(error));
    pthread_setname_np(handle, "app-context");
    pthread_join(handle, nullptr);
    // The builder's own error text is printed before the fixed fatal message.
    if (!thread.context) {
        std::cerr << thread.failure << '\n';
        fatal("the generated application context failed during creation");
    }
    return std::move(*thread.context);
}

RgbaImage tray_image(DefaultWindowIcon icon) {
    return RgbaImage{{icon.begin(), icon.end()}, DefaultWindowIconSize, DefaultWindowIconSize};
}

} // namespace

StartupSteps default_startup_steps() {
    StartupSteps steps;
    steps.plugins = default_plugins;
    steps.setup = [](Application& app) {
        return setup_app(app.window_system(), tray_image(app.context().default_window_icon));
    };
    steps.window_events = [](Application& app, WindowEvent const& event) {
        handle_window_event(app.window_system(), Window{std::string{MainWindowLabel}}, event);
    };
    steps.commands = dispatch_command;
    steps.build_context = [] {
        return build_app_context(embedded_asset_table(), embedded_script_hashes(), embedded_bridge_script());
    };
    steps.build_application = [](ApplicationBuilder& builder, AppContext context) {
        return builder.build(std::move(context));
    };
    return steps;
}

void app_main(StartupSteps steps) {
    reap_inherited_children();
    ApplicationBuilder builder;
    for (auto& plugin : steps.plugins())
        builder.register_plugin(std::move(plugin));
    builder.setup(steps.setup);
    builder.on_window_event(steps.window_events);
    builder.invoke_handler(steps.commands);
    builder.automation(steps.automation);

    // Runs only after every hook is on the builder, which build_application then uses together
    // with the context.
    auto context = build_context_on_thread(steps.build_context, steps.context_stack_size);

    auto app = steps.build_application(builder, std::move(context));
    if (!app)
        fatal("error while running the Quarvane Uploader: " + app.error_text());
    // The file is found before the loop runs, so a restart uses the path found at start-up; with
    // no arguments an empty path is passed.
    auto const own_file = running_program_file(
        steps.arguments.empty() ? std::filesystem::path{} : std::filesystem::path{steps.arguments.front()});
    auto exit_code = (*app)->run();
    if (!exit_code)
        fatal("Failed to setup app: " + exit_code.error_text());
    // Neither exec nor _Exit flushes C streams, so every stream is flushed here first.
    std::fflush(nullptr);
    // A successful exec_program replaces this process, so reaching the next line means the restart
    // failed.
    if ((*app)->restart_requested() && !steps.arguments.empty()) {
        auto failed = exec_program(own_file, steps.arguments);
        std::cerr << "cannot restart the Quarvane Uploader: " << failed.text << '\n';
        std::_Exit(1);
    }
    // The window is never destroyed before exit; the process ends with the loop.
    std::_Exit(*exit_code);
}

} // namespace quarvane
