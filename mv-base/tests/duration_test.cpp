/*
 * Checks the text of format_duration against a table that covers each unit from nanoseconds to
 * seconds, fractions, zero and negative values.
 */
#include "mv_base/duration.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace mv_base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WritesNumberAndUnitWithoutTrailingZeros) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The smallest value is included because its magnitude does not fit in the same type, so
    // simply negating it would overflow.
    const Case cases[] = {
        {1s, "1s"},           {30s, "30s"},          {1500ms, "1.5s"},       {100ms, "100ms"},
        {2500us, "2.5ms"},    {1us, "1µs"},          {1250ns, "1.25µs"},     {999ns, "999ns"},
        {0ns, "0ns"},         {1000000001ns, "1.000000001s"},                {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace mv_base
