#include "mv_consumers/frame_encode.hpp"

#include <cmath>

namespace mv_consumers {
namespace {

// Blob position of each expression's weight: 0–15, then 18–49, then the two
// NoseSneer weights, then 50–87.
constexpr std::array<uint8_t, mv_core::kExpressionCount> make_face_v1_order() {
    std::array<uint8_t, mv_core::kExpressionCount> order{};
    size_t at = 0;
    for (uint8_t e = 0; e <= 15; ++e) order[at++] = e;
    for (uint8_t e = 18; e <= 49; ++e) order[at++] = e;
    order[at++] = 16;
    order[at++] = 17;
    for (uint8_t e = 50; e <= 87; ++e) order[at++] = e;
    return order;
}
constexpr auto kFaceV1Order = make_face_v1_order();
static_assert(kFaceV1Order.size() + 14 == kFaceV1PayloadSize);

// Float to unsigned 64-bit, truncating toward zero; not a number and negative
// values give 0, values of 2^64 and above every bit. A plain cast would be
// undefined for all of those.
uint64_t saturate_to_u64(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return ~uint64_t{0};
    return static_cast<uint64_t>(x);
}

}  // namespace

uint8_t face_v1_part(float x) {
    if (!(x > 0.0f)) return 0;  // also not a number
    if (x >= 1.0f) return 255;
    return static_cast<uint8_t>(255.0f * x);
}

float face_v1_pupil(float p) {
    if (!std::isfinite(p) || !(p > 0.0f)) return 0.0f;
    const float v = p * 10.0f / 5.0f - 1.0f;
    return std::fmin(std::fmax(v, -1.0f), 1.0f);
}

FaceV1Payload build_face_v1_payload(const EvalContext& context, bool eye_on, bool lip_on) {
    FaceV1Payload out{};
    if (eye_on) {
        const auto& l = context.left;
        const auto& r = context.right;
        out[0] = face_v1_part(r.gaze_x);
        out[1] = face_v1_part(-r.gaze_x);
        out[2] = face_v1_part(r.gaze_y);
        out[3] = face_v1_part(-r.gaze_y);
        out[4] = face_v1_part(-l.gaze_x);
        out[5] = face_v1_part(l.gaze_x);
        out[6] = face_v1_part(l.gaze_y);
        out[7] = face_v1_part(-l.gaze_y);
        out[8] = face_v1_part(1.0f - r.openness);
        out[9] = face_v1_part(1.0f - l.openness);
        const float pr = face_v1_pupil(r.pupil);
        const float pl = face_v1_pupil(l.pupil);
        out[10] = face_v1_part(pr);
        out[11] = face_v1_part(pl);
        out[12] = face_v1_part(-pr);
        out[13] = face_v1_part(-pl);
    }
    for (size_t i = 0; i < kFaceV1Order.size(); ++i) {
        const uint8_t e = kFaceV1Order[i];
        const bool on = e < mv_core::kEyeExpressionEnd ? eye_on : lip_on;
        if (on) out[14 + i] = face_v1_part(context.expressions[e]);
    }
    return out;
}

uint64_t binary_bit_pattern(float value, size_t bit_count, bool has_sign) {
    const bool negative = value < 0.0f;
    if (negative && !has_sign) return 0;
    const float magnitude = std::fabs(value);
    if (magnitude > 0.99999f) return ~uint64_t{0};
    const int shift = static_cast<int>(bit_count < 62 ? bit_count : 62);
    return saturate_to_u64(magnitude * std::ldexp(1.0f, shift));
}

}  // namespace mv_consumers
