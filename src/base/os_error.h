#pragma once

#include <string>

namespace quarvane {

// The system's message for an errno value, then " (os error N)".
std::string io_error_text(int error_number);

} // namespace quarvane
