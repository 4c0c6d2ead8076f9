/*
 * Tests FusionState, which folds events from providers into one snapshot per tick. Tests pass
 * events to ingest, call tick with a chosen time and check the statuses, values and learned ranges
 * that come back, while apply_params swaps owners and rules in between. Times are offsets from t0,
 * so limits can be tested to the nanosecond. Helper samples put one value into all their
 * expressions, which makes it plain whose values reached the eye or the lip part of a snapshot.
 */
#include "mv_core/fusion.hpp"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_base/log.hpp"

namespace mv_core {

using namespace mv_base;
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();
// An hour past the epoch, so it cannot be mistaken for a default Instant.
const Instant t0 = Instant{} + 1h;

FusionParams params_with(std::optional<std::string> eye, std::optional<std::string> lip) {
    FusionParams p;
    p.eye_owner = std::move(eye);
    p.lip_owner = std::move(lip);
    // Expected times such as 500 ms plus 1 ns below depend on this limit.
    p.stale = 500ms;
    p.tick = 10ms;
    return p;
}

ProviderEvent eye_event(std::string id, Instant time, float value, std::optional<float> dilation = std::nullopt) {
    EyeSample s;
    s.dilation = dilation;
    // Gaze x comes first, openness third and pupil size last. The pupils 0.3 and 0.5 average 0.4,
    // which the built-in range test counts on.
    s.left = {0.1f, 0.2f, value, 0.3f};
    s.right = {-0.1f, -0.2f, value, 0.5f};
    // This fills the lip entries as well, so a test would notice if an eye sample reached the lip
    // part.
    s.expressions.fill(value);
    return ProviderEvent::Eye{std::move(id), s, time};
}

ProviderEvent lip_event(std::string id, Instant time, float value) {
    LipSample s;
    s.expressions.fill(value);
    return ProviderEvent::Lip{std::move(id), time, s};
}

ProviderEvent status_event(std::string id, TrackingCapability c, ModuleStatus status) {
    return ProviderEvent::Status{std::move(status), std::move(id), c};
}

// The comparison is exact, and a NaN among the values makes it false.
bool eye_values_are(const TrackingSnapshot& s, float v) {
    for (size_t i = 0; i < kEyeExpressionEnd; ++i)
        if (s.expressions[i] != v) return false;
    return true;
}

bool lip_values_are(const TrackingSnapshot& s, float v) {
    for (size_t i = kEyeExpressionEnd; i < kExpressionCount; ++i)
        if (s.expressions[i] != v) return false;
    return true;
}

TEST(FusionTick, WithoutEventsGivesStartingZerosAndHalfDilation) {
    FusionState state(params_with("eyes", "face"));
    // Repeated ticks must not change anything by themselves; only the snapshot's time moves on.
    for (int i = 0; i < 3; ++i) {
        const Instant now = t0 + i * 10ms;
        const TrackingSnapshot s = state.tick(now);
        EXPECT_EQ(s.eye_status, ModuleStatus::starting());
        EXPECT_EQ(s.lip_status, ModuleStatus::starting());
        EXPECT_EQ(s.time, now);
        EXPECT_THAT(s.expressions, Each(0.0f));
        EXPECT_EQ(s.left, EyeState{});
        EXPECT_EQ(s.right, EyeState{});
        // Without data, dilation rests at the middle of its range and not at zero like the other
        // values.
        EXPECT_EQ(s.pupil_dilation, 0.5f);
        ASSERT_TRUE(s.ranges);
        EXPECT_THAT(*s.ranges, IsEmpty());
    }
    // A capability that nobody owns is inactive, not starting, since no sample is awaited.
    FusionState nobody(params_with(std::nullopt, std::nullopt));
    EXPECT_EQ(nobody.tick(t0).eye_status, ModuleStatus::inactive());
    EXPECT_EQ(nobody.tick(t0).lip_status, ModuleStatus::inactive());
}

TEST(FusionTick, KeepsOnlyTheOwnersValues) {
    FusionState state(params_with("eyes", "face"));
    state.ingest(eye_event("eyes", t0, 0.25f));
    state.ingest(lip_event("face", t0, 0.75f));
    // Same kinds from instances that own nothing, and each owner's other half.
    state.ingest(eye_event("face", t0, 0.9f));
    state.ingest(lip_event("eyes", t0, 0.9f));
    state.ingest(status_event("intruder", TrackingCapability::Lip, ModuleStatus::lost("x")));
    // Metrics from an owner must leave its statuses and values untouched.
    state.ingest(ProviderEvent::Metrics{"eyes", {{"fps", MetricValue::of_rate(90)}}, t0});

    const TrackingSnapshot s = state.tick(t0 + 1ms);
    EXPECT_EQ(s.eye_status, ModuleStatus::active());
    EXPECT_EQ(s.lip_status, ModuleStatus::active());
    // Both samples filled all 88 expressions, so a correct 0.25 here shows that neither lip sample
    // reached the eye part.
    EXPECT_TRUE(eye_values_are(s, 0.25f));  // 12–87 of an eye sample never land
    EXPECT_TRUE(lip_values_are(s, 0.75f));  // 0–11 of a lip sample never land
    EXPECT_EQ(s.left.openness, 0.25f);
    EXPECT_EQ(s.right.gaze_x, -0.1f);
}

TEST(FusionTick, EventsForACapabilityWithoutOwnerAreLoggedAndDropped) {
    char tmpl[] = "/tmp/mirava-fusion-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, so the path has to be built after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    log::Settings settings;
    // The dropped events are logged at debug level, so the filter has to let that level through.
    settings.filter = "mv_core::fusion=debug";
    settings.has_console = false;
    // The log file lies beside the configuration file, which is why mirava.log is read from dir
    // below.
    settings.config_file = dir / "mirava.toml";
    ASSERT_EQ(log::init(settings), log::Output::File);

    // Two cases in one: the eye capability has no owner at all, while the lip capability has an
    // owner other than the sender.
    FusionState state(params_with(std::nullopt, "face"));
    state.ingest(eye_event("headset", t0, 0.5f));
    state.ingest(lip_event("other", t0, 0.5f));
    EXPECT_EQ(state.tick(t0).eye_status, ModuleStatus::inactive());

    // Logging goes back to default settings before the directory that holds its file is removed.
    log::init(log::Settings{});
    std::ifstream in(dir / "mirava.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("fusion: ignoring eye event from non-owner headset"));
    EXPECT_THAT(text.str(), HasSubstr("fusion: ignoring lip event from non-owner other"));
    std::filesystem::remove_all(dir);
}

TEST(FusionTick, StaleOnlyStrictlyAfterTheLimit) {
    FusionState state(params_with("eyes", "face"));
    state.ingest(lip_event("face", t0, 0.6f));
    // A sample exactly as old as the limit is still fresh; one nanosecond more makes it stale.
    EXPECT_EQ(state.tick(t0 + 500ms).lip_status, ModuleStatus::active());

    const TrackingSnapshot stale = state.tick(t0 + 500ms + 1ns);
    EXPECT_EQ(stale.lip_status, ModuleStatus::degraded("stale"));
    EXPECT_TRUE(lip_values_are(stale, 0.6f));  // degraded still passes values on
    // Staleness is worked out when a tick asks for it. The track keeps the status it had, so
    // nothing needs undoing when samples resume.
    EXPECT_EQ(state.track(TrackingCapability::Lip).status, ModuleStatus::active());

    // A new sample is enough to end staleness; the owner need not send a status.
    state.ingest(lip_event("face", t0 + 2s, 0.7f));
    EXPECT_EQ(state.tick(t0 + 2s).lip_status, ModuleStatus::active());
    // A sample stamped after the tick counts as fresh.
    EXPECT_EQ(state.effective_status(TrackingCapability::Lip, t0), ModuleStatus::active());
}

// One step of a lip owner's story: a status, a sample, or a tick with what
// its snapshot must carry.
struct Step {
    enum Kind { Status, Sample, Tick } kind;
    std::chrono::nanoseconds at;
    ModuleStatus status{};  // sent (Status) or expected (Tick)
    float value = 0.0f;     // sent (Sample) or expected (Tick)
    bool on = false;        // expected (Tick)
};

Step status_at(std::chrono::nanoseconds at, ModuleStatus status) { return {Step::Status, at, std::move(status)}; }
Step sample_at(std::chrono::nanoseconds at, float value) { return {Step::Sample, at, {}, value}; }
Step on_at(std::chrono::nanoseconds at, ModuleStatus status, float value) {
    return {Step::Tick, at, std::move(status), value, true};
}
Step off_at(std::chrono::nanoseconds at, ModuleStatus status) { return {Step::Tick, at, std::move(status), 0.0f, false}; }

TEST(FusionTick, ACapabilityShowsValuesOnlyWhileItsOwnerHasSentOneRecently) {
    const auto active = ModuleStatus::active();
    const auto pairing = ModuleStatus::degraded("pairing: enter the code");
    const auto quiet = ModuleStatus::degraded("no data");
    const auto stale = ModuleStatus::degraded("stale");
    const auto release = std::chrono::nanoseconds(kReleaseAfter);
    // Release counts from the last sample, not from the status that follows it: with a sample at 0
    // and a status at 1 s, values hold up to and including the release age and are gone 1 ns
    // later. Staleness needs a sample too, so an owner that has sent none is still Active after an
    // hour. Starting and Lost both discard the sample, so a later usable status does not bring it
    // back.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"status before the first sample shows nothing, never turns stale, and the sample shows",
         {status_at(0ms, active), off_at(1h, active), sample_at(1h, 0.6f), on_at(1h, active, 0.6f)}},
        {"a degraded status with no sample ever shows nothing",
         {status_at(0ms, pairing), off_at(1h, pairing), sample_at(1h, 0.6f), on_at(1h, pairing, 0.6f)}},
        {"sample before status keeps showing",
         {sample_at(0ms, 0.6f), on_at(0ms, active, 0.6f), status_at(1ms, active), on_at(2ms, active, 0.6f)}},
        {"a degraded owner's last values hold until the release age, then go",
         {sample_at(0ms, 0.6f), status_at(1s, quiet), on_at(release, quiet, 0.6f), off_at(release + 1ns, quiet)}},
        {"after a release, Active alone shows nothing and the next sample takes over",
         {sample_at(0ms, 0.6f), status_at(1s, quiet), off_at(10s, quiet), status_at(10s, active), off_at(10s, stale),
          sample_at(10s, 0.7f), on_at(10s, active, 0.7f)}},
        {"an owner that stops without a word turns stale, then is released",
         {sample_at(0ms, 0.6f), on_at(1s, stale, 0.6f), off_at(release + 1ns, stale)}},
        {"a restart forgets the old sample",
         {sample_at(0ms, 0.6f), status_at(1ms, ModuleStatus::starting()), status_at(2ms, pairing), off_at(3ms, pairing)}},
        {"Lost forgets the old sample",
         {sample_at(0ms, 0.6f), status_at(1ms, ModuleStatus::lost("gone")), status_at(2ms, active), off_at(3ms, active)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps one story from leaking into the next.
        FusionState state(params_with("eyes", "face"));
        for (const Step& step : c.steps) {
            const Instant at = t0 + step.at;
            switch (step.kind) {
            // Status events carry no time, so the time of a Status step merely shows its place in
            // the story.
            case Step::Status: state.ingest(status_event("face", TrackingCapability::Lip, step.status)); break;
            case Step::Sample: state.ingest(lip_event("face", at, step.value)); break;
            case Step::Tick: {
                const TrackingSnapshot s = state.tick(at);
                EXPECT_EQ(s.lip_status, step.status) << "at " << step.at.count() << "ns";
                EXPECT_EQ(s.is_on(TrackingCapability::Lip), step.on) << "at " << step.at.count() << "ns";
                // Steps made by off_at hold 0, so for them this checks that the lip values have
                // been zeroed.
                EXPECT_TRUE(lip_values_are(s, step.value)) << "at " << step.at.count() << "ns";
                break;
            }
            }
        }
    }
}

TEST(FusionTick, EyesWithNoSampleSinceTheirStatusAreLeftAlone) {
    FusionState state(params_with("headset", std::nullopt));
    state.ingest(eye_event("headset", t0, 0.9f, 0.7f));
    // Lost discards the sample sent above, so the usable status that follows has no values behind
    // it.
    state.ingest(status_event("headset", TrackingCapability::Eye, ModuleStatus::lost("headset gone")));
    state.ingest(status_event("headset", TrackingCapability::Eye, ModuleStatus::degraded("pairing")));
    const TrackingSnapshot s = state.tick(t0 + 1ms);
    EXPECT_EQ(s.eye_status, ModuleStatus::degraded("pairing"));
    // The flag sets these zeros apart from eyes that were really measured at 0.
    EXPECT_TRUE(s.eye_released);
    EXPECT_TRUE(eye_values_are(s, 0.0f));
    EXPECT_EQ(s.left, EyeState{});
    // The sample's dilation of 0.7 is discarded along with the rest of the sample.
    EXPECT_EQ(s.pupil_dilation, 0.5f);
}

TEST(FusionTick, NextChangeIsTheReleaseOfADegradedCapability) {
    FusionState state(params_with("eyes", "face"));
    state.ingest(lip_event("face", t0, 0.6f));
    // The earliest moment at which a tick could differ without a new event. The extra nanosecond
    // is there because the limit itself still counts as fresh.
    EXPECT_EQ(state.next_change(t0), t0 + 500ms + 1ns);  // stale first
    // A capability that is already degraded does not turn stale as well, so release is the one
    // change left.
    state.ingest(status_event("face", TrackingCapability::Lip, ModuleStatus::degraded("no data")));
    EXPECT_EQ(state.next_change(t0 + 1s), t0 + kReleaseAfter + 1ns);
    // Once released, nothing more changes with time alone, so there is no moment to wake up for.
    EXPECT_EQ(state.next_change(t0 + kReleaseAfter + 1ns), std::nullopt);
}

TEST(FusionTick, LostZeroesValuesUntilTheOwnerRecovers) {
    FusionState state(params_with("eyes", "face"));
    state.ingest(lip_event("face", t0, 0.4f));
    state.ingest(status_event("face", TrackingCapability::Lip, ModuleStatus::lost("camera unplugged")));
    // A sample that arrives while Lost is kept but not shown. It appears as 0.5 once the owner
    // reports Active, whereas the 0.4 from before the loss is gone.
    state.ingest(lip_event("face", t0 + 1ms, 0.5f));
    TrackingSnapshot s = state.tick(t0 + 2ms);
    EXPECT_EQ(s.lip_status, ModuleStatus::lost("camera unplugged"));
    EXPECT_TRUE(lip_values_are(s, 0.0f));

    state.ingest(status_event("face", TrackingCapability::Lip, ModuleStatus::active()));
    s = state.tick(t0 + 3ms);
    EXPECT_EQ(s.lip_status, ModuleStatus::active());
    EXPECT_TRUE(lip_values_are(s, 0.5f));
}

TEST(FusionTick, OwnerChangeStartsOverWithTheNewOwner) {
    FusionState state(params_with("a", "a"));
    state.ingest(eye_event("a", t0, 0.3f));
    state.ingest(lip_event("a", t0, 0.3f));
    ASSERT_EQ(state.tick(t0).lip_status, ModuleStatus::active());

    // Only the lip owner changes, so "a" turns into a stranger for lip events while its eye track
    // goes on.
    state.apply_params(params_with("a", "b"));
    state.ingest(lip_event("a", t0 + 1ms, 0.9f));
    TrackingSnapshot s = state.tick(t0 + 2ms);
    EXPECT_EQ(s.eye_status, ModuleStatus::active());  // unchanged owner keeps its track
    EXPECT_EQ(s.lip_status, ModuleStatus::starting());
    // Neither the old 0.3 nor the late 0.9 from the former owner may show up under the new one.
    EXPECT_TRUE(lip_values_are(s, 0.0f));
    EXPECT_EQ(state.track(TrackingCapability::Lip).last_sample, std::nullopt);

    state.ingest(lip_event("b", t0 + 3ms, 0.4f));
    s = state.tick(t0 + 4ms);
    EXPECT_EQ(s.lip_status, ModuleStatus::active());
    EXPECT_TRUE(lip_values_are(s, 0.4f));

    // Taking the owner away clears its values at once, with no status event needed.
    state.apply_params(params_with(std::nullopt, "b"));
    s = state.tick(t0 + 5ms);
    EXPECT_EQ(s.eye_status, ModuleStatus::inactive());
    EXPECT_TRUE(eye_values_are(s, 0.0f));
    EXPECT_EQ(s.pupil_dilation, 0.5f);
}

TEST(FusionTick, PupilDilationFromSampleOrBuiltInRange) {
    {
        FusionState state(params_with("eyes", std::nullopt));
        state.ingest(eye_event("eyes", t0, 0.5f, 1.7f));
        // A dilation sent with the sample is clamped, here from 1.7 to 1.
        EXPECT_EQ(state.tick(t0).pupil_dilation, 1.0f);
    }
    {
        // Pupils 0.3 and 0.5: range 0.4..0.4 widened to 0.05, b in the middle.
        FusionState state(params_with("eyes", std::nullopt));
        state.ingest(eye_event("eyes", t0, 0.5f));
        const TrackingSnapshot s = state.tick(t0);
        EXPECT_FLOAT_EQ(s.pupil_dilation, 0.5f);
        ASSERT_EQ(s.ranges->size(), 1u);
        const ObservedRange& r = s.ranges->front();
        EXPECT_EQ(r.rule, "(built-in)");
        EXPECT_EQ(r.channel, AdjustChannel::pupil_dilation());
        EXPECT_EQ(r.provider, "eyes");
        // Widening serves the mapping alone; the published range keeps the values really seen.
        EXPECT_FLOAT_EQ(r.min, 0.4f);
        EXPECT_FLOAT_EQ(r.max, 0.4f);
    }
    // Zero, NaN and negative sizes are no usable pupils, so the answer is the neutral 0.5 and
    // nothing is learned.
    for (const float pupil : {0.0f, kQuietNaN, -0.2f}) {
        RangeState ranges;
        EXPECT_EQ(pupil_dilation_fallback(ranges, pupil, pupil, "eyes"), 0.5f);
        EXPECT_EQ(ranges.size(), 0u);
    }
    RangeState ranges;
    pupil_dilation_fallback(ranges, 0.2f, kQuietNaN, "eyes");   // one usable pupil counts alone
    // The range is now 0.2 to 0.6, so 0.6 is its top.
    EXPECT_FLOAT_EQ(pupil_dilation_fallback(ranges, 0.6f, 0.6f, "eyes"), 1.0f);
    // (0.3 - 0.2) / 0.4 = 0.25.
    EXPECT_FLOAT_EQ(pupil_dilation_fallback(ranges, 0.3f, 0.3f, "eyes"), 0.25f);
    // Adding two such sizes before halving would overflow to infinity and spoil the stored maximum
    // for good.
    const float huge = std::numeric_limits<float>::max();
    EXPECT_TRUE(std::isfinite(pupil_dilation_fallback(ranges, huge, huge, "eyes")));
    EXPECT_TRUE(std::isfinite(ranges.find(kBuiltInRule, AdjustChannel::pupil_dilation(), "eyes")->max));
}

TEST(FusionTick, RangesAreSharedUntilChangedAndForgottenOnANewGeneration) {
    FusionParams p = params_with("eyes", "face");
    p.rules.push_back(FusionRule{"open", {AdjustChannel::of_expression(Expression::JawOpen)}, std::nullopt, 1.0f,
                                 0.0f, RangeMode::Observed});
    FusionState state(p);
    state.ingest(eye_event("eyes", t0, 0.5f));
    state.ingest(lip_event("face", t0, 0.2f));
    const auto first = state.tick(t0).ranges;
    // One range comes from the rule and one from the built-in dilation estimate, as the eye sample
    // carries no dilation.
    EXPECT_EQ(first->size(), 2u);
    // The held samples lie inside the ranges already learned, so the very same list is shared
    // again.
    EXPECT_EQ(state.tick(t0 + 1ms).ranges, first);

    state.apply_params(p);  // same generation: both kept
    EXPECT_EQ(state.tick(t0 + 2ms).ranges->size(), 2u);

    p.generation = 1;
    state.apply_params(p);
    // Both samples are still held, and a tick would learn from them again at once. Marking the
    // owners Lost keeps the list empty, so the test sees the forgetting itself.
    state.ingest(status_event("eyes", TrackingCapability::Eye, ModuleStatus::lost("")));
    state.ingest(status_event("face", TrackingCapability::Lip, ModuleStatus::lost("")));
    EXPECT_THAT(*state.tick(t0 + 3ms).ranges, IsEmpty());
}

TEST(FusionTick, RulesSeeTheZeroedAndDerivedValues) {
    FusionParams p = params_with("eyes", "face");
    p.rules.push_back(FusionRule{"shift", {AdjustChannel::of_expression(Expression::JawOpen),
                                           AdjustChannel::pupil_dilation()},
                                 std::nullopt, 1.0f, 0.25f, RangeMode::Fixed});
    FusionState state(p);
    TrackingSnapshot s = state.tick(t0);
    // The bias of 0.25 is not added to a capability that is not usable, so the zero stays zero.
    EXPECT_EQ(s.expressions[Expression::JawOpen.index()], 0.0f);  // lip not usable
    EXPECT_EQ(s.pupil_dilation, 0.5f);

    state.ingest(lip_event("face", t0, 0.5f));
    state.ingest(eye_event("eyes", t0, 0.5f, 0.5f));
    s = state.tick(t0);
    // 0.5 + 0.25 = 0.75, and floats hold these values exactly, so EXPECT_EQ is enough.
    EXPECT_EQ(s.expressions[Expression::JawOpen.index()], 0.75f);
    EXPECT_EQ(s.pupil_dilation, 0.75f);
}

TEST(FusionTick, NotANumberStaysWithItsSample) {
    FusionParams p = params_with("eyes", "face");
    p.rules.push_back(FusionRule{"open", {AdjustChannel::of_expression(Expression::JawOpen)}, std::nullopt, 1.0f,
                                 0.0f, RangeMode::Observed});
    FusionState state(p);
    state.ingest(lip_event("face", t0, 0.2f));
    state.tick(t0);
    state.ingest(lip_event("face", t0 + 1ms, kQuietNaN));
    state.ingest(eye_event("eyes", t0 + 1ms, 0.5f, kQuietNaN));
    TrackingSnapshot s = state.tick(t0 + 1ms);
    EXPECT_TRUE(std::isnan(s.expressions[Expression::JawOpen.index()]));
    // A NaN dilation sent with the sample is passed on and not replaced by the estimate from the
    // pupil sizes.
    EXPECT_TRUE(std::isnan(s.pupil_dilation));

    state.ingest(lip_event("face", t0 + 2ms, 0.6f));
    state.ingest(eye_event("eyes", t0 + 2ms, 0.5f, 0.4f));
    s = state.tick(t0 + 2ms);
    // The range is 0.2 to 0.6, so 0.6 maps to 1. Had the NaN entered the range, this result would
    // be lost as well.
    EXPECT_FLOAT_EQ(s.expressions[Expression::JawOpen.index()], 1.0f);
    EXPECT_EQ(s.pupil_dilation, 0.4f);
    for (const ObservedRange& r : *s.ranges) {
        EXPECT_TRUE(std::isfinite(r.min));
        EXPECT_TRUE(std::isfinite(r.max));
    }
}

}  // namespace
}  // namespace mv_core
