#include "mv_consumers/vrchat_oscquery.hpp"

#include <algorithm>
#include <utility>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "throttled_warning.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_consumers::vrchat";

OscSender with_layout(const OscSender& sender, std::shared_ptr<const AvatarLayout> layout) {
    OscSender s = sender;
    s.layout = std::move(layout);
    return s;
}

// Cancels the service's token however the run ends, so a failed run that
// the supervisor retries never leaves a service behind next to the new one.
struct CancelOnExit {
    CancelToken token;
    ~CancelOnExit() { token.cancel(); }
};

}  // namespace

Result<bool> take_oscquery_target(const oscquery::OscQueryTargetWatch& watch, OscQueryTargetState& state,
                                  const OscSender& sender, std::string_view name) {
    const uint64_t version = watch.version();
    if (version == state.version) return false;
    state.version = version;
    const auto target = watch.snapshot();
    if (!target) {
        if (state.output) {
            state.output.reset();
            log::info(kTarget, "{}: VRChat gone; waiting for it to come back", name);
        }
        return false;
    }
    OscSender s = with_layout(sender, target->layout);
    if (!state.output) {
        log::info(kTarget, "{}: sending to {} ({})", name, target->osc_address, log_text(target->name));
        state.output = MV_TRY_CONTEXT(OscOutput::create(std::move(s), target->osc_address), "bind OSC socket");
        return true;
    }
    if (state.output->target() != target->osc_address) {
        log::info(kTarget, "{}: sending to {}", name, target->osc_address);
        state.output->set_target(target->osc_address);
    }
    // The new sender and the cleared slots go together: no slot of the old
    // layout outlives it.
    state.output->set_sender(std::move(s));
    return true;
}

Result<void> VrchatOscQueryConsumer::apply_settings(const TomlTable& table) {
    const VrchatOscQuerySettings settings = MV_TRY(VrchatOscQuerySettings::from_toml(table));
    m_sender = build_oscquery_sender(settings);
    m_rate_hz = settings.rate_hz;
    return {};
}

Result<void> VrchatOscQueryConsumer::run(ConsumerContext context) {
    using Clock = MonotonicClock;
    const std::string me = name();
    const CancelOnExit service_token{context.stop_token.child()};
    // Dropped (service stopped, thread joined) before the run returns.
    oscquery::OscQueryHandle handle = MV_TRY_CONTEXT(m_start(service_token.token), "OSCQuery");
    log::info(kTarget, "{}: looking for VRChat", me);
    std::chrono::nanoseconds interval = send_interval(m_rate_hz);

    OscQueryTargetState state;
    std::optional<Instant> last_send;
    Instant next_full = Clock::now();
    uint64_t seen_version = 0;
    bool pending = false;
    uint64_t settings_version = context.settings.version();
    uint64_t oversize_noted = 0;
    detail::ThrottledWarning send_warning(kTarget);
    detail::ThrottledWarning oversize_warning(kTarget);
    TrackingSnapshot arrived;
    TrackingSnapshot snapshot;

    for (;;) {
        if (context.stop_token.is_cancelled()) return {};

        if (context.settings.version() != settings_version) {
            auto latest = context.settings.current();
            settings_version = latest.version;
            auto applied = apply_settings(latest.value);
            if (!applied) {
                log::warn(kTarget, "{}: ignoring new settings: {}", me, applied.error());
            } else {
                // The avatar read over OSCQuery stays: settings only hold the
                // fallback for when there is none.
                if (state.output) state.output->set_sender(with_layout(m_sender, state.output->sender().layout));
                interval = send_interval(m_rate_hz);
                log::info(kTarget, "{}: settings updated, sending up to {:.0f} times a second", me,
                          sends_per_second(interval));
            }
        }

        if (MV_TRY(take_oscquery_target(handle.target, state, m_sender, me))) pending = true;

        if (!state.output) {
            if (context.stop_token.wait_for(m_timing.max_wait)) return {};
            continue;
        }
        OscOutput& output = *state.output;

        Instant now = Clock::now();
        bool new_frame = false;
        if (pending) {
            const Instant due = last_send ? *last_send + interval : now;
            if (now < due && context.stop_token.wait_for(std::min<Clock::duration>(due - now, m_timing.max_wait))) return {};
            if (Clock::now() < due) continue;
            new_frame = true;
        } else {
            const auto until_full = next_full > now ? next_full - now : Clock::duration::zero();
            const auto wait = std::min<Clock::duration>(until_full, m_timing.max_wait);
            if (auto version = context.snapshot.wait_newer_into(arrived, seen_version, wait)) {
                seen_version = *version;
                new_frame = true;
            }
        }

        now = Clock::now();
        // A new target cleared the slots, so its first frame carries every value.
        const bool forced = now >= next_full;
        if (!forced) {
            if (!new_frame) continue;
            if (last_send && now < *last_send + interval) {
                pending = true;
                continue;
            }
        }

        seen_version = std::max(seen_version, context.snapshot.current_into(snapshot));
        const uint64_t datagrams_before = output.datagrams_sent();
        auto sent = output.send_frame(snapshot, forced ? OscFrameKind::Forced : OscFrameKind::Changes);
        if (!sent) {
            output.clear_slots();
            send_warning.warn(now, "{}: {}", me, sent.error());
        }
        if (output.oversize_skipped() != oversize_noted) {
            oversize_warning.warn(now, "{}: skipped {} OSC message(s) too long for a {}-byte datagram", me,
                                  output.oversize_skipped() - oversize_noted, kOscMaxPacket);
            oversize_noted = output.oversize_skipped();
        }
        if (forced) next_full = now + m_timing.full_period;
        if (output.datagrams_sent() != datagrams_before || !sent) last_send = now;
        pending = false;
    }
}

}  // namespace mv_consumers
