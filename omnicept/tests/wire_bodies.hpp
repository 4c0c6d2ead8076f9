/*
 * Builds the message bodies that tests pass off as coming from the runtime, and wraps one in a
 * RawMessage with that sender. The bytes are put together field by field without the library's
 * encoder, so fields holding zero are written out too, where the encoder would omit them.
 */
#pragma once

// Bodies the runtime sends (eye tracking, camera images, subscription answers,
// module signals), written out field by field for tests.

#include <cmath>
#include <cstdint>
#include <vector>

#include "omnicept/client.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/messages.hpp"
#include "test_bytes.hpp"

namespace omnicept::testing {

// The defaults describe open eyes looking straight ahead with full confidence, so a test sets just
// the fields it is about.
struct EyeFields {
    float left_gaze_x = 0, left_gaze_y = 0, left_gaze_confidence = 1;
    float right_gaze_x = 0, right_gaze_y = 0, right_gaze_confidence = 1;
    float left_pupil = 1.5f, left_pupil_confidence = 1;
    float right_pupil = 1.5f, right_pupil_confidence = 1;
    float left_openness = 1, left_openness_confidence = 1;
    float right_openness = 1, right_openness_confidence = 1;
};

inline Bytes gaze_body(float x, float y) { return cat({float32(1, x), float32(2, y), float32(3, 0.5f)}); }

inline Bytes eye_body(const EyeFields& e) {
    // The gaps in the tags are deliberate absences for the decoder: combined gaze (5), left pupil
    // position (17) and the timestamp (100), among others, are not sent.
    return cat({delimited(1, gaze_body(e.left_gaze_x, e.left_gaze_y)), float32(2, e.left_gaze_confidence),
                delimited(3, gaze_body(e.right_gaze_x, e.right_gaze_y)), float32(4, e.right_gaze_confidence),
                float32(13, e.left_pupil), float32(14, e.left_pupil_confidence), float32(15, e.right_pupil),
                float32(16, e.right_pupil_confidence), float32(25, e.left_openness),
                float32(26, e.left_openness_confidence), float32(27, e.right_openness),
                float32(28, e.right_openness_confidence)});
}

inline Bytes camera_body(uint32_t format, uint32_t width, uint32_t height, const Bytes& data) {
    return cat({key(1, 0), varint(format), delimited(2, data), key(3, 0), varint(width), key(4, 0), varint(height)});
}

// One answer per (message type, approval state) pair.
inline Bytes results_body(const std::vector<std::pair<uint32_t, ApprovalState>>& answers) {
    Bytes out;
    for (const auto& [type, state] : answers) {
        const Bytes subscription = cat({key(1, 0), varint(type)});
        // Answers keep their order. For type 9 the entry is 0A 06 08 xx 1A 02 08 09, where xx is
        // the state; the subscription carries nothing but its type, and tag 2 is not written.
        out = cat({out, delimited(1, cat({key(1, 0), varint(static_cast<uint8_t>(state)), delimited(3, subscription)}))});
    }
    return out;
}

// The cast to 32 bits makes a negative signal five bytes long, -1 being FF FF FF FF 0F, where the
// encoder writes ten. Both have the same low 32 bits, which is what a 32-bit field keeps.
inline Bytes module_signal_body(int32_t signal) { return cat({key(1, 0), varint(static_cast<uint32_t>(signal))}); }

inline RawMessage runtime_message(int32_t type, Bytes body) {
    RawMessage m;
    m.message_type = type;
    m.sender = "runtime";
    m.body = std::move(body);
    return m;
}

}  // namespace omnicept::testing
