// test-labels: unit tsan
// The inference thread with a scripted engine and a recording context.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/engines/inference_thread.hpp"
#include "support/provider_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_providers;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_core::GrayFrame;
using mv_core::GrayFrameWatch;
using mv_core::LipSample;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;

// What the engine saw and answered, shared with the test under a lock.
struct Script {
    // Guards the plain members while the inference thread runs. `released` is atomic because the
    // engine's destructor sets it without the lock. Tests that read `frames` or `dts` without the
    // lock do so after `stop()`.
    std::mutex lock;
    // Used in both directions: the engine signals that a frame has arrived, and a test signals
    // that it has cleared `hold`.
    std::condition_variable wake;
    // Answers in order; once used up, every frame succeeds.
    std::deque<bool> succeed;
    // While set, `infer` waits (bounded) until the test clears it.
    bool hold = false;
    // Filled before the engine waits on `hold`, so its size counts the calls that have begun, not
    // those that have finished.
    std::vector<GrayFrame> frames;
    std::vector<float> dts;
    std::string thread_name;
    std::atomic<bool> released{false};
};

// Keeps a reference to the script, so the script has to outlive the engine. The engine itself is
// handed over to the inference thread.
class ScriptedEngine final : public mv_core::Engine {
public:
    explicit ScriptedEngine(Script& script) : m_script(script) {}
    // Lets a test prove that the engine is already destroyed when `stop()` returns.
    ~ScriptedEngine() override { m_script.released = true; }

    std::string_view name() const override { return "scripted"; }

    mv_base::Result<LipSample> infer(const GrayFrame& frame, float dt) override {
        std::unique_lock lock(m_script.lock);
        char name[16] = {};
        // Asked from inside `infer`, because the name belongs to the calling thread. Linux allows
        // 15 bytes and the closing zero, hence the buffer of 16.
        pthread_getname_np(pthread_self(), name, sizeof name);
        m_script.thread_name = name;
        m_script.frames.push_back(frame);
        m_script.dts.push_back(dt);
        m_script.wake.notify_all();
        // The wait gives up the lock, so a test can take it to clear `hold`. The limit of 10 s
        // keeps a failed test from hanging for good.
        m_script.wake.wait_for(lock, 10s, [&] { return !m_script.hold; });
        bool ok = true;
        if (!m_script.succeed.empty()) {
            ok = m_script.succeed.front();
            m_script.succeed.pop_front();
        }
        // Two layers of error on purpose: the log must show the whole chain, "model run: tensor
        // refused", and the status just the outer "model run".
        if (!ok) return mv_base::Error::message("tensor refused").context("model run");
        m_ok = true;
        LipSample sample;
        // The sample carries the first pixel as a fraction of 255, so a test can tell which frame
        // it came from: 51 gives 0.2. A frame without pixels gives 0.
        sample.expressions[mv_core::Expression::JawOpen.index()] = frame.pixels.empty() ? 0.0f : frame.pixels[0] / 255.0f;
        return sample;
    }

    ModuleStatus status() const override { return m_ok ? ModuleStatus::active() : ModuleStatus::starting(); }

private:
    Script& m_script;
    bool m_ok = false;
};

GrayFrame frame_of(uint8_t value) { return GrayFrame{std::vector<uint8_t>(4, value), 2, 2}; }

// Members are destroyed in reverse order, so `thread` goes before the `script` that its engine
// refers to. Keep `script` first and `thread` last.
struct Running {
    Script script;
    ProviderHarness harness{CapabilitySet::of(TrackingCapability::Lip), "under-test"};
    GrayFrameWatch frames{std::nullopt};
    InferenceThread thread;

    // Returns nothing because ASSERT needs a void function. A failed assertion leaves this
    // function, not the test that called it.
    void start(std::optional<GrayFrameWatch> preview = std::nullopt) {
        mv_core::ProviderContext context = harness.context();
        context.camera_preview = std::move(preview);
        auto spawned = spawn_inference_thread(std::make_unique<ScriptedEngine>(script), frames, std::move(context));
        ASSERT_TRUE(spawned) << mv_base::format_error_chain(spawned.error());
        thread = spawned.release_value();
    }
    size_t samples() { return harness.lip_samples().size(); }
    // Takes the lock because the inference thread may be adding a frame at the same moment.
    size_t infers() {
        std::lock_guard lock(script.lock);
        return script.frames.size();
    }
};

TEST(InferenceThread, WithoutFramesSendsNothingAndStopsWithTheToken) {
    mirava_testing::LogCapture log("info");
    Running r;
    r.start();
    std::this_thread::sleep_for(50ms);
    // Taken before the cancel, so the measured time covers both noticing the token and ending the
    // thread.
    const auto cancelled = std::chrono::steady_clock::now();
    r.harness.stop_token().cancel();
    r.thread.stop();
    // One 200 ms wait at most; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    EXPECT_TRUE(r.script.released);
    EXPECT_TRUE(r.harness.statuses().empty());
    EXPECT_TRUE(r.harness.lip_samples().empty());
    EXPECT_NE(log.text().find("under-test: lip engine 'scripted' ready"), std::string::npos) << log.text();
}

TEST(InferenceThread, SendsTheStatusOnceThenSamplesWithTheTimeBetweenFrames) {
    Running r;
    r.start();
    r.frames.send(frame_of(255));
    // The second frame is held back until the first has given its sample. Sent together, the newer
    // one could replace the older and leave a single sample.
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 1; }));
    r.frames.send(frame_of(51));
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 2; }));
    r.thread.stop();

    const auto statuses = r.harness.statuses();
    // Two good frames but one status: the engine stays active after the first, and an unchanged
    // status is not sent again.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].capability, TrackingCapability::Lip);
    EXPECT_EQ(statuses[0].status, ModuleStatus::active());
    const auto samples = r.harness.lip_samples();
    EXPECT_EQ(samples[0].sample.expressions[mv_core::Expression::JawOpen.index()], 1.0f);
    EXPECT_EQ(samples[1].sample.expressions[mv_core::Expression::JawOpen.index()], 0.2f);
    ASSERT_EQ(r.script.dts.size(), 2u);
    // The first frame has no earlier one to measure from, so its time step is 0.
    EXPECT_EQ(r.script.dts[0], 0.0f);
    EXPECT_GT(r.script.dts[1], 0.0f);
    // The whole name in logs, 15 bytes for the OS.
    EXPECT_EQ(r.script.thread_name, "under-test-lip-");
}

// A model that fails on every frame warns once, then at most every few
// seconds with a count, and sends one status.
TEST(InferenceThread, RepeatedFailuresWarnOnceAndSendOneStatus) {
    mirava_testing::LogCapture log("warn");
    Running r;
    // Set before the thread starts, so no lock is needed. Two refusals, then a success, after
    // which the queue is empty.
    r.script.succeed = {false, false, true};
    r.start();
    for (uint8_t v : {1, 2, 3}) {
        r.frames.send(frame_of(v));
        // A refused frame gives no sample, so progress is followed by the number of calls. `v` is
        // both the pixel value and the count expected after that frame.
        ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.infers() == v; }));
    }
    // The call count goes up at the start of `infer`, so the last answer may still be on its way.
    // Waiting for the sample makes sure that it was handled before the stop.
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 1; }));
    r.thread.stop();

    const auto statuses = r.harness.statuses();
    // Three frames, two statuses: the second failure repeats the degraded status of the first and
    // adds nothing.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].status, ModuleStatus::degraded("inference error: model run"));
    EXPECT_EQ(statuses[1].status, ModuleStatus::active());
    const std::string text = log.text();
    size_t warnings = 0;
    for (size_t at = text.find("under-test: lip inference: model run: tensor refused"); at != std::string::npos;
         at = text.find("under-test: lip inference: model run: tensor refused", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
}

TEST(InferenceThread, TakesOnlyTheNewestFrameAndSkipsEmptyValues) {
    Running r;
    r.script.hold = true;
    r.start();
    r.frames.send(frame_of(1));
    // Once the call is counted, the engine sits in `infer` until `hold` is cleared, so the sends
    // below surely meet a busy thread.
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.infers() == 1; }));
    // While the engine is busy: frames replace each other, and an empty value
    // is no frame at all.
    r.frames.send(frame_of(2));
    r.frames.send(frame_of(3));
    r.frames.send(std::nullopt);
    r.frames.send(frame_of(4));
    {
        std::lock_guard lock(r.script.lock);
        r.script.hold = false;
        r.script.wake.notify_all();
    }
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 2; }));
    r.frames.send(std::nullopt);
    // Time for a wrong third call to show up. The empty value must not reach the engine, so the
    // frame count below stays at 2.
    std::this_thread::sleep_for(50ms);
    r.thread.stop();

    ASSERT_EQ(r.script.frames.size(), 2u);
    EXPECT_EQ(r.script.frames[0], frame_of(1));
    EXPECT_EQ(r.script.frames[1], frame_of(4));
}

TEST(InferenceThread, PausedPreviewGetsNoFramesWhileSamplesGoOn) {
    Running r;
    GrayFrameWatch preview(std::nullopt);
    r.start(preview);

    r.frames.send(frame_of(10));
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 1; }));
    // Checked as soon as the sample has arrived, so this relies on the preview being sent before
    // the sample. It also needs copies of a watch to share one channel, as `start` was given a
    // copy.
    EXPECT_EQ(preview.current().value, std::optional<GrayFrame>(frame_of(10)));

    // This flag lives outside `Running`, so it stays set for later tests until it is put back.
    preview_paused = true;
    r.frames.send(frame_of(20));
    // The result is stored instead of asserted at once. An assertion here would leave the test
    // with the preview still paused.
    const bool second = r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 2; });
    const auto paused = preview.current();
    preview_paused = false;
    ASSERT_TRUE(second);
    // Version 1 means one send since the watch was made, so the paused frame was not sent at all,
    // not merely overwritten.
    EXPECT_EQ(paused.version, 1u);
    EXPECT_EQ(paused.value, std::optional<GrayFrame>(frame_of(10)));

    r.frames.send(frame_of(30));
    ASSERT_TRUE(r.harness.wait_until([&](ProviderHarness&) { return r.samples() == 3; }));
    r.thread.stop();
    EXPECT_EQ(preview.current().value, std::optional<GrayFrame>(frame_of(30)));
}

}  // namespace
