// test-labels: unit
// The headset link report and the stream statuses: loss, round trip and
// rates of one interval, the metrics in their order, the headset's `stats`,
// and which status each mix of offered, configured and fresh streams gives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_providers/mvruntime/report.hpp"

namespace mv_providers::mvruntime {
namespace {

using mv_core::MetricValue;
using mv_core::ModuleStatus;
using mv_link::ConfiguredStream;

// The base is the last sequence number already counted, so the expected number is highest minus
// base. For 99, 199 and 90 that is 100 expected and 10 lost, which gives 100 per mille. Receiving
// more than expected counts as no loss and not as a negative number, which would wrap in unsigned
// arithmetic.
TEST(LinkReport, LossIsPerMilleOfTheExpectedDatagramsRounded) {
    const struct {
        uint64_t base, highest, received;
        uint32_t want;
    } rows[] = {
        {99, 199, 90, 100},     // 10 of 100 lost
        {99, 199, 150, 0},      // duplicates: more than expected
        {0, 3, 2, 333},         // 333.3
        {0, 3, 1, 667},         // 666.7 rounds up
        {5, 5, 0, 0},           // nothing expected
        {0, 10, 0, 1000},
        // The headset's sequence numbers: a jump past 2^64 / 1000 must not wrap.
        {0, UINT64_MAX, 0, 1000},
        {0, UINT64_MAX, UINT64_MAX / 2, 500},
    };
    for (const auto& r : rows)
        EXPECT_EQ(loss_permille(r.base, r.highest, r.received), r.want) << r.base << ".." << r.highest;
}

// Takes one second of link figures through both steps: take_interval() reads and resets the
// counters, then build_link_report() turns them into the metrics for display and the stats for the
// headset.
TEST(LinkReport, ReadsAndResetsOneIntervalAndBuildsMetricsInOrder) {
    LinkStats s;
    s.base_sequence = 99;
    s.highest_sequence = 199;
    s.datagrams_since_report = 90;
    // Rounded to whole microseconds before the conversion: 1234.5 becomes 1235, which gives the
    // 1.235 ms expected below and not 1.2345.
    s.srtt_us = 1234.5;
    s.bytes_since_report = 125'000;  // 1000 kbit
    s.frames_decoded_since_report = 30;
    s.eye_params_since_report = 120;
    s.face_params_since_report = 60;
    s.latency_ms = 12.5f;
    s.reassembly.frames_completed = 7;
    s.reassembly.frames_dropped = 2;
    s.reassembly.frames_late = 1;

    const IntervalFigures f = take_interval(s);
    EXPECT_EQ(f.loss_permille, 100u);
    EXPECT_FLOAT_EQ(*f.rtt_ms, 1.235f);
    EXPECT_EQ(s.base_sequence, 199u);  // the next interval starts here
    EXPECT_EQ(s.datagrams_since_report, 0u);
    // The counters are unsigned, so for small values like these a sum of zero means that each of
    // them was reset.
    EXPECT_EQ(s.bytes_since_report + s.frames_decoded_since_report + s.eye_params_since_report +
                  s.face_params_since_report,
              0u);

    // The second argument is the length of the interval in seconds. With 1.0 the rates equal the
    // counts: 30 decoded frames give 30 fps and 120 eye values give 120 per second.
    const LinkReport r = build_link_report(f, 1.0f, /*face=*/true, /*eyes=*/true);
    std::vector<std::string> names;
    for (const auto& m : r.metrics) names.push_back(m.first);
    // The order is checked first because the lines below pick the metrics by position.
    EXPECT_EQ(names, (std::vector<std::string>{"link", "fps", "loss", "rtt", "latency", "kbps", "eyes"}));
    EXPECT_EQ(r.metrics[0].second, MetricValue::of_text("ok"));
    EXPECT_EQ(r.metrics[1].second, MetricValue::of_rate(30.0));
    // The metric is in percent while the figure is per mille, so 100 becomes 10.0. The stats
    // further down keep the per mille value.
    EXPECT_EQ(r.metrics[2].second, MetricValue::of_percent(10.0));
    EXPECT_EQ(r.metrics[3].second, MetricValue::of_milliseconds(static_cast<double>(1.235f)));
    EXPECT_EQ(r.metrics[4].second, MetricValue::of_milliseconds(12.5));
    EXPECT_EQ(r.metrics[5].second, MetricValue::of_number(1000.0));
    EXPECT_EQ(r.metrics[6].second, MetricValue::of_rate(120.0));
    EXPECT_EQ(r.stats.frames_ok, 7u);
    // Late frames count as dropped in what the headset is told: 2 dropped and 1 late make 3.
    EXPECT_EQ(r.stats.frames_dropped, 3u);
    EXPECT_EQ(r.stats.loss_permille, 100u);
    EXPECT_FLOAT_EQ(r.stats.rtt_ms, 1.235f);
    EXPECT_EQ(r.stats.fps, 30.0f);
    EXPECT_EQ(r.stats.kbps, 1000.0f);
    EXPECT_EQ(r.stats.latency_ms, 12.5f);
}

// Covers an interval in which nothing arrived, and the choice of the number shown as fps if there
// is no face picture to count.
TEST(LinkReport, QuietIntervalsAndTheFrameRateFallback) {
    LinkStats quiet;
    const IntervalFigures none = take_interval(quiet);
    // The interval length is zero too, and the rates still have to come out as 0 and not as the
    // result of a division by zero.
    const LinkReport q = build_link_report(none, 0.0f, false, true);
    EXPECT_EQ(q.metrics[1].second, MetricValue::of_rate(0.0));
    EXPECT_EQ(q.metrics[2].second, MetricValue::of_percent(0.0));
    // An unmeasured round trip or latency is shown as a dash, so it cannot be mistaken for a real
    // value of zero.
    EXPECT_EQ(q.metrics[3].second, MetricValue::of_text("-"));
    EXPECT_EQ(q.metrics[4].second, MetricValue::of_text("-"));
    EXPECT_EQ(q.metrics[5].second, MetricValue::of_number(0.0));
    EXPECT_EQ(q.metrics.size(), 6u);  // no "eyes" without a face stream
    // In the stats a missing round trip is sent as 0, whereas fps and latency stay empty.
    EXPECT_EQ(q.stats.rtt_ms, 0.0f);
    EXPECT_EQ(q.stats.kbps, 0.0f);
    EXPECT_FALSE(q.stats.fps);
    EXPECT_FALSE(q.stats.latency_ms);

    IntervalFigures f;
    f.eye_params = 240;
    f.face_params = 0;
    f.frames_decoded = 0;
    // No face values arriving: the eyes give the rate; a configured face
    // stream (even refused) gives the decoded frames instead.
    EXPECT_EQ(build_link_report(f, 2.0f, false, true).metrics[1].second, MetricValue::of_rate(120.0));
    // Once face values arrive they set the rate in place of the eyes: 100 in 2 s give 50, although
    // 240 eye values came in the same interval.
    f.face_params = 100;
    EXPECT_EQ(build_link_report(f, 2.0f, false, true).metrics[1].second, MetricValue::of_rate(50.0));
    EXPECT_EQ(build_link_report(f, 2.0f, true, true).metrics[1].second, MetricValue::of_rate(0.0));
}

// A refused stream stays in the configured list and carries an error; it is not left out. The
// status tests depend on the difference between such an entry and no entry at all.
ConfiguredStream stream(std::string name, bool refused = false) {
    ConfiguredStream s;
    s.name = std::move(name);
    if (refused) s.error = "refused";
    return s;
}

// An empty result means that there is nothing new to report, which is not the same as a status of
// Starting. Each row gives the streams, the times of the last data and the last lip status, and
// names the answer of the first rule that fits.
TEST(StreamStatuses, FaceFollowsTheFirstRuleThatApplies) {
    using S = std::optional<ModuleStatus>;
    const auto degraded = [](std::string_view t) { return S(ModuleStatus::degraded(std::string(t))); };
    const std::vector<ConfiguredStream> params{stream("eyes"), stream("face_params")};
    const std::vector<ConfiguredStream> frames{stream("face")};
    const std::vector<ConfiguredStream> nothing;
    const std::vector<std::string> offers_face{"eyes", "face"};
    const std::vector<std::string> offers_none{"eyes"};
    // The start is not zero because a last data time of 0 stands for no data so far. With the 2 s
    // time-out, 1.9 s after the start still reads as Starting, while exactly 2.0 s already reads
    // as no data.
    constexpr uint64_t start = 1'000'000;
    constexpr auto timeout = std::chrono::seconds(2);
    const struct {
        const char* name;
        // The rows refer to the lists above and do not copy them, so those lists have to be named
        // variables that outlive the table.
        const std::vector<ConfiguredStream>& configured;
        const std::vector<std::string>& offered;
        bool tracker_missing, lip_engine, params_source;
        uint64_t last_frame_us, last_face_us, now_us;
        // The lip status reported last matters for picture frames. Fresh frames give Active if it
        // was the no-frames status, but nothing if it was already Active or if no lip status has
        // been reported.
        S last_lip, want;
    } rows[] = {
        {"no tracker whatever the streams", params, offers_face, true, true, false, 0, 0, start, S(),
         degraded(kNoFaceTracker)},
        {"face values not yet, 1.9 s in", params, offers_face, false, false, false, 0, 0, start + 1'900'000, S(),
         ModuleStatus::starting()},
        {"face values not yet, 2.0 s in", params, offers_face, false, false, false, 0, 0, start + 2'000'000, S(),
         degraded(kNoFaceData)},
        {"face values arriving", params, offers_face, false, false, false, 0, start + 2'100'000, start + 2'200'000,
         S(), ModuleStatus::active()},
        {"frames not yet, within the time-out", frames, offers_face, false, true, false, 0, 0, start + 1'000'000,
         ModuleStatus::starting(), S()},
        {"frames not yet, past the time-out", frames, offers_face, false, true, false, 0, 0, start + 2'000'000,
         ModuleStatus::starting(), degraded(kNoFrames)},
        {"frames again after none", frames, offers_face, false, true, false, start + 3'000'000, 0,
         start + 3'100'000, degraded(kNoFrames), ModuleStatus::active()},
        {"frames while already active", frames, offers_face, false, true, false, start + 3'000'000, 0,
         start + 3'100'000, ModuleStatus::active(), S()},
        {"frames, lip never reported", frames, offers_face, false, true, false, start + 3'000'000, 0,
         start + 3'100'000, S(), S()},
        {"offered, refused with an engine", nothing, offers_face, false, true, false, 0, 0, start, S(),
         degraded(kFaceRefused)},
        {"offered, refused, params source", nothing, offers_face, false, false, true, 0, 0, start, S(),
         degraded(kFaceRefused)},
        {"offered, no lip model", nothing, offers_face, false, false, false, 0, 0, start, S(),
         degraded(kSetLipModel)},
        {"not offered", nothing, offers_none, false, true, false, 0, 0, start, S(), degraded(kNoFaceStream)},
    };
    for (const auto& r : rows) {
        const StreamView view{.configured = r.configured,
                              .offered = r.offered,
                              .tracker_missing = r.tracker_missing,
                              .stream_start_us = start,
                              .has_lip_engine = r.lip_engine,
                              .source_params = r.params_source,
                              .timeout = timeout};
        StreamTimes times;
        times.last_frame_us = r.last_frame_us;
        times.last_face_us = r.last_face_us;
        // The row's time fields are put into StreamTimes and the current time is passed in, so the
        // time-out edges are tested without any waiting.
        EXPECT_EQ(face_status(view, times, r.now_us, r.last_lip), r.want) << r.name;
    }
}

TEST(StreamStatuses, EyeStatusFromTheEyeStreamOrWhyThereIsNone) {
    const std::vector<ConfiguredStream> refused_eyes{stream("eyes", true)};
    const std::vector<ConfiguredStream> none;
    const std::vector<std::string> offers_eyes{"eyes"};
    const std::vector<std::string> offers_nothing;
    // Stays at its defaults for the whole test, so each answer is for a headset that has sent no
    // eye data.
    StreamTimes times;
    const auto view = [&](const std::vector<ConfiguredStream>& c, const std::vector<std::string>& o) {
        return StreamView{.configured = c,
                          .offered = o,
                          .tracker_missing = false,
                          .stream_start_us = 1'000'000,
                          .has_lip_engine = false,
                          .source_params = false,
                          .timeout = std::chrono::seconds(2)};
    };
    // A configured stream, refused or not, is judged by its data: none yet
    // right after the start reads as Starting.
    EXPECT_EQ(eye_status(view(refused_eyes, offers_eyes), times, 1'000'100), ModuleStatus::starting());
    // Offered but absent from the configured list means that the headset did not grant the stream.
    // This is reported at once, just 100 microseconds after the start, without waiting for the
    // time-out.
    EXPECT_EQ(eye_status(view(none, offers_eyes), times, 1'000'100),
              ModuleStatus::degraded(std::string(kEyesRefused)));
    // A stream that is not even offered gets a different reason, so the user can tell a headset
    // without eye tracking from one that refused it.
    EXPECT_EQ(eye_status(view(none, offers_nothing), times, 1'000'100),
              ModuleStatus::degraded(std::string(kNoEyeTracking)));
}

}  // namespace
}  // namespace mv_providers::mvruntime
