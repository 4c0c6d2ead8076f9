// The system's random source gives distinct, filled buffers.
#include <algorithm>
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "mv_platform/secure_random.hpp"

namespace mv_platform {
namespace {

TEST(SecureRandom, FillsTheWholeBufferWithFreshBytesEachCall) {
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_TRUE(fill_secure_random(a).ok());
    ASSERT_TRUE(fill_secure_random(b).ok());
    // 512 random bits equal by chance, or a tail left at zero, is beyond belief.
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::any_of(a.begin() + 56, a.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_TRUE(fill_secure_random({}).ok());
}

}  // namespace
}  // namespace mv_platform
