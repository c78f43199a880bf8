#include "main/app_main.h"

#include <string_view>

int main(int argc, char** argv) {
    auto steps = quarvane::default_startup_steps();
    steps.arguments.assign(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        // Lets WebKit's automation drive this run only; nothing else is read from the command line.
        if (std::string_view{argv[i]} == "--automation")
            steps.automation = quarvane::Automation::On;
    }
    quarvane::app_main(std::move(steps));
}
