#pragma once

#include <cstddef>
#include <span>

namespace quarvane {

// Fills `buffer` from the system's cryptographically secure source (getrandom), waiting until it is
// seeded. No secure source means nothing made from it could be trusted: a failure throws
// std::system_error with getrandom's errno.
void fill_secure_random(std::span<std::byte> buffer);

} // namespace quarvane
