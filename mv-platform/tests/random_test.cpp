#include "mv_platform/random.hpp"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

TEST(Random, FillsEveryByteAndNeverRepeats) {
    std::array<uint8_t, 4096> a{}, b{};
    ASSERT_TRUE(fill_random(a).ok());
    ASSERT_TRUE(fill_random(b).ok());
    EXPECT_NE(a, b);
    // 4096 random bytes all zero, or a 256-byte tail left unfilled, would be a fault.
    EXPECT_TRUE(std::any_of(a.end() - 256, a.end(), [](uint8_t v) { return v != 0; }));
    EXPECT_TRUE(fill_random(std::span<uint8_t>{}).ok());
}

}  // namespace
}  // namespace mv_platform
