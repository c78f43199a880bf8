/*
 * Checks that TRY yields the value of a successful Result, even a move-only one, and otherwise
 * returns the first error from the enclosing function; add_one chains two helpers that fail on
 * request.
 */
#include "base/result.h"

#include <gtest/gtest.h>
#include <memory>

namespace quarvane {
namespace {

Result<std::unique_ptr<int>> make_number(bool ok) {
    if (!ok)
        return Error{"no number"};
    return std::make_unique<int>(7);
}

Result<Done> check(bool ok) {
    if (!ok)
        return Error{"check failed"};
    return Done{};
}

Result<int> add_one(bool make_ok, bool check_ok) {
    auto number = TRY(make_number(make_ok));
    TRY(check(check_ok));
    return *number + 1;
}

TEST(Try, UnwrapsAMoveOnlyValueOrReturnsTheFirstError) {
    EXPECT_EQ(add_one(true, true).value(), 8);
    EXPECT_EQ(add_one(false, true).error_text(), "no number");
    EXPECT_EQ(add_one(true, false).error_text(), "check failed");
    // With both failing, the first TRY returns before check is ever called.
    EXPECT_EQ(add_one(false, false).error_text(), "no number");
}

} // namespace
} // namespace quarvane
