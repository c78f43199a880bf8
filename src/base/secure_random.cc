/*
 * Calls getrandom until the whole buffer is filled, because one call may return fewer bytes than
 * asked. An interrupted call is retried, and any other error throws.
 */
#include "base/secure_random.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

namespace quarvane {

void fill_secure_random(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto const got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

} // namespace quarvane
