/*
 * Turns the receiver's counters and timestamps into a periodic link report and into eye and lip
 * statuses. For a report, take_interval empties the per-interval counters into a plain copy,
 * build_link_report makes rates of it for the user and the headset, and send_link_metrics
 * publishes them. The status functions keep no memory of their own, so the caller supplies the
 * last lip status.
 */
#include "mv_providers/mvruntime/report.hpp"

#include <algorithm>
#include <cmath>

#include "mv_providers/mvruntime/eyes.hpp"

namespace mv_providers::mvruntime {

using mv_core::Metric;
using mv_core::MetricValue;
using mv_core::ModuleStatus;

namespace {
// 128 bits keep lost * 1000 from overflowing in loss_permille, whose inputs are 64-bit counts.
__extension__ typedef unsigned __int128 Wide;
}  // namespace

bool has_stream(const std::vector<mv_link::ConfiguredStream>& streams, std::string_view name) {
    return std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return s.name == name; });
}

// The distance between the two sequence numbers is how many datagrams should have come. With base
// 100, highest 200 and 95 received, 5 are lost: (5 * 1000 + 50) / 100 gives 50, the added half
// rounding to the nearest permille.
uint32_t loss_permille(uint64_t base, uint64_t highest, uint64_t received) {
    const uint64_t expected = highest - base;
    if (expected == 0) return 0;
    // Duplicates can push the received count above the expected one; that counts as no loss
    // instead of wrapping.
    const uint64_t lost = received <= expected ? expected - received : 0;
    const Wide scaled = static_cast<Wide>(lost) * 1000u + expected / 2;
    const Wide permille = scaled / expected;
    return static_cast<uint32_t>(std::min<Wide>(permille, 1000));
}

// The caller must hold the stats lock, since reading and zeroing have to be one step for the
// receiver threads.
IntervalFigures take_interval(LinkStats& s) {
    IntervalFigures f;
    if (s.base_sequence && s.highest_sequence) {
        f.loss_permille = loss_permille(*s.base_sequence, *s.highest_sequence, s.datagrams_since_report);
        // The next interval starts where this one ended.
        s.base_sequence = s.highest_sequence;
    }
    s.datagrams_since_report = 0;
    if (s.srtt_us) {
        const double us = std::max(0.0, std::round(*s.srtt_us));
        f.rtt_ms = static_cast<float>(us / 1000.0);
    }
    f.bytes = s.bytes_since_report;
    f.frames_decoded = s.frames_decoded_since_report;
    f.eye_params = s.eye_params_since_report;
    f.face_params = s.face_params_since_report;
    f.latency_ms = s.latency_ms;
    // Frame counts are not reset here, unlike the interval counters; late frames count as dropped.
    f.frames_completed = s.reassembly.frames_completed;
    f.frames_dropped = s.reassembly.frames_dropped + s.reassembly.frames_late;
    s.bytes_since_report = 0;
    s.frames_decoded_since_report = 0;
    s.eye_params_since_report = 0;
    s.face_params_since_report = 0;
    return f;
}

LinkReport build_link_report(const IntervalFigures& f, float dt_s, bool face, bool eyes) {
    const float dt = std::max(dt_s, 0.001f);
    const float decoded = static_cast<float>(f.frames_decoded) / dt;
    const float eye_rate = static_cast<float>(f.eye_params) / dt;
    const float face_rate = static_cast<float>(f.face_params) / dt;
    // 250000 bytes in 2 s are 2000 kilobits, so 1000 kbps.
    const float kbps = static_cast<float>(f.bytes) * 8.0f / 1000.0f / dt;
    // With face frames the decoded rate is shown even at zero; otherwise expression packets come
    // first and eyes fill in.
    const float fps = face ? decoded : (face_rate > 0.0f ? face_rate : eye_rate);

    LinkReport r;
    r.metrics.reserve(7);
    r.metrics.emplace_back("link", MetricValue::of_text("ok"));
    r.metrics.emplace_back("fps", MetricValue::of_rate(fps));
    r.metrics.emplace_back("loss",
                           MetricValue::of_percent(static_cast<double>(static_cast<int16_t>(f.loss_permille)) / 10.0));
    r.metrics.emplace_back("rtt", f.rtt_ms ? MetricValue::of_milliseconds(*f.rtt_ms) : MetricValue::of_text("-"));
    r.metrics.emplace_back("latency",
                           f.latency_ms ? MetricValue::of_milliseconds(*f.latency_ms) : MetricValue::of_text("-"));
    r.metrics.emplace_back("kbps", MetricValue::of_number(std::round(kbps)));
    if (face && eyes) r.metrics.emplace_back("eyes", MetricValue::of_rate(eye_rate));

    r.stats.frames_ok = f.frames_completed;
    r.stats.frames_dropped = f.frames_dropped;
    r.stats.loss_permille = f.loss_permille;
    // The metrics show "-" for an unknown round trip, while these stats carry 0.
    r.stats.rtt_ms = f.rtt_ms.value_or(0.0f);
    if (face) r.stats.fps = decoded;
    r.stats.kbps = kbps;
    r.stats.latency_ms = f.latency_ms;
    return r;
}

void send_link_metrics(const mv_core::ProviderContext& context, std::vector<Metric> metrics) {
    (void)context.events.send(mv_core::ProviderEvent::Metrics{context.instance_id, std::move(metrics),
                                                              mv_core::MonotonicClock::now()});
}

namespace {

// A receiver thread can stamp data after now_us was read; plain subtraction would then wrap to a
// huge age and look like a time-out.
uint64_t age(uint64_t now_us, uint64_t at_us) { return now_us > at_us ? now_us - at_us : 0; }

uint64_t whole_us(std::chrono::nanoseconds timeout) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

bool offers(const std::vector<std::string>& offered, std::string_view name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
}

}  // namespace

ModuleStatus eye_status(const StreamView& view, const StreamTimes& t, uint64_t now_us) {
    if (has_stream(view.configured, "eyes"))
        return eye_stream_status(view.stream_start_us, t.last_eye_us, t.last_tracked_us, t.eye_tracked, now_us,
                                 view.timeout)
            .value_or(ModuleStatus::starting());
    if (offers(view.offered, "eyes")) return ModuleStatus::degraded(std::string(kEyesRefused));
    return ModuleStatus::degraded(std::string(kNoEyeTracking));
}

// An empty result means the lip status should stay as it is. A missing tracker outranks
// everything, and expression data outranks face frames.
std::optional<ModuleStatus> face_status(const StreamView& view, const StreamTimes& t, uint64_t now_us,
                                        const std::optional<ModuleStatus>& last_lip) {
    const uint64_t timeout_us = whole_us(view.timeout);
    if (view.tracker_missing) return ModuleStatus::degraded(std::string(kNoFaceTracker));
    if (has_stream(view.configured, "face_params")) {
        // Before the first data the clock runs from the stream start: with a 2 s time-out and a
        // start at 10 s, silence is Starting at 11 s and degraded at 12 s.
        const uint64_t since = t.last_face_us != 0 ? t.last_face_us : view.stream_start_us;
        if (age(now_us, since) >= timeout_us) return ModuleStatus::degraded(std::string(kNoFaceData));
        return t.last_face_us == 0 ? ModuleStatus::starting() : ModuleStatus::active();
    }
    if (has_stream(view.configured, "face")) {
        if (t.last_frame_us == 0) {
            if (age(now_us, view.stream_start_us) >= timeout_us) return ModuleStatus::degraded(std::string(kNoFrames));
            return std::nullopt;
        }
        if (age(now_us, t.last_frame_us) >= timeout_us) return ModuleStatus::degraded(std::string(kNoFrames));
        // Until frames come the lip keeps the status the session gave it;
        // Active is only ever a change from something else.
        if (!last_lip || last_lip->kind == ModuleStatus::Kind::Active) return std::nullopt;
        return ModuleStatus::active();
    }
    if (offers(view.offered, "face_params") || offers(view.offered, "face")) {
        if (view.has_lip_engine || view.source_params) return ModuleStatus::degraded(std::string(kFaceRefused));
        return ModuleStatus::degraded(std::string(kSetLipModel));
    }
    return ModuleStatus::degraded(std::string(kNoFaceStream));
}

}  // namespace mv_providers::mvruntime
