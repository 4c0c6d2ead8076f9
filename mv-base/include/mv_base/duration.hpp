#pragma once

#include <chrono>
#include <string>

namespace mv_base {

// A duration as a decimal number directly followed by its unit, without
// trailing zeros: "1s", "30s", "1.5s", "100ms", "2.5µs", "40ns".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace mv_base
