#include "support/invoke.h"

#include "support/process.h"

#include <stdexcept>

namespace quarvane::testing {

std::vector<std::string> invoke_lines(std::string const& name, std::string const& args_json,
                                      std::vector<std::string> const& environment_changes) {
    auto const output = run_process({QUARVANE_INVOKE, name, args_json}, {}, environment_changes);
    if (output.exit_code != 0)
        throw std::runtime_error("invoke ended with " + std::to_string(output.exit_code) + ": " + output.err);
    return lines_of(output.out);
}

} // namespace quarvane::testing
