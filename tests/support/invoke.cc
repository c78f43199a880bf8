/*
 * Runs the QUARVANE_INVOKE program with the command's name and JSON arguments and no input, then
 * splits its standard output into lines; the exit status must be 0 when the last line begins with
 * "ok " and 1 otherwise, including when nothing was printed.
 */
#include "support/invoke.h"

#include "support/process.h"

#include <stdexcept>

namespace quarvane::testing {

std::vector<std::string> invoke_lines(std::string const& name, std::string const& args_json,
                                      std::vector<std::string> const& environment_changes) {
    auto const output = run_process({QUARVANE_INVOKE, name, args_json}, {}, environment_changes);
    auto lines = lines_of(output.out);
    bool const ok = !lines.empty() && lines.back().starts_with("ok ");
    if (output.exit_code != (ok ? 0 : 1))
        throw std::runtime_error("invoke ended with " + std::to_string(output.exit_code) + ": " + output.out +
                                 output.err);
    return lines;
}

} // namespace quarvane::testing
