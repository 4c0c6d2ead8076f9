#include "send_loop.hpp"

#include <algorithm>

#include "mv_base/log.hpp"
#include "throttled_warning.hpp"

namespace mv_consumers::detail {

using namespace mv_base;
using namespace mv_core;
using namespace mv_formats;

namespace {

constexpr std::string_view kTarget = "mv_consumers::vrchat";

}  // namespace

Result<void> run_send_loop(std::string_view name, ConsumerContext& context, float rate_hz, VrchatTiming timing,
                           SendLoopTarget& target) {
    using Clock = MonotonicClock;
    SendPacer pacer(Clock::now(), send_interval(rate_hz), timing);
    uint64_t seen_version = 0;
    uint64_t settings_version = context.settings.version();
    ThrottledWarning send_warning(kTarget);
    ThrottledWarning oversize_warning(kTarget);
    // Reused from frame to frame, so that a warm loop allocates nothing.
    TrackingSnapshot snapshot;

    for (;;) {
        if (context.stop_token.is_cancelled()) return {};

        if (context.settings.version() != settings_version) {
            auto latest = context.settings.current();
            settings_version = latest.version;
            auto applied = target.apply_settings(latest.value);
            if (!applied) {
                log::warn(kTarget, "{}: ignoring new settings: {}", name, applied.error());
            } else {
                pacer.set_interval(send_interval(*applied));
                log::info(kTarget, "{}: settings updated, sending up to {:.0f} times a second", name,
                          sends_per_second(pacer.interval()));
            }
        }

        bool full_frame_due = false;
        OscOutput* output = MV_TRY(target.output(full_frame_due));
        if (full_frame_due) pacer.mark_pending();
        if (!output) {
            if (context.stop_token.wait_for(timing.max_wait)) return {};
            continue;
        }

        Instant now = Clock::now();
        const SendPacer::Wait wait = pacer.next_wait(now);
        bool new_snapshot = false;
        if (!wait.for_snapshot) {
            if (wait.until > now && context.stop_token.wait_for(wait.until - now)) return {};
        } else if (auto version = context.snapshot.wait_newer_read(seen_version, wait.until - now,
                                                                [](const TrackingSnapshot&, uint64_t v) { return v; })) {
            // Only the version: the snapshot itself is read when a frame goes
            // out, so snapshots merged into one frame are never copied.
            seen_version = *version;
            new_snapshot = true;
        }

        now = Clock::now();
        const auto kind = pacer.decide(now, new_snapshot);
        if (!kind) continue;

        seen_version = std::max(seen_version, context.snapshot.current_into(snapshot));
        const uint64_t datagrams_before = output->datagrams_sent();
        // Counted per frame: a new output (VRChat back) starts from zero.
        const uint64_t oversize_before = output->oversize_skipped();
        auto sent = output->send_frame(snapshot, *kind);
        if (!sent) {
            // The failed frame's values count as sent in the slots; start
            // over so the next frame carries every value again.
            output->clear_slots();
            send_warning.warn(now, "{}: {}", name, sent.error());
        }
        if (output->oversize_skipped() != oversize_before)
            oversize_warning.warn(now, "{}: skipped {} OSC message(s) too long for a {}-byte datagram", name,
                                  output->oversize_skipped() - oversize_before, kOscMaxPacket);
        pacer.sent(now, *kind, output->datagrams_sent() != datagrams_before || !sent);
    }
}

}  // namespace mv_consumers::detail
