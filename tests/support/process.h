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
// `environment_changes` alter this process's environment for the child: "NAME=VALUE" sets a
// variable, a bare "NAME" removes it.
ProcessOutput run_process(std::vector<std::string> const& argv, std::string const& input = {},
                          std::vector<std::string> const& environment_changes = {});

// This process's environment with the changes applied, in the form that exec takes.
std::vector<std::string> changed_environment(std::vector<std::string> const& changes);

// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(std::string const& text);

} // namespace quarvane::testing
