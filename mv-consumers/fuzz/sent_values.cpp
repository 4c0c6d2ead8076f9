// Any tracking snapshot fusion could hand over, made from the input's bytes
// read as floats (infinities, NaN and 3e38 among them), through the VRChat
// encoding of an avatar that takes every catalogue parameter as a float, and
// of the default layout with its native eye messages: every float that leaves
// must be finite and inside its parameter's range (0..10 for the legacy
// pupil diameter, −1..1 for the rest, degrees within ±90 for the native gaze,
// 0..1 for the native lids).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mv_consumers/frame_encode.hpp"
#include "mv_consumers/layout.hpp"
#include "mv_consumers/params.hpp"
#include "mv_formats/osc_decode.hpp"

using namespace mv_consumers;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The next four bytes as a float, or 0 once the input runs out.
float take(const uint8_t*& data, size_t& size) {
    float v = 0.0f;
    if (size >= 4) {
        std::memcpy(&v, data, 4);
        data += 4;
        size -= 4;
    }
    return v;
}

std::shared_ptr<const AvatarLayout> every_parameter_layout() {
    AvatarConfig config;
    for (const ParamCatalogueEntry& entry : parameter_catalogue().entries)
        if (entry.float_ok) config.parameters[entry.name] = ParamType::Float;
    return std::make_shared<const AvatarLayout>(build_layout_from_avatar(config));
}

void check_frame(const std::shared_ptr<const AvatarLayout>& layout, const mv_core::TrackingSnapshot& snapshot) {
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    mv_formats::OscBundleWriter w(packets, slots, mv_formats::OscFrameKind::Forced);
    encode_frame(layout, snapshot, true, true, true, w);
    for (const auto& packet : w.finish()) {
        auto decoded = mv_formats::decode_osc_packet(packet);
        require(decoded.ok());
        for (const auto& element : decoded.value().packet.bundle().content) {
            const auto& message = element.message();
            const std::string_view address = message.address;
            float lo = -1.0f, hi = 1.0f;
            if (address == kEyeGazeAddress) {
                lo = -90.001f;
                hi = 90.001f;
            } else if (address == kEyesClosedAddress) {
                lo = 0.0f;
            } else if (address.ends_with("/EyesPupilDiameter")) {
                lo = 0.0f;
                hi = 10.0f;
            }
            for (const auto& arg : message.args) {
                const float* f = std::get_if<float>(&arg.value);
                if (f) require(std::isfinite(*f) && *f >= lo && *f <= hi);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto every = every_parameter_layout();
    static const auto v2 = std::make_shared<const AvatarLayout>(build_default_layout("FT/v2/", "FT/v2/", SendMode::float_only()));
    mv_core::TrackingSnapshot s;
    for (auto* eye : {&s.left, &s.right}) {
        eye->gaze_x = take(data, size);
        eye->gaze_y = take(data, size);
        eye->openness = take(data, size);
        eye->pupil = take(data, size);
    }
    s.pupil_dilation = take(data, size);
    // The rest fills the weights in turn, over and over, so a short input
    // still reaches every expression.
    const uint8_t* start = data;
    const size_t rest = size;
    for (float& w : s.expressions) {
        if (size < 4) {
            data = start;
            size = rest;
        }
        w = take(data, size);
    }
    check_frame(every, s);
    check_frame(v2, s);
    return 0;
}
