#pragma once

#include <string_view>

namespace quarvane {

// Compared with A-Z and a-z taken as equal and every other byte as itself, as HTTP names are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Without the blanks, tabs, carriage returns and line feeds at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

} // namespace quarvane
