/*
 * Makes the per-run invoke key: 16 random bytes turned into Z85 text. Each four bytes, read
 * big-endian as one 32-bit value, become five base-85 digits, most significant first, so the
 * 16-byte key gives 4 groups and 20 characters.
 */
#include "host/invoke_key.h"

#include "base/secure_random.h"

#include <array>
#include <stdexcept>
#include <system_error>

namespace quarvane {

namespace {

constexpr char Z85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

} // namespace

std::string z85_encode(std::span<std::uint8_t const> data) {
    std::string out;
    // Only full groups of four are read. Five digits always suffice because 85^5 = 4437053125
    // exceeds 2^32 = 4294967296.
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                              (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
        char group[5];
        for (int j = 4; j >= 0; --j) {
            group[j] = Z85Alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::string make_invoke_key() {
    std::array<std::uint8_t, 16> bytes{};
    try {
        fill_secure_random(std::as_writable_bytes(std::span{bytes}));
    } catch (std::system_error const&) {
        // A start without a key reports it in these words.
        throw std::runtime_error("the system's random source failed");
    }
    return z85_encode(bytes);
}

} // namespace quarvane
