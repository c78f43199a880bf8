/*
 * Parses MAJOR.MINOR.PATCH[-prerelease][+build] text and orders two parsed versions. The build
 * part is checked and stripped first, then the pre-release after the first dash, which leaves the
 * three numbers. Any bad part makes the whole text fail. Ordering compares the numbers, then the
 * pre-release parts one by one.
 */
#include "base/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quarvane {
namespace {

bool parse_number(std::string_view text, std::uint64_t& number) {
    // Leading zeros are refused, so "0" passes but "01" fails. from_chars also fails on a value
    // above 64 bits, and the end check refuses trailing characters.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size();
}

bool is_identifier(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

bool is_numeric(std::string_view text) {
    // An empty text counts as numeric here. Pre-release parts reach this only after is_identifier
    // has refused empty ones.
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and an empty text gives one empty
// part, which is_identifier then refuses.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // The '+' is looked for first, so a dash inside build metadata, as in 1.0.0+a-b, is not taken
    // as a pre-release.
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // Numeric pre-release parts may not have leading zeros: "0" passes, "01" fails.
            if (!is_identifier(part) || (is_numeric(part) && part.size() > 1 && part.front() == '0'))
                return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto const numbers = split(text, '.');
    if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
        !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch))
        return std::nullopt;
    return version;
}

std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b) {
    // tie compares major, minor and patch in that order as numbers, so 1.2.10 is greater than
    // 1.2.9.
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    if (a.prerelease.empty() && b.prerelease.empty())
        return std::strong_ordering::equal;
    // Exactly one side has a pre-release here, and that side sorts lower, so 1.0.0-alpha is less
    // than 1.0.0.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        bool const x_numeric = is_numeric(x), y_numeric = is_numeric(y);
        std::strong_ordering order = std::strong_ordering::equal;
        if (x_numeric && y_numeric)
            order = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
        else if (x_numeric != y_numeric)
            order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x <=> y;
        if (order != 0)
            return order;
    }
    // When all shared parts are equal, the longer list is greater: 1.0.0-alpha is less than
    // 1.0.0-alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

} // namespace quarvane
