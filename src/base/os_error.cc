#include "base/os_error.h"

#include <cstring>

namespace quarvane {

std::string io_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    char const* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string{message} + " (os error " + std::to_string(error_number) + ")";
}

} // namespace quarvane
