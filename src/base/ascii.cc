/*
 * ASCII-only text helpers for protocol names: bytes outside A-Z are compared unchanged, so letters
 * beyond ASCII only ever match byte for byte.
 */
#include "base/ascii.h"

namespace quarvane {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    // The size test comes first so substr never runs past the end.
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view Whitespace = " \t\r\n";
    auto const first = text.find_first_not_of(Whitespace);
    // Empty or all-whitespace text gives an empty view.
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(Whitespace);
    return text.substr(first, last - first + 1);
}

} // namespace quarvane
