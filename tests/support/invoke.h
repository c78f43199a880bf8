#pragma once

#include <string>
#include <vector>

namespace quarvane::testing {

// Runs build/invoke for one command call and gives the lines it printed ("event ...",
// "window ...", "open-url ...", last "ok JSON" or "error TEXT"). `environment_changes` as for
// run_process. Throws when its exit status is not the answer's: 0 after "ok", 1 after "error".
std::vector<std::string> invoke_lines(std::string const& name, std::string const& args_json = "{}",
                                      std::vector<std::string> const& environment_changes = {});

} // namespace quarvane::testing
