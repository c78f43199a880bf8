#pragma once

#include <string>
#include <vector>

namespace quarvane::testing {

struct ProcessOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with the given arguments (no shell) and collects its output.
ProcessOutput run_process(std::vector<std::string> const& argv, std::string const& input = {});

// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(std::string const& text);

} // namespace quarvane::testing
