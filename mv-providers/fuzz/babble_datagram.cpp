// Any datagram through the Babble OSC reading: anyone who can reach the port
// can send one. Nothing may crash, the table never holds more than its slots,
// a datagram that counts nothing changes nothing, and the samples stay sane.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mv_providers/babble/osc_values.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mv_providers::BabbleOscValues values;
    const std::span<const uint8_t> bytes(data, size);
    const size_t count = mv_providers::babble_read_datagram(values, bytes);
    require(values.stored() <= mv_providers::BabbleOscValues::kSlots);
    if (count == 0) require(values.stored() == 0 && !values.has_eye_values());
    // Read twice into the same table: still bounded, same count.
    require(mv_providers::babble_read_datagram(values, bytes) == count);
    require(values.stored() <= mv_providers::BabbleOscValues::kSlots);

    const auto eye = mv_providers::babble_eye_sample(values);
    for (float w : eye.expressions) require(unit(w));
    for (const auto* e : {&eye.left, &eye.right}) {
        require(std::isfinite(e->gaze_x) && std::isfinite(e->gaze_y) && std::isfinite(e->pupil));
        require(unit(e->openness) && e->pupil >= 0.0f);
    }
    if (eye.dilation) require(std::isfinite(*eye.dilation));
    for (float w : mv_providers::babble_lip_sample(values).expressions) require(unit(w));
    return 0;
}
