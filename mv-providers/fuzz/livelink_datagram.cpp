// Any datagram through the Live Link Face reading and mapping: anyone on the
// network can send one. Nothing may crash; what is accepted maps to finite
// values, every expression weight and openness inside 0..1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mv_providers/livelink.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto values = mv_providers::read_livelink_values(std::span<const uint8_t>(data, size));
    if (size < mv_providers::kLiveLinkValueBytes) require(!values);
    if (!values) return 0;
    for (float v : *values) require(std::isfinite(v));
    const auto samples = mv_providers::livelink_map_values(*values);
    for (float w : samples.eye.expressions) require(unit(w));
    for (float w : samples.lip.expressions) require(unit(w));
    for (const auto* eye : {&samples.eye.left, &samples.eye.right}) {
        require(std::isfinite(eye->gaze_x) && std::isfinite(eye->gaze_y));
        require(unit(eye->openness) && unit(eye->pupil));
    }
    return 0;
}
