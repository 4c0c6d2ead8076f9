// The clock arithmetic of a Pong over arbitrary times and prior state: no
// overflow (under UndefinedBehaviorSanitizer), a round trip only from times
// that add up, and an offset that is the exact half-sum clamped to 64 bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mv_providers/mvruntime/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers::mvruntime;
    uint64_t v[8] = {};
    if (size) std::memcpy(v, data, std::min(size, sizeof v));
    LinkStats s;
    if (v[7] & 1) s.clock = ClockEstimate{v[4], static_cast<int64_t>(v[5]), v[6]};
    if (v[7] & 2) s.srtt_us = static_cast<double>(v[4] >> 3);
    s.offset_slack_us_per_s = v[7] >> 2;
    const mv_link::sub::Pong pong{v[0], v[1], v[2]};
    const uint64_t now = v[3];
    const LinkStats before = s;
    apply_pong(s, pong, now);
    const bool usable = now >= pong.t1_us && pong.t3_us >= pong.t2_us && now - pong.t1_us >= pong.t3_us - pong.t2_us;
    if (!usable) {
        if (s.last_rtt_us != before.last_rtt_us || s.clock != before.clock) std::abort();
        return 0;
    }
    if (s.last_rtt_us != (now - pong.t1_us) - (pong.t3_us - pong.t2_us)) std::abort();
    if (!s.srtt_us || !std::isfinite(*s.srtt_us) || !s.clock) std::abort();
    if (s.clock != before.clock) {
        __extension__ typedef __int128 Wide;
        const Wide half = (static_cast<Wide>(pong.t2_us) + pong.t3_us - pong.t1_us - now) / 2;
        const Wide clamped = half > INT64_MAX ? INT64_MAX : half < INT64_MIN ? INT64_MIN : half;
        if (s.clock->offset_us != static_cast<int64_t>(clamped) || s.clock->measured_at_us != now) std::abort();
    }
    return 0;
}
