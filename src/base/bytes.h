#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarvane {

using Bytes = std::vector<std::uint8_t>;

// The bytes seen as text, without copying them.
inline std::string_view as_text(Bytes const& bytes) {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

} // namespace quarvane
