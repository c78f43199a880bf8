#pragma once

#include "command/command_call.h"

#include <string>
#include <string_view>

namespace quarvane {

// The service's address compiled into this build.
std::string_view service_base_url();

// Only web links are handed to the browser.
bool is_web_url(std::string_view url);

// The five commands answered on the calling thread.
void run_default_base_url(CommandCall const& call);
void run_open_url(CommandCall const& call);
void run_list_logs(CommandCall const& call);
void run_find_latest_log(CommandCall const& call);
void run_guess_log_dir(CommandCall const& call);

} // namespace quarvane
