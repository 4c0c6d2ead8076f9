#pragma once

// Turns one tracking snapshot into the OSC messages of one avatar and pushes
// them, in a fixed order, into the consumer's bundle writer.

#include <array>
#include <cstddef>
#include <cstdint>

#include "mv_consumers/params.hpp"

namespace mv_consumers {

inline constexpr size_t kFaceV1PayloadSize = 102;
using FaceV1Payload = std::array<uint8_t, kFaceV1PayloadSize>;

inline constexpr char kFaceV1Address[] = "/tracking/face/v1";
inline constexpr char kEyeGazeAddress[] = "/tracking/eye/LeftRightPitchYaw";
inline constexpr char kEyesClosedAddress[] = "/tracking/eye/EyesClosedAmount";

// trunc(255 × clamp(x, 0, 1)); not a number gives 0.
uint8_t face_v1_part(float x);

// A pupil value mapped to −1…1: p × 10 ÷ 5 − 1, clamped, for a finite p above
// 0; otherwise 0.
float face_v1_pupil(float p);

// The native "/tracking/face/v1" blob: eye bytes when `eye_on`, then the 88
// weights in the blob's order, each only when its capability is on.
FaceV1Payload build_face_v1_payload(const EvalContext& context, bool eye_on, bool lip_on);

// The bit pattern of a binary target with `bit_count` bit addresses: every bit
// set above 0.99999, otherwise |v| × 2^min(k, 62) truncated with saturation;
// 0 for a negative value when the target has no sign address.
uint64_t binary_bit_pattern(float value, size_t bit_count, bool has_sign);

}  // namespace mv_consumers
