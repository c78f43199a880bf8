#pragma once

#include <string>
#include <string_view>

namespace quarvane {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid part.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

} // namespace quarvane
