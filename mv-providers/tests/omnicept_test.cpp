// test-labels: unit tsan
#include "mv_providers/omnicept.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "mirava_testing/support.hpp"
#include "mv_providers/engines/factory.hpp"
#include "support/lip_models.hpp"
#include "support/provider_harness.hpp"
#include "wire_bodies.hpp"

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using namespace omnicept::testing;
using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mirava_testing::thread_count;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using Kind = mv_core::ModuleStatus::Kind;
using ::testing::HasSubstr;

// Turns the flat test fields into the runtime's message type. The third gaze component is fixed at
// 0, and what the fields do not cover keeps the message's own defaults.
omnicept::EyeTracking eye_message(const EyeFields& f) {
    omnicept::EyeTracking e;
    e.left_gaze = {f.left_gaze_x, f.left_gaze_y, 0};
    e.left_gaze_confidence = f.left_gaze_confidence;
    e.right_gaze = {f.right_gaze_x, f.right_gaze_y, 0};
    e.right_gaze_confidence = f.right_gaze_confidence;
    e.left_pupil_dilation = f.left_pupil;
    e.left_pupil_dilation_confidence = f.left_pupil_confidence;
    e.right_pupil_dilation = f.right_pupil;
    e.right_pupil_dilation_confidence = f.right_pupil_confidence;
    e.left_eye_openness = f.left_openness;
    e.left_eye_openness_confidence = f.left_openness_confidence;
    e.right_eye_openness = f.right_openness;
    e.right_eye_openness_confidence = f.right_openness_confidence;
    return e;
}

// A gaze reading replaces the held one from a confidence of 0.25 upwards, the limit included. NaN
// is refused as well, because it compares false with any number.
TEST(OmniceptEyeHold, ConfidenceDecidesWhatIsHeld) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float confidence;
        bool taken;
    } cases[] = {{0.24f, false}, {0.25f, true}, {nan, false}, {1.0f, true}};
    for (const auto& c : cases) {
        OmniceptEyeHold hold;
        EyeFields first;
        first.left_gaze_x = 0.5f;
        first.left_gaze_y = 0.1f;
        // The first message keeps the default confidences and is taken, so there is a held value
        // to fall back on when the second is refused.
        hold.take(eye_message(first));
        EyeFields second;
        second.left_gaze_x = 0.3f;
        second.left_gaze_y = -0.2f;
        second.left_gaze_confidence = c.confidence;
        hold.take(eye_message(second));
        const auto s = hold.sample();
        // The horizontal gaze changes sign on its way into the sample, 0.3 becoming −0.3, while
        // the vertical one keeps its sign. A refused reading holds back both axes together.
        EXPECT_FLOAT_EQ(s.left.gaze_x, c.taken ? -0.3f : -0.5f) << c.confidence;
        EXPECT_FLOAT_EQ(s.left.gaze_y, c.taken ? -0.2f : 0.1f) << c.confidence;
    }
}

TEST(OmniceptEyeHold, ValuesThatAreNotFiniteAreHeldBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf}) {
        OmniceptEyeHold hold;
        EyeFields good;
        good.left_gaze_x = 0.5f;
        good.right_gaze_y = 0.25f;
        good.left_pupil = 8.0f;
        good.left_openness = 1.0f;
        hold.take(eye_message(good));
        EyeFields hostile;
        // These fields keep their default confidences, so the confidence check does not refuse
        // them and the check for finite values has to.
        hostile.left_gaze_x = bad;
        hostile.right_gaze_y = bad;
        hostile.left_pupil = bad;
        hostile.right_pupil = bad;
        hostile.left_openness = bad;
        hostile.right_openness = bad;
        hold.take(eye_message(hostile));
        // The ticks matter: if a NaN or an infinity had become the target of the easing, it would
        // spread into the shown openness here and stay there.
        for (int i = 0; i < 3; ++i) hold.tick();
        const auto s = hold.sample();
        EXPECT_EQ(s.left.gaze_x, -0.5f) << bad;
        EXPECT_EQ(s.right.gaze_y, 0.25f) << bad;
        EXPECT_EQ(s.left.pupil, 1.0f) << bad;
        // The good message left some of these fields at their defaults, so this loop asks just
        // that they are finite; the exact held values are checked separately.
        for (const auto* eye : {&s.left, &s.right})
            EXPECT_TRUE(std::isfinite(eye->gaze_x) && std::isfinite(eye->gaze_y) && std::isfinite(eye->pupil) &&
                        std::isfinite(eye->openness))
                << bad;
        EXPECT_EQ(s.left.openness, 1.0f) << bad;
    }
}

TEST(OmniceptEyeHold, PupilMapsUnclampedAndOpennessEases) {
    struct Case {
        float dilation;
        // The expected values follow (dilation − 1.5) ÷ 6.5: 8 gives 1, 9.8 gives 8.3 ÷ 6.5 =
        // 1.2769, and 1 gives −0.5 ÷ 6.5 = −0.0769. Results above 1 and below 0 are kept, so users
        // of the sample cannot assume a range of 0 to 1.
        float pupil;
    } cases[] = {{1.5f, 0.0f}, {8.0f, 1.0f}, {9.8f, 1.2769231f}, {1.0f, -0.0769231f}};
    for (const auto& c : cases) {
        OmniceptEyeHold hold;
        EyeFields f;
        f.left_pupil = c.dilation;
        f.right_pupil = c.dilation;
        hold.take(eye_message(f));
        EXPECT_NEAR(hold.sample().left.pupil, c.pupil, 1e-5) << c.dilation;
        EXPECT_NEAR(hold.sample().right.pupil, c.pupil, 1e-5) << c.dilation;
    }

    // The easing starts from each eye's first openness, then moves a tenth of
    // the way per tick: a jump from 0 to 1 gives 0.1, 0.19, 0.271.
    OmniceptEyeHold hold;
    EyeFields shut;
    shut.left_openness = 0;
    shut.right_openness = 0.6f;
    shut.right_openness_confidence = 0.1f;  // not taken: the right eye has none yet
    hold.take(eye_message(shut));
    // Copies the right eye's 0.6 along with the rest, so for that eye the confidence is what
    // differs between the two messages.
    EyeFields open = shut;
    open.left_openness = 1;
    open.right_openness_confidence = 1;  // the right eye's first: taken as it is
    hold.take(eye_message(open));
    EXPECT_EQ(hold.sample().left.openness, 0.0f);  // eased only at ticks
    EXPECT_EQ(hold.sample().right.openness, 0.6f);
    const float expected[] = {0.1f, 0.19f, 0.271f};
    // The right eye stays at 0.6 through the ticks, since its first value is both the shown one
    // and the target.
    for (float e : expected) {
        hold.tick();
        EXPECT_NEAR(hold.sample().left.openness, e, 1e-6);
        EXPECT_NEAR(hold.sample().right.openness, 0.6f, 1e-6);
    }
    // Pupil sizes travel in each eye's own field; the sample's common dilation is left unset.
    EXPECT_EQ(hold.sample().dilation, std::nullopt);
}

TEST(OmniceptCameraImage, ConvertsByFormatOrDropsQuietly) {
    omnicept::CameraImage image;
    image.format = 6;
    image.width = 2;
    image.height = 1;
    // Two pixels of four bytes each. Format 6 takes the second byte of each pixel as grey, hence
    // 20 and 60.
    image.image_data = {10, 20, 30, 40, 50, 60, 70, 80};
    auto frame = omnicept_camera_frame(image);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->pixels, (std::vector<uint8_t>{20, 60}));

    image.format = 1;  // RGB: 2 pixels need 6 bytes
    // The eight bytes left from before are more than the six needed, and the image is still
    // converted: surplus data is accepted, too little is not.
    frame = omnicept_camera_frame(image);
    ASSERT_TRUE(frame.has_value());
    // The weights add up to 256, so the shift by 8 brings the sum back to a byte: 770 + 3000 + 870
    // = 4640, and 4640 >> 8 = 18.
    EXPECT_EQ(frame->pixels[0], (77 * 10 + 150 * 20 + 29 * 30) >> 8);

    image.format = 6;
    image.image_data.resize(7);  // too little data
    EXPECT_FALSE(omnicept_camera_frame(image).has_value());
    // The data is back at the full eight bytes, so the zero height is the sole reason left for
    // refusing the image.
    image.image_data.resize(8);
    image.height = 0;
    EXPECT_FALSE(omnicept_camera_frame(image).has_value());

    using mv_core::PixelFormat;
    // The mapping is not one to one: 0 and 100 share a pixel format, and so do 2 and 5. The format
    // number cannot be recovered from the result.
    const std::pair<uint32_t, PixelFormat> codes[] = {
        {0, PixelFormat::Gray8Code8}, {100, PixelFormat::Gray8Code8},  {1, PixelFormat::Rgb24},
        {2, PixelFormat::TwoByteFirst}, {3, PixelFormat::TwoByteSecond}, {4, PixelFormat::TwoByteFirstB},
        {5, PixelFormat::TwoByteFirst}, {6, PixelFormat::FourByteSecond}, {7, PixelFormat::Gray8Code7},
        {8, PixelFormat::Gray8Code6},   {9, PixelFormat::Gray8}};
    for (const auto& [format, code] : codes) EXPECT_EQ(omnicept_pixel_format(format), code) << format;
}

// ---- runs against the in-process fake runtime ----

OmniceptProvider provider_for(const FakeRuntime& fake, std::chrono::milliseconds eye_timeout = 1000ms) {
    // Points the provider at the fake's port on this machine. The eye time-out is a parameter
    // because the tests need it short to see Degraded quickly, or very long to keep it out of the
    // way.
    OmniceptProvider p;
    p.host = "127.0.0.1";
    p.port = fake.port;
    p.eye_timeout = eye_timeout;
    return p;
}

// Sends one eye message, type 9, from the runtime's side. A failed ASSERT_TRUE returns from this
// helper alone; the calling test is marked as failed but goes on.
void send_eye(FakeRuntime& fake, const EyeFields& f) {
    ASSERT_TRUE(send_message(fake.to_client(), runtime_message(9, eye_body(f)), omnicept::Framing::SingleFrame).ok());
}
void send_raw(FakeRuntime& fake, int32_t type, omnicept::Bytes body) {
    ASSERT_TRUE(
        send_message(fake.to_client(), runtime_message(type, std::move(body)), omnicept::Framing::SingleFrame).ok());
}

// The subscription list the client sent, once it came.
// A previous session's stop signal on the same sockets is passed over.
std::optional<omnicept::RawMessage> subscription_list(FakeRuntime& fake) {
    // Reads on until the list turns up, so other messages in front of it do no harm. Each receive
    // waits up to 10 s, and an error or an empty wait ends the loop with nullopt, which the tests
    // turn into a failure.
    for (;;) {
        auto got = receive_message(fake.from_client(), 10s, omnicept::Framing::SingleFrame);
        if (!got.ok() || !got->has_value()) return std::nullopt;
        if ((**got).message_type == omnicept::kSubscriptionList) return **got;
    }
}

TEST(OmniceptProviderRun, EyesFromConnectToDisconnect) {
    LogCapture logs;
    FakeRuntime fake(accepting_script());
    // A time-out of 150 ms lets the silent phase further down reach Degraded without a long wait.
    OmniceptProvider provider = provider_for(fake, 150ms);
    ProviderHarness h(CapabilitySet::eye());
    h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });

    // Eyes only: one subscription, to EyeTracking.
    auto list = subscription_list(fake);
    ASSERT_TRUE(list.has_value());
    omnicept::Subscription eye_only;
    eye_only.message_type = 9;
    // Compares the encoded bytes, so an extra subscription or a changed field in the client's list
    // would fail here, not just a missing one.
    EXPECT_EQ(list->body, omnicept::encode_subscription_list({eye_only}));
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) { return !x.statuses(TrackingCapability::Eye).empty(); }));
    EXPECT_TRUE(h.eye_samples().empty());  // none before the first message

    EyeFields f;
    f.left_gaze_x = 0.3f;
    f.right_gaze_y = 0.2f;
    f.left_pupil = 8.0f;
    f.left_openness = 1;
    // Data before the client starts is dropped, as a runtime streams it:
    // repeat the message until it is taken.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        // Sending stops once the first sample is in. The samples still needed to reach three come
        // from the values the provider holds, which shows that it publishes at its own pace and
        // not once per message.
        if (x.eye_samples().empty()) send_eye(fake, f);
        return x.eye_samples().size() >= 3;
    }));
    const auto samples = h.eye_samples();
    EXPECT_FLOAT_EQ(samples.back().sample.left.gaze_x, -0.3f);
    EXPECT_FLOAT_EQ(samples.back().sample.right.gaze_y, 0.2f);
    EXPECT_FLOAT_EQ(samples.back().sample.left.pupil, 1.0f);
    // The first openness is shown at once, not eased up from shut eyes.
    EXPECT_EQ(samples.front().sample.left.openness, 1.0f);

    // Silence past the time-out: one Degraded; samples go on; the next message recovers.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Eye) == std::vector<Kind>{Kind::Starting, Kind::Active, Kind::Degraded};
    }));
    // Counted after Degraded has appeared and before the next message is sent, so the samples that
    // follow can only repeat held values.
    const size_t during = h.eye_samples().size();
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) { return x.eye_samples().size() > during + 2; }));
    send_eye(fake, f);
    // The fourth status is the recovery. Waiting for its arrival before the next step keeps the
    // indices used below fixed.
    ASSERT_TRUE(h.wait_until(
        [](ProviderHarness& x) { return x.status_kinds(TrackingCapability::Eye).size() == 4; }));
    auto eye_statuses = h.statuses(TrackingCapability::Eye);
    EXPECT_EQ(eye_statuses[2].status, ModuleStatus::degraded("no EyeTracking messages"));
    EXPECT_EQ(eye_statuses[3].status.kind, Kind::Active);

    // An approved answer changes nothing; a pending one degrades eyes.
    send_raw(fake, omnicept::kSubscriptionResultList, results_body({{9, omnicept::ApprovalState::Approved}}));
    // Sent right after the approved answer. If that one had added a status, index 4 would hold it
    // instead of the Pending one, so this also proves that an approval is silent.
    send_raw(fake, omnicept::kSubscriptionResultList, results_body({{9, omnicept::ApprovalState::Pending}}));
    ASSERT_TRUE(h.wait_until(
        [](ProviderHarness& x) { return x.status_kinds(TrackingCapability::Eye).size() >= 5; }));
    eye_statuses = h.statuses(TrackingCapability::Eye);
    EXPECT_EQ(eye_statuses[4].status, ModuleStatus::degraded("subscription Pending"));
    EXPECT_TRUE(mirava_testing::eventually(
        [&] { return logs.text().find("omnicept: eye not available: subscription Pending") != std::string::npos; }));

    // The runtime's stop: Lost for eyes and the run's error.
    send_raw(fake, omnicept::kModuleControlSignal, module_signal_body(20));
    // Nobody cancelled the run: it ends by itself on the runtime's signal, and with an error,
    // unlike a requested stop, which ends with success.
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(mv_base::format_error_chain(result->error()), "the Omnicept runtime disconnected");
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::lost("runtime disconnected"));
    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr(fmt::format("omnicept: connecting to 127.0.0.1:{} for eye", fake.port)));
    EXPECT_THAT(text, HasSubstr("omnicept: client Running"));
}

// A requested stop gives a successful result and adds no Lost status. No eye data is sent here, so
// the list stays at Starting and never reaches Active.
TEST(OmniceptProviderRun, AStopEndsTheRunWithoutAStatus) {
    FakeRuntime fake(accepting_script());
    // Counted after the fake has started, so its own threads belong to the baseline and only what
    // the runs leave behind can raise the number.
    const size_t threads_before = thread_count();
    // Three runs against the same fake make a thread leaked per run stand out. They also leave
    // stop signals on its sockets, which subscription_list skips.
    for (int i = 0; i < 3; ++i) {
        OmniceptProvider provider = provider_for(fake);
        ProviderHarness h(CapabilitySet::eye());
        h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
        // Once the list has arrived the client is connected, so the stop below hits a running
        // session and not the build.
        ASSERT_TRUE(subscription_list(fake).has_value());
        auto finished = h.stop();
        EXPECT_TRUE(finished.result.ok()) << mv_base::format_error_chain(finished.result.error());
        EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector<Kind>{Kind::Starting});
    }
    // Every thread a run made (build, receive, ZeroMQ's) is gone.
    EXPECT_TRUE(mirava_testing::eventually([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads, " << threads_before << " before";
}

TEST(OmniceptProviderRun, AStopDuringTheHandshakeIsHonoured) {
    // A script that answers with no messages: the fake takes the client's request and leaves it
    // waiting, which holds the handshake open.
    FakeRuntime fake([](const omnicept::ProtoSessionControlSignal&, FakeRuntime&) {
        return std::vector<omnicept::RawMessage>{};
    });
    OmniceptProvider provider = provider_for(fake);
    ProviderHarness h(CapabilitySet::eye());
    h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
    // Waits until the request has reached the fake, so the cancel falls inside the handshake and
    // not before it.
    ASSERT_TRUE(mirava_testing::eventually([&] { return !fake.received().empty(); }));
    auto finished = h.stop();
    EXPECT_TRUE(finished.result.ok()) << mv_base::format_error_chain(finished.result.error());
    EXPECT_LT(finished.after_cancel, 2s);  // the handshake alone would take 5 s
}

// A failed connection comes back as the run's error under the build context. The eye status stays
// at Starting and no Lost is added, since the session never existed.
TEST(OmniceptProviderRun, NoRuntimeIsABuildError) {
    // Taken from a fake that is destroyed at once: its port was free a moment ago and now has
    // nobody listening.
    uint16_t closed_port = 0;
    {
        FakeRuntime gone(accepting_script());
        closed_port = gone.port;
    }
    OmniceptProvider provider;
    provider.host = "127.0.0.1";
    provider.port = closed_port;
    ProviderHarness h(CapabilitySet::eye());
    h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    // Only the start of the text is fixed, as the rest comes from the lower layers and can vary.
    EXPECT_THAT(mv_base::format_error_chain(result->error()), ::testing::StartsWith("building the Omnicept client: "));
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector<Kind>{Kind::Starting});
}

TEST(OmniceptProviderRun, LipsWithoutModelAndNoEyesIdles) {
    LogCapture logs;
    OmniceptProvider provider;  // no lip engine
    provider.port = 1;          // never dialled
    // Without a lip engine the provider offers eyes alone. The harness asks for lips alone, so
    // nothing is left to run.
    EXPECT_EQ(provider.capabilities(), CapabilitySet::eye());
    ProviderHarness h(CapabilitySet::lip());
    h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
    ASSERT_TRUE(mirava_testing::eventually(
        [&] { return logs.text().find("omnicept: nothing requested, idling") != std::string::npos; }));
    auto finished = h.stop();
    EXPECT_TRUE(finished.result.ok());
    // Idling reports no status at all, not even Starting, and the stop still ends the run with
    // success.
    EXPECT_TRUE(h.statuses().empty());
}

// Lips from the camera: both subscriptions, camera images turned grey reach
// the engine, and a disconnect ends the run with its inference thread.
TEST(OmniceptProviderRun, CameraImagesReachTheLipEngineUntilTheRuntimeStops) {
    mirava_testing::ModelDir models;
    FakeRuntime fake(accepting_script());
    LipEngineSpec spec;
    spec.model = models.write("face.onnx", mirava_testing::babble_flatten_model());
    // ONNX Runtime keeps threads of its own for the process once it is used.
    ASSERT_TRUE(create_lip_engine(spec).ok());
    // Counted after a first engine was made and dropped, so the runtime library's lasting threads
    // are in the baseline and do not look like a leak.
    const size_t threads_before = thread_count();
    {
        OmniceptProvider provider = provider_for(fake);
        provider.lip_engine = spec;
        ProviderHarness h(CapabilitySet::both());
        mv_core::GrayFrameWatch seen(std::nullopt);
        h.start([&](mv_core::ProviderContext c) {
            // Puts the test's own watch into the context before the run. Its copy shares state
            // with seen, so the grey picture the provider shows can be read back here.
            c.camera_preview = seen;
            return provider.run(std::move(c));
        });

        auto list = subscription_list(fake);
        ASSERT_TRUE(list.has_value());
        // The order matters as much as the content: the lists are compared as encoded bytes, with
        // the eyes first and the camera, type 37, second.
        omnicept::Subscription eye, camera;
        eye.message_type = 9;
        camera.message_type = 37;
        EXPECT_EQ(list->body, omnicept::encode_subscription_list({eye, camera}));

        // Format 6 is four bytes a pixel, the second one grey. Images sent
        // before the client starts are dropped: repeat until one is seen.
        const omnicept::Bytes image = {10, 20, 30, 40, 50, 60, 70, 80};
        // Images are sent until two lip samples exist, so the engine has taken more than a single
        // frame and the status after Starting has had time to appear.
        ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
            if (x.lip_samples().size() < 2) send_raw(fake, 37, camera_body(6, 2, 1, image));
            return x.lip_samples().size() >= 2;
        }));
        // The preview shows the picture after its conversion to grey: the second byte of each
        // pixel, 20 and 60, at 2×1.
        EXPECT_EQ(seen.current().value, (mv_core::GrayFrame{{20, 60}, 2, 1}));
        const auto lip = h.status_kinds(TrackingCapability::Lip);
        ASSERT_GE(lip.size(), 2u);
        EXPECT_EQ(lip[0], Kind::Starting);
        // What follows Starting is left open except for Lost, which would mean that the engine
        // failed to load.
        EXPECT_NE(lip[1], Kind::Lost);

        // A rejected camera subscription degrades lips and leaves eyes alone.
        send_raw(fake, omnicept::kSubscriptionResultList, results_body({{37, omnicept::ApprovalState::Rejected}}));
        ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
            return x.statuses(TrackingCapability::Lip).back().status == ModuleStatus::degraded("subscription Rejected");
        }));
        // No eye message is sent in this test, so the eyes are still at Starting. A status added
        // by the camera's rejection would show up here.
        EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector<Kind>{Kind::Starting});

        send_raw(fake, omnicept::kModuleControlSignal, module_signal_body(20));
        auto result = h.wait_finished();
        ASSERT_TRUE(result.has_value() && !result->ok());
        EXPECT_EQ(mv_base::format_error_chain(result->error()), "the Omnicept runtime disconnected");
        // The token is still clear, so the run ended on the runtime's signal. The thread count
        // checked below can then not owe its result to a cancel.
        EXPECT_FALSE(h.stop_token().is_cancelled());
        EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::lost("runtime disconnected"));
        EXPECT_EQ(h.statuses(TrackingCapability::Lip).back().status, ModuleStatus::lost("runtime disconnected"));
    }
    // The inference thread went with the run, not with the instance's token.
    EXPECT_TRUE(mirava_testing::eventually([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads, " << threads_before << " before";
}

TEST(OmniceptProviderRun, TheLipModelIsLoadedOnlyWhenLipsAreRequestedAndAFailureCostsTheLipsOnly) {
    FakeRuntime fake(accepting_script());
    OmniceptProvider provider = provider_for(fake);
    provider.lip_engine = LipEngineSpec{};
    // A path that does not exist. The capabilities still include lips, which shows that they
    // follow from the engine being configured and not from opening the model.
    provider.lip_engine->model = "/nonexistent/lip.onnx";
    EXPECT_EQ(provider.capabilities(), CapabilitySet::both());
    omnicept::Subscription eye;
    eye.message_type = 9;

    // Both requested: lips are Lost with the engine's error, and the eyes
    // connect with the eye subscription alone.
    {
        ProviderHarness h(CapabilitySet::both());
        h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
        auto list = subscription_list(fake);
        ASSERT_TRUE(list.has_value());
        // Compared with the eye subscription alone: after the engine failed, the camera is not
        // subscribed, since nobody would use its images.
        EXPECT_EQ(list->body, omnicept::encode_subscription_list({eye}));
        ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
            if (x.eye_samples().empty()) send_eye(fake, EyeFields{});
            return !x.eye_samples().empty();
        }));
        EXPECT_TRUE(h.stop().result.ok());
        // Lips go from Starting to Lost and stay there, while the eyes reach Active in the same
        // run and the run itself ends well on the stop.
        EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), (std::vector<Kind>{Kind::Starting, Kind::Lost}));
        EXPECT_THAT(h.statuses(TrackingCapability::Lip).back().status.reason, HasSubstr("/nonexistent/lip.onnx"));
        EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), (std::vector<Kind>{Kind::Starting, Kind::Active}));
    }
    // Lips alone: the engine's error ends the run before any connection.
    {
        // The fake has served an earlier run, so the test compares with the count at this point
        // instead of with zero.
        const size_t received_before = fake.received().size();
        ProviderHarness h(CapabilitySet::lip());
        h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
        auto result = h.wait_finished();
        ASSERT_TRUE(result.has_value() && !result->ok());
        EXPECT_THAT(mv_base::format_error_chain(result->error()), HasSubstr("/nonexistent/lip.onnx"));
        // With nothing else to keep the run going, the failure is carried by the run's result. No
        // Lost status is added, in contrast to the case with both requested.
        EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), std::vector<Kind>{Kind::Starting});
        EXPECT_EQ(fake.received().size(), received_before);
    }
    // Eyes only: the model is never touched and only eyes are subscribed.
    {
        ProviderHarness h(CapabilitySet::eye());
        h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
        auto list = subscription_list(fake);
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->body, omnicept::encode_subscription_list({eye}));
        EXPECT_TRUE(h.stop().result.ok());
    }
}

// A runtime that restarted keeps the old session's sockets quiet, and
// ZeroMQ says nothing: silence past the limit on the provider's clock ends
// the run, so the supervisor connects again. Messages of any kind, eye
// data or not, keep it going.
TEST(OmniceptProviderRun, SilenceOnItsClockEndsTheSessionForAReconnect) {
    LogCapture logs;
    FakeRuntime fake(accepting_script());
    // The eye time-out of 100 h is far beyond the jumps of the clock below, so no Degraded status
    // mixes with the silence being tested.
    OmniceptProvider provider = provider_for(fake, 100h);
    // Atomic because the provider reads the clock on another thread while the test moves it, and
    // shared so that the provider's copy of the lambda keeps it alive.
    auto offset = std::make_shared<std::atomic<int64_t>>(0);
    provider.clock = [offset] { return mv_core::MonotonicClock::now() + std::chrono::nanoseconds(offset->load()); };
    ProviderHarness h(CapabilitySet::eye());
    h.start([&](mv_core::ProviderContext c) { return provider.run(std::move(c)); });
    ASSERT_TRUE(subscription_list(fake).has_value());
    // A sample proves that the session is running and has received a message before the clock is
    // moved.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        if (x.eye_samples().empty()) send_eye(fake, EyeFields{});
        return !x.eye_samples().empty();
    }));

    // 4 s pass with a subscription answer only: not silent.
    offset->fetch_add(std::chrono::nanoseconds(4s).count());
    send_raw(fake, omnicept::kSubscriptionResultList, results_body({{9, omnicept::ApprovalState::Approved}}));
    // Real time for the provider to take in the answer before the next jump. Without it both jumps
    // could be seen as one silence of 8 s, and the run would end too early.
    std::this_thread::sleep_for(50ms);
    offset->fetch_add(std::chrono::nanoseconds(4s).count());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(h.wait_finished(50ms).has_value());

    // Then past 5 s with nothing.
    offset->fetch_add(std::chrono::nanoseconds(2s).count());
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(mv_base::format_error_chain(result->error()), "no message from the Omnicept runtime for 5s");
    // The reason differs from that of a runtime that says goodbye, so the status tells a silent
    // runtime from one that disconnected.
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::lost("no messages from the runtime"));
    EXPECT_THAT(logs.text(), HasSubstr("omnicept: no message from the runtime for 5s, connecting again"));
}

// Silence is measured from the last time the message count changed, and it must exceed the limit:
// with a message at 4,000 ms, 9,000 is exactly 5 s and not silent, 9,001 is.
TEST(OmniceptSilence, CountsFromTheLastMovementOfTheMessageCount) {
    // A fixed starting point in place of the real clock makes every case plain arithmetic, with no
    // waiting.
    const mv_core::Instant t0{};
    const struct {
        const char* name;
        // The second number is the running total of messages, not the number since the last check.
        // An unchanged total is what counts as silence.
        std::vector<std::pair<int, uint64_t>> checks;  // (ms, count)
        bool silent_at_end;
    } cases[] = {
        {"nothing ever, within the limit", {{0, 0}, {5000, 0}}, false},
        {"nothing ever, past the limit", {{0, 0}, {5001, 0}}, true},
        {"a message at 4 s restarts the count", {{4000, 1}, {9000, 1}}, false},
        {"and then silence past it", {{4000, 1}, {9001, 1}}, true},
        {"a steady stream", {{3000, 10}, {6000, 20}, {9000, 30}, {12000, 40}}, false},
        {"a clock that steps back is not silence", {{3000, 1}, {1000, 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting starts at t0, so a runtime that never sends anything is also found silent once
        // the limit is passed.
        OmniceptSilence silence(kOmniceptSilence, t0);
        bool silent = false;
        // Every check has to run, because each one records the count it saw; only the answer of
        // the last is compared.
        for (const auto& [ms, count] : c.checks) silent = silence.silent(count, t0 + std::chrono::milliseconds(ms));
        EXPECT_EQ(silent, c.silent_at_end);
    }
}

}  // namespace
}  // namespace mv_providers
