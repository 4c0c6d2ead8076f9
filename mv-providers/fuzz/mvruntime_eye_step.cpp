// Steam Frame eye processing over arbitrary settings, values and times: every
// output stays finite and in range (gaze −1..1, openness and weights 0..1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mv_providers/mvruntime/eyes.hpp"

namespace {

template <class T>
bool take(std::span<const uint8_t>& in, T& out) {
    if (in.size() < sizeof(T)) return false;
    std::memcpy(&out, in.data(), sizeof(T));
    in = in.subspan(sizeof(T));
    return true;
}

bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers::mvruntime;
    std::span<const uint8_t> in(data, size);
    EyeSettings s;
    uint8_t flags = 0;
    if (!take(in, s.gaze_fov_deg) || !take(in, s.smoothing) || !take(in, s.blink_threshold) || !take(in, flags))
        return 0;
    s.raw_gaze = flags & 1;
    s.auto_range = flags & 2;
    s.widen = flags & 4;
    EyeProcessor eyes;
    uint64_t now = 0;
    for (;;) {
        uint32_t step_us = 0;
        float values[EyeParams::kValueCount];
        if (!take(in, step_us) || !take(in, values)) break;
        // Mostly forward, sometimes back, as a peer's clock might seem to go.
        now = (step_us & 0x80000000u) ? now - (step_us & 0xFFFF) : now + step_us;
        const auto out = eyes.step(EyeParams::from_values(values), s, now);
        for (const auto& eye : {out.left, out.right})
            if (!in_range(eye.gaze_x, -1, 1) || !in_range(eye.gaze_y, -1, 1) || !in_range(eye.openness, 0, 1) ||
                eye.pupil != 0.5f)
                std::abort();
        for (float w : out.expressions)
            if (!in_range(w, 0, 1)) std::abort();
        if (out.dilation) std::abort();
    }
    return 0;
}
