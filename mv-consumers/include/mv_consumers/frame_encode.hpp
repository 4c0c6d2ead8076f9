#pragma once

// Turns one tracking snapshot into the OSC messages of one avatar and pushes
// them, in a fixed order, into the consumer's bundle writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mv_consumers/avatar_config.hpp"
#include "mv_consumers/layout.hpp"
#include "mv_consumers/params.hpp"
#include "mv_formats/osc_write.hpp"
#include "mv_core/tracking.hpp"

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

// What a VRChat consumer encodes with. A plain value: copies share `cache`
// and `layout`. A default-constructed sender has every default.
struct OscSender {
    std::string prefix = "FT/v2/";              // without leading "/"
    std::optional<std::string> binary_prefix;  // none: `prefix` serves
    std::shared_ptr<LayoutCache> cache = std::make_shared<LayoutCache>();
    std::shared_ptr<const AvatarLayout> layout;  // none: the default layout
    SendMode mode = SendMode::float_only();
    bool native_eye = true;

    // The text without all of its leading "/"; may end up empty.
    OscSender with_prefix(std::string_view text) const;
    // None stays none, and so does a text of nothing but "/".
    OscSender with_binary_prefix(std::optional<std::string_view> text) const;
    // A new layout built from the avatar, or none.
    OscSender with_avatar(const std::optional<AvatarConfig>& config) const;

    // The layout a frame is encoded with: the avatar's, or the cached default.
    std::shared_ptr<const AvatarLayout> frame_layout() const;
};

// Writes one frame's messages for `layout` through the writer's plan: the
// flags, then the face blob or every driven parameter, then the native eye
// messages. The plan is made once per layout and set of capabilities (eye,
// lip, native eye); a frame then only fills in values, and a change of either
// writes every message once.
void encode_frame(const std::shared_ptr<const AvatarLayout>& layout, const mv_core::TrackingSnapshot& snapshot,
                  bool eye_on, bool lip_on, bool native_eye, mv_formats::OscBundleWriter& writer);

}  // namespace mv_consumers
