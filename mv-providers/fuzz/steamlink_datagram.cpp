// Any datagram through the Steam Link reading: anyone who can reach the port
// can send one. Nothing may crash, gaze stays within -1..1, openness within
// 0..1, the unknown set within its bound, and the rank never falls.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mv_providers/steamlink_eyes.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool within(float x, float lo, float hi) { return std::isfinite(x) && x >= lo && x <= hi; }

void check(const mv_providers::SteamlinkChannels& c) {
    for (const auto* g : {&c.left_gaze, &c.right_gaze})
        if (*g) require(within((*g)->x, -1, 1) && within((*g)->y, -1, 1));
    for (const auto* o : {&c.left_openness, &c.right_openness, &c.combined_openness})
        if (*o) require(within(**o, 0, 1));
    require(c.gaze_rank <= 3);
    require(c.unknown.size() <= mv_providers::SteamlinkChannels::kMaxUnknown);
    const auto sample = mv_providers::steamlink_eye_sample(c);
    for (const auto* e : {&sample.left, &sample.right})
        require(within(e->gaze_x, -1, 1) && within(e->gaze_y, -1, 1) && within(e->openness, 0, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    for (float range : {45.0f, 5.0f, 0.0f}) {
        mv_providers::SteamlinkChannels channels;
        const size_t count = mv_providers::steamlink_read_datagram(channels, bytes, range);
        check(channels);
        if (count == 0) require(!channels.any_stored());
        const uint8_t rank = channels.gaze_rank;
        mv_providers::steamlink_read_datagram(channels, bytes, range);
        check(channels);
        require(channels.gaze_rank >= rank);
    }
    return 0;
}
