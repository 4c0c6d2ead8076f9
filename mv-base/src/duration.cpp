#include "mv_base/duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace mv_base {

namespace {

// `whole` units and `fraction` parts of 10^`digits` of a unit, written with
// only the significant fraction digits.
std::string with_unit(uint64_t whole, uint64_t fraction, int digits, const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
        std::string frac = fmt::format("{:0{}}", fraction, digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += unit;
    return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    const int64_t count = duration.count();
    // Magnitude taken unsigned so that the most negative count stays exact.
    const uint64_t ns = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    const char* sign = count < 0 ? "-" : "";
    if (ns >= 1'000'000'000) return sign + with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return sign + with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return sign + with_unit(ns / 1'000, ns % 1'000, 3, "µs");
    return sign + with_unit(ns, 0, 0, "ns");
}

}  // namespace mv_base
