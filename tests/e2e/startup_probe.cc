// The program's start-up with one step replaced, for the start-up tests:
//   startup_probe hold|thread|context|build|setup
// hold: the setup hook does nothing, so the window stays hidden; the others make that step fail.

#include "main/app_main.h"

#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: startup_probe hold|thread|context|build|setup\n";
        return 2;
    }
    std::string_view const step = argv[1];
    auto steps = quarvane::default_startup_steps();
    if (step == "hold") {
        steps.setup = [](quarvane::Application&) -> quarvane::Result<quarvane::Done> {
            return quarvane::Done{};
        };
    } else if (step == "thread") {
        // More stack than any machine can map, so the system refuses the thread.
        steps.context_stack_size = std::size_t{1} << 46;
    } else if (step == "context") {
        steps.build_context = []() -> quarvane::AppContext {
            throw std::runtime_error("the context probe failed");
        };
    } else if (step == "build") {
        steps.build_application =
            [](quarvane::ApplicationBuilder&,
               quarvane::AppContext) -> quarvane::Result<std::unique_ptr<quarvane::Application>> {
            return quarvane::Error{"the build probe failed"};
        };
    } else if (step == "setup") {
        steps.setup = [](quarvane::Application&) -> quarvane::Result<quarvane::Done> {
            return quarvane::Error{"the setup probe failed"};
        };
    } else {
        std::cerr << "startup_probe: unknown step " << step << '\n';
        return 2;
    }
    quarvane::app_main(std::move(steps));
}
