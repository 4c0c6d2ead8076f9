// test-labels: unit tsan
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "mv_runtime/demo.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_base/channel.hpp"

namespace mv_runtime {
namespace {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

// The samples depend on the time argument alone, so fixed inputs give fixed values and no thread
// or clock is needed.
TEST(Demo, SamplesAtTimeZero) {
    const DemoSamples s = demo_samples(0.0f);
    EXPECT_EQ(s.eye.left, s.eye.right);
    EXPECT_FLOAT_EQ(s.eye.left.gaze_x, 0.0f);
    EXPECT_FLOAT_EQ(s.eye.left.gaze_y, 0.4f);
    EXPECT_FLOAT_EQ(s.eye.left.openness, 0.5f);
    EXPECT_FLOAT_EQ(s.eye.left.pupil, 0.4f);
    EXPECT_FALSE(s.eye.dilation.has_value());
    EXPECT_EQ(s.eye.expressions[Expression::EyeWideRight.index()], 0.0f);

    const auto& lip = s.lip.expressions;
    EXPECT_FLOAT_EQ(lip[Expression::JawOpen.index()], 0.5f);
    EXPECT_FLOAT_EQ(lip[Expression::MouthClosed.index()], 0.5f);
    // The expected value is rounded to four decimals, hence the wider tolerance than on the
    // neighbouring lines.
    EXPECT_NEAR(lip[Expression::MouthCornerPullRight.index()], 0.6478f, 1e-4);
    EXPECT_FLOAT_EQ(lip[Expression::MouthCornerPullLeft.index()], 0.5f);
    EXPECT_EQ(lip[Expression::CheekPuffLeft.index()], 0.0f);
    EXPECT_EQ(lip[Expression::TongueOut.index()], 0.0f);
    // Checks the channels not named above: the four active ones add up to 2.1478, so a stray value
    // in another channel would shift the total.
    float sum = 0.0f;
    for (float v : lip) sum += v;
    EXPECT_NEAR(sum, 0.5f + 0.5f + 0.6478f + 0.5f, 1e-4);
}

TEST(Demo, TongueOutPeaksAtOneAndRestsAtZero) {
    // The tongue follows sin(0.4 * t), which reaches 1 where 0.4 * t is half of pi, so t is about
    // 3.927.
    const float peak = static_cast<float>(M_PI / 2 / 0.4);
    EXPECT_NEAR(demo_samples(peak).lip.expressions[Expression::TongueOut.index()], 1.0f, 1e-5);
    EXPECT_EQ(demo_samples(1.0f).lip.expressions[Expression::TongueOut.index()], 0.0f);  // sin(0.4) < 0.6
}

// The thread writes result through a reference to this object, so the object has to stay in place
// until the thread is joined, and result may be read only after that. Destroying a std::thread
// that is still joinable terminates the process, so a test cancels and joins before it returns.
struct DemoRun {
    Receiver<ProviderEvent> events;
    CancelToken token;
    std::thread thread;
    Result<void> result;
};

// Fills in a caller's object instead of returning one, because ASSERT_TRUE needs a void function
// and the thread keeps a reference to run. The receiver is stored before the thread starts.
void start(DemoRun& run, CapabilitySet caps) {
    auto [tx, rx] = make_channel<ProviderEvent>();
    run.events = std::move(rx);
    auto provider = demo_module()->build({}, {});
    ASSERT_TRUE(provider.ok());
    // The sending end moves into the context and so lives no longer than the run, which is what
    // lets a test see the channel disconnect afterwards.
    ProviderContext ctx{.settings = SettingsWatch(TomlTable{}),
                        .camera_preview = std::nullopt,
                        .stop_token = run.token,
                        .events = std::move(tx),
                        .instance_id = "demo",
                        .capabilities = caps};
    // The lambda is mutable because the provider and context it captured are moved on into
    // run_provider.
    run.thread = std::thread([&run, p = provider.release_value(), ctx = std::move(ctx)]() mutable {
        run.result = run_provider(std::move(p), std::move(ctx));
    });
}

// Status events are counted as they arrive between samples, and the loop ends at the third lip
// sample. Any event that is neither a status nor a lip sample, such as an eye sample, fails the
// test.
TEST(Demo, LipOnlyRunSendsOneLipStatusAndOnlyLipSamples) {
    DemoRun run;
    start(run, CapabilitySet::lip());
    int statuses = 0, lips = 0;
    while (lips < 3) {
        // The timeout turns a silent provider into a failure instead of a hang.
        auto got = run.events.recv_timeout(std::chrono::seconds(5));
        ASSERT_EQ(got.status, RecvStatus::Value);
        if (auto* s = std::get_if<ProviderEvent::Status>(&got.value->value)) {
            ++statuses;
            EXPECT_EQ(s->capability, TrackingCapability::Lip);
            EXPECT_EQ(s->status, ModuleStatus::active());
        } else {
            ASSERT_TRUE(std::holds_alternative<ProviderEvent::Lip>(got.value->value));
            EXPECT_EQ(got.value->provider_id(), "demo");
            ++lips;
        }
    }
    EXPECT_EQ(statuses, 1);
    run.token.cancel();
    run.thread.join();
    EXPECT_TRUE(run.result.ok());
}

TEST(Demo, CancelEndsTheRunWithinOnePeriod) {
    DemoRun run;
    start(run, CapabilitySet::both());
    // Waiting for one event makes sure that the cancel hits a provider that is already running,
    // not one still starting up.
    auto first = run.events.recv_timeout(std::chrono::seconds(5));
    ASSERT_EQ(first.status, RecvStatus::Value);
    const auto t0 = std::chrono::steady_clock::now();
    run.token.cancel();
    run.thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(run.result.ok());
    // Nothing is sent after the run has returned.
    while (run.events.try_recv().status == RecvStatus::Value) {}
    // Queued events can still be received after the sender is gone, so the queue is drained first;
    // only then does an empty channel report Disconnected.
    EXPECT_EQ(run.events.try_recv().status, RecvStatus::Disconnected);
}

// Sections and engines are compared as complete lists, while providers are only checked for
// "demo".
TEST(Registry, HoldsTheKindsOfThisBuildInKeyOrder) {
    auto reg = build_module_registry();
    std::vector<std::string> sections, engines;
    for (const auto& [k, v] : reg->sections) sections.push_back(k);
    for (const auto& [k, v] : reg->engines) engines.push_back(k);
    EXPECT_EQ(sections, (std::vector<std::string>{"engines", "fusion"}));
    EXPECT_EQ(engines, (std::vector<std::string>{"babble", "sranipal_net"}));
    ASSERT_TRUE(reg->providers.count("demo"));
    EXPECT_EQ(reg->descriptor(SectionKind::Provider, "demo")->display_name, "Demo");
    // A lookup needs both the right section kind and the exact key: "demo" isn't a consumer, and
    // "Demo" differs in case. Either miss gives null.
    EXPECT_EQ(reg->descriptor(SectionKind::Consumer, "demo"), nullptr);
    EXPECT_EQ(reg->descriptor(SectionKind::Provider, "Demo"), nullptr);
}

TEST(Registry, FusionDefaultsAndLimits) {
    const ModuleDescriptor d = fusion_section_descriptor();
    EXPECT_TRUE(toml_table_eq(d.defaults, TomlTable{{"eye", TomlValue("auto")},
                                                    {"lip", TomlValue("auto")},
                                                    {"stale_ms", TomlValue(500)},
                                                    {"tick_hz", TomlValue(100)}}));
    auto reg = build_module_registry();
    // Each value is just outside one end of its range, 5 below the minimum of 10 and 1001 above
    // the maximum of 1000. The "fusion" argument becomes the path prefix in the messages.
    auto problems = d.check_settings(TomlTable{{"stale_ms", TomlValue(5)}, {"tick_hz", TomlValue(1001)}},
                                     "fusion", *reg);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(fmt::format("{}", problems[0]), "fusion.stale_ms: 5 is outside 10..=60000");
    EXPECT_EQ(fmt::format("{}", problems[1]), "fusion.tick_hz: 1001 is outside 1..=1000");
    for (const auto& f : d.fields) EXPECT_FALSE(f.restart) << f.key.view();
}

}  // namespace
}  // namespace mv_runtime
