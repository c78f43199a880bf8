#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// MAJOR.MINOR.PATCH with an optional pre-release; build metadata is read and ignored.
struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: numbers, then a pre-release sorts before the release itself.
std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b);

} // namespace quarvane
