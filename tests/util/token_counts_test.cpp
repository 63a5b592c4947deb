#include "util/token_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kestrova::util {
namespace {

constexpr std::int64_t MAX = INT64_MAX, MIN = INT64_MIN;

TEST(TokenCounts, SumsSaturateKindByKind) {
    struct Case {
        TokenCounts a, b, sum;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 10}, {10, 20, 30, 40, 100}, {11, 22, 33, 44, 110}},
        {{MAX, 0, MAX - 1, 5, MAX}, {1, 0, 1, 5, MAX}, {MAX, 0, MAX, 10, MAX}},
        {{MIN, -1, 0, 0, 0}, {-1, MIN, 0, 0, 0}, {MIN, MIN, 0, 0, 0}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a + c.b, c.sum);
        TokenCounts t = c.a;
        t += c.b;
        EXPECT_EQ(t, c.sum);
    }
    EXPECT_EQ(kinds_sum({MAX, 1, 1, 1, 0}), MAX);
    EXPECT_EQ(kinds_sum({1, 2, 3, 4, 0}), 10);
}

TEST(TokenCounts, EqualityDifferenceAndCover) {
    const TokenCounts a{5, 6, 7, 8, 26}, b{1, 2, 3, 4, 10};
    EXPECT_NE(a, b);
    EXPECT_NE(a, (TokenCounts{5, 6, 7, 8, 27}));
    EXPECT_TRUE(covers(a, b));
    EXPECT_FALSE(covers(b, a));
    EXPECT_FALSE(covers(a, {1, 2, 3, 9, 10}));  // one kind is enough to fail
    EXPECT_EQ(a - b, (TokenCounts{4, 4, 4, 4, 16}));
    EXPECT_EQ((TokenCounts{MIN, 0, 0, 0, 0} - TokenCounts{1, 0, 0, 0, 0}).input, MIN);
}

TEST(TokenCounts, OptionalKindsStayMissingOnlyWhereEveryPartIs) {
    OptionalTokenCounts sum;
    sum += {std::nullopt, 3, std::nullopt, std::nullopt, 3};
    sum += {std::nullopt, MAX, 2, std::nullopt, 2};
    EXPECT_EQ(sum, (OptionalTokenCounts{std::nullopt, MAX, 2, std::nullopt, 5}));
    EXPECT_EQ(value_or_zero(sum), (TokenCounts{0, MAX, 2, 0, 5}));
    EXPECT_EQ(known({1, 2, 3, 4, 10}), (OptionalTokenCounts{1, 2, 3, 4, 10}));
    EXPECT_NE(OptionalTokenCounts{}, (OptionalTokenCounts{0, 0, 0, 0, 0}));  // null is not zero
}

}  // namespace
}  // namespace kestrova::util
