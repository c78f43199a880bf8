/*
 * Checks that parse_semantic_version accepts well-formed versions and rejects malformed ones, and
 * that compare_versions orders each pair strictly in both directions and ignores build metadata.
 */
#include "base/semantic_version.h"

#include <gtest/gtest.h>
#include <string>

namespace quarvane {
namespace {

TEST(SemanticVersion, OrdersByPrecedence) {
    struct Row {
        char const* older;
        char const* newer;
    };
    // Rows cover numeric rather than text order of parts and pre-release identifiers, a
    // pre-release below its release, numeric identifiers below alphanumeric ones, and a longer
    // pre-release above its prefix.
    constexpr Row rows[] = {
        {"0.5.2", "0.6.0"},
        {"0.5.2", "0.5.10"},
        {"0.9.9", "1.0.0"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-beta"},
        {"1.0.0-alpha.2", "1.0.0-alpha.10"},
        {"1.0.0-2", "1.0.0-alpha"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.older} + " < " + row.newer);
        auto const older = parse_semantic_version(row.older);
        auto const newer = parse_semantic_version(row.newer);
        ASSERT_TRUE(older && newer);
        EXPECT_EQ(compare_versions(*older, *newer), std::strong_ordering::less);
        EXPECT_EQ(compare_versions(*newer, *older), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_versions(*parse_semantic_version("1.2.3+a"), *parse_semantic_version("1.2.3+b")),
              std::strong_ordering::equal);
    for (char const* bad :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

} // namespace
} // namespace quarvane
