#include "mv_platform/random.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

// This program's own getrandom stands in for the C library's, so a test can
// make the system call fail.
static std::atomic<int> g_getrandom_error{0};

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (const int error = g_getrandom_error.load()) {
        errno = error;
        return -1;
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace mv_platform {
namespace {

class Random : public ::testing::Test {
protected:
    void TearDown() override { g_getrandom_error = 0; }
};

TEST_F(Random, FillsEveryByteAndNeverRepeats) {
    std::array<uint8_t, 4096> a{}, b{};
    ASSERT_TRUE(fill_random(a).ok());
    ASSERT_TRUE(fill_random(b).ok());
    EXPECT_NE(a, b);
    // 4096 random bytes all zero, or a 256-byte tail left unfilled, would be a fault.
    EXPECT_TRUE(std::any_of(a.end() - 256, a.end(), [](uint8_t v) { return v != 0; }));
    EXPECT_TRUE(fill_random(std::span<uint8_t>{}).ok());
}

TEST_F(Random, FallsBackToDevUrandomWhereTheCallIsMissingOrForbidden) {
    for (int error : {ENOSYS, EPERM}) {
        g_getrandom_error = error;
        std::array<uint8_t, 64> a{}, b{};
        ASSERT_TRUE(fill_random(a).ok()) << error;
        ASSERT_TRUE(fill_random(b).ok()) << error;
        EXPECT_NE(a, b);
    }
}

TEST_F(Random, OtherFailuresAreErrors) {
    g_getrandom_error = EIO;
    std::array<uint8_t, 16> a{};
    auto got = fill_random(a);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().os_code(), EIO);
}

}  // namespace
}  // namespace mv_platform
