// test-labels: unit tsan
// The VIVE tracker's provider: the frame pump over a scripted tracker, the
// streaming phase's ways out (each joins the inference thread before the run
// returns), the run over a scripted driver, and the whole road over the
// stand-in kernel with a real SRanipal-net engine.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_platform_testing/fake_uvc.hpp"
#include "mv_providers/sranipal.hpp"
#include "support/lip_models.hpp"
#include "support/provider_harness.hpp"
#include "support/scripted_driver.hpp"
#include "support/stand_in_tracker.hpp"
#include "vive_facial_tracker/v4l2.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_providers;
using mirava_testing::ProviderHarness;
using mirava_testing::thread_count;
using mv_base::Error;
using mv_base::Result;
using mv_core::CapabilitySet;
using mv_core::GrayFrame;
using mv_core::GrayFrameWatch;
using mv_core::LipSample;
using mv_core::ModuleStatus;
using mv_core::ProviderContext;
using mv_core::TrackingCapability;
using vive_facial_tracker::FrameSource;
using vive_facial_tracker::kFrameBytes;
using vive_facial_tracker::TrackerFrame;
using vive_facial_tracker::TrackerView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace vt = vive_facial_tracker::testing;

using Read = Result<std::optional<TrackerFrame>>;

Read frame_read() { return std::optional<TrackerFrame>(TrackerFrame{vt::patterned(kFrameBytes), 0}); }
Read empty_read() { return std::optional<TrackerFrame>(); }

// A tracker that plays its reads in order. Once they are used up it
// delivers nothing, or, when endless, a frame every couple of milliseconds
// as a camera would.
struct SourceScript {
    std::deque<Read> reads;
    // Per read: true when an empty one is a damaged buffer (back at once).
    std::deque<bool> at_once;
    // Moved on by each empty read, when set.
    vt::FakeClock* clock = nullptr;
    bool endless = false;
    // An error read waits (bounded) for this, so it can land mid-inference.
    const std::atomic<bool>* error_waits_for = nullptr;
    size_t reads_done = 0;
    std::atomic<bool> closed{false};
};

class ScriptedSource final : public FrameSource {
public:
    explicit ScriptedSource(SourceScript& script) : m_script(script) {}
    ~ScriptedSource() override { m_script.closed = true; }
    Read read_tracker_frame(std::chrono::milliseconds wait) override {
        ++m_script.reads_done;
        // An empty read waited its whole time, unless it was a damaged
        // buffer, which comes back at once.
        bool at_once = false;
        if (!m_script.at_once.empty()) {
            at_once = m_script.at_once.front();
            m_script.at_once.pop_front();
        }
        if (!m_script.reads.empty()) {
            Read next = std::move(m_script.reads.front());
            m_script.reads.pop_front();
            if (m_script.clock && next.ok() && !next->has_value())
                m_script.clock->sleep_for(at_once ? std::chrono::milliseconds(16) : wait);
            if (!next.ok() && m_script.error_waits_for)
                mirava_testing::eventually([&] { return m_script.error_waits_for->load(); });
            return next;
        }
        if (!m_script.endless) {
            if (m_script.clock) m_script.clock->sleep_for(wait);
            return empty_read();
        }
        std::this_thread::sleep_for(2ms);
        return frame_read();
    }

private:
    SourceScript& m_script;
};

// An engine that says when it is gone and what sizes it saw.
struct EngineLife {
    std::atomic<bool> released{false};
    std::atomic<bool> inferring{false};
    std::chrono::milliseconds infer_time{0};
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

class LifeEngine final : public mv_core::Engine {
public:
    explicit LifeEngine(EngineLife& life) : m_life(life) {}
    ~LifeEngine() override { m_life.released = true; }
    std::string_view name() const override { return "life"; }
    Result<LipSample> infer(const GrayFrame& frame, float) override {
        m_life.inferring = true;
        std::this_thread::sleep_for(m_life.infer_time);
        std::lock_guard lock(m_life.lock);
        m_life.sizes.emplace_back(frame.width, frame.height);
        return LipSample{};
    }
    ModuleStatus status() const override { return ModuleStatus::active(); }

private:
    EngineLife& m_life;
};

TEST(PumpTrackerFrames, PublishesTheViewAsCut) {
    const auto frame = vt::patterned(kFrameBytes);
    for (TrackerView view : {TrackerView::Both, TrackerView::Raw, TrackerView::Left, TrackerView::Right}) {
        SCOPED_TRACE(static_cast<int>(view));
        vt::FakeClock clock;
        SourceScript script;
        script.reads.push_back(frame_read());
        script.clock = &clock;
        ScriptedSource source(script);
        GrayFrameWatch frames(std::nullopt);
        mv_base::CancelToken stop;
        auto pumped = pump_tracker_frames(source, view, frames, stop, 600ms, clock);
        ASSERT_FALSE(pumped.ok());
        const auto published = frames.current();
        EXPECT_EQ(published.version, 1u);
        ASSERT_TRUE(published.value);
        EXPECT_EQ(*published.value, vive_facial_tracker::extract_tracker_view(frame, view));
    }
}

// 1 a frame, 0 nothing after the read's whole wait, 2 a damaged buffer (no
// frame, at once, a frame's time apart), -1 an error; `count` times each.
std::vector<int> reads_of(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> out;
    for (auto [read, count] : runs) out.insert(out.end(), static_cast<size_t>(count), read);
    return out;
}

std::deque<Read> script_of(const std::vector<int>& reads) {
    std::deque<Read> out;
    for (int r : reads)
        out.push_back(r == 1 ? frame_read() : r == 0 || r == 2 ? empty_read() : Read(Error::message("device gone")));
    return out;
}

std::deque<bool> at_once_of(const std::vector<int>& reads) {
    std::deque<bool> out;
    for (int r : reads) out.push_back(r == 2);
    return out;
}

TEST(PumpTrackerFrames, EndsOnTheStopAReadErrorOrFiveSecondsWithoutAFrame) {
    struct Case {
        const char* name;
        std::vector<int> reads;
        bool stopped;
        const char* error;  // nullptr: success
        size_t reads_done;
    };
    const Case cases[] = {
        {"stopped before the first read", reads_of({{1, 1}}), true, nullptr, 0},
        {"silence", {}, false, "no frames from the tracker for 5s", 25},
        // A frame starts the count again: 24 empty reads never reach 5 s.
        {"frames between silences", reads_of({{0, 24}, {1, 1}, {0, 24}, {1, 1}}), false,
         "no frames from the tracker for 5s", 75},
        {"a read error at once", reads_of({{1, 1}, {0, 1}, {-1, 1}, {1, 1}}), false, "device gone", 3},
        // 0.4 s of damaged buffers is a hiccup: the stream goes on, and ends
        // only when 5 s pass without a frame.
        {"a run of damaged buffers", reads_of({{1, 1}, {2, 25}, {1, 1}}), false, "no frames from the tracker for 5s",
         27 + 25},
        {"damaged buffers for 5 s", reads_of({{1, 1}, {2, 400}}), false, "no frames from the tracker for 5s",
         1 + 313},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::FakeClock clock;
        SourceScript script;
        script.reads = script_of(c.reads);
        script.at_once = at_once_of(c.reads);
        script.clock = &clock;
        ScriptedSource source(script);
        GrayFrameWatch frames(std::nullopt);
        mv_base::CancelToken stop;
        if (c.stopped) stop.cancel();
        auto pumped = pump_tracker_frames(source, TrackerView::Both, frames, stop, kTrackerSilenceLimit, clock);
        if (c.error) {
            ASSERT_FALSE(pumped.ok());
            EXPECT_EQ(mv_base::format_error_chain(pumped.error()), c.error);
        } else {
            EXPECT_TRUE(pumped.ok());
        }
        EXPECT_EQ(script.reads_done, c.reads_done);
    }
}

TEST(SranipalViewInUse, AutoFollowsTheEngine) {
    EXPECT_EQ(sranipal_view_in_use(std::nullopt, LipEngineKind::SranipalNet), TrackerView::Both);
    EXPECT_EQ(sranipal_view_in_use(std::nullopt, LipEngineKind::Babble), TrackerView::Left);
    EXPECT_EQ(sranipal_view_in_use(TrackerView::Right, LipEngineKind::SranipalNet), TrackerView::Right);
    EXPECT_EQ(sranipal_view_in_use(TrackerView::Raw, LipEngineKind::Babble), TrackerView::Raw);
}

// Every way out of the streaming phase closes the tracker and releases the
// engine (its thread joined) before the run returns; only a failure is Lost,
// and it stays the last lip status even when it ends a running inference.
TEST(RunTrackerStream, EveryEndClosesTheTrackerAndJoinsTheEngineFirst) {
    struct Case {
        const char* name;
        std::vector<int> reads;
        bool endless;
        const char* lost;  // nullptr: stopped, success
    };
    const Case cases[] = {
        {"stopped while frames flow", {}, true, nullptr},
        {"read error", reads_of({{1, 2}, {-1, 1}}), false, "device gone"},
        {"silence", reads_of({{1, 2}}), false, "no frames from the tracker for 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::FakeClock clock;
        SourceScript script;
        script.endless = c.endless;
        script.reads = script_of(c.reads);
        script.clock = &clock;
        EngineLife life;
        if (!c.endless) {
            life.infer_time = 50ms;
            script.error_waits_for = &life.inferring;
        }
        std::atomic<bool> closed_at_return{false}, released_at_return{false};
        ProviderHarness h(CapabilitySet::lip());
        h.start([&](ProviderContext context) {
            auto result = run_tracker_stream(std::make_unique<ScriptedSource>(script), TrackerView::Left,
                                             std::make_unique<LifeEngine>(life), context, 1s, clock);
            closed_at_return = script.closed.load();
            released_at_return = life.released.load();
            return result;
        });
        if (c.lost) {
            auto result = h.wait_finished();
            ASSERT_TRUE(result);
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().message(), c.lost);
            EXPECT_FALSE(h.stop_token().is_cancelled());
            const auto lip = h.statuses(TrackingCapability::Lip);
            ASSERT_FALSE(lip.empty());
            EXPECT_EQ(lip.back().status, ModuleStatus::lost(c.lost));
        } else {
            ASSERT_TRUE(h.wait_until([](ProviderHarness& p) { return p.lip_samples().size() >= 3; }));
            auto finished = h.stop();
            EXPECT_TRUE(finished.result.ok());
            EXPECT_THAT(h.status_kinds(TrackingCapability::Lip), ElementsAre(ModuleStatus::Kind::Active));
            std::lock_guard lock(life.lock);
            EXPECT_EQ(life.sizes.front(), std::make_pair(400u, 400u));
        }
        EXPECT_TRUE(closed_at_return);
        EXPECT_TRUE(released_at_return);
    }
}

TEST(RunTrackerStream, FailingRunsLeaveNoThreadBehind) {
    // The sanitizers start a helper thread of their own with the process's
    // first thread: let that happen before counting.
    std::thread([] {}).join();
    const size_t before = thread_count();
    for (int run = 0; run < 20; ++run) {
        SourceScript script;
        script.reads.push_back(frame_read());
        script.reads.push_back(Read(Error::message("device gone")));
        EngineLife life;
        ProviderHarness h(CapabilitySet::lip());
        auto result = run_tracker_stream(std::make_unique<ScriptedSource>(script), TrackerView::Both,
                                         std::make_unique<LifeEngine>(life), h.context());
        EXPECT_FALSE(result.ok());
    }
    // A joined thread can stay listed in /proc for a moment after the join.
    EXPECT_TRUE(mirava_testing::eventually([&] { return thread_count() <= before; }))
        << thread_count() << " threads, " << before << " before";
}

// The run over a scripted driver, with a clock that never sleeps for real.
struct ScriptedRun {
    ScriptedRun() {
        model = dir.write("lip.onnx", mirava_testing::onnx::flatten_model("data", {1, 2, 100, 100}, "output"));
        provider.lip_engine.kind = LipEngineKind::SranipalNet;
        provider.lip_engine.model = model;
        provider.drivers = &drivers;
        provider.clock = &clock;
    }
    void add_tracker(int frames) {
        for (int f = 0; f < frames; ++f) camera->frames.push_back(std::optional(vt::patterned(kFrameBytes)));
        camera->clock = &clock;
        drivers.add(vt::tracker("/dev/video0", "HTC Multimedia Camera"), camera);
    }
    mirava_testing::ModelDir dir;
    std::string model;
    vt::ScriptedProvider drivers;
    std::shared_ptr<vt::CameraScript> camera = std::make_shared<vt::CameraScript>();
    vt::FakeClock clock;
    SranipalProvider provider;
};

TEST(SranipalProviderRun, EyesOnlyTouchesNothingAndStopsWithinASecond) {
    ScriptedRun r;
    r.add_tracker(0);
    ProviderHarness h(CapabilitySet::eye());
    h.start([&](ProviderContext context) { return r.provider.run(std::move(context)); });
    std::this_thread::sleep_for(50ms);
    auto finished = h.stop();
    EXPECT_TRUE(finished.result.ok());
    EXPECT_LT(finished.after_cancel, 1s);
    EXPECT_TRUE(h.statuses().empty());
    EXPECT_EQ(r.drivers.enumerations, 0);
}

TEST(SranipalProviderRun, AModelThatCannotLoadFailsBeforeTheTrackerIsTouched) {
    ScriptedRun r;
    r.add_tracker(0);
    r.provider.lip_engine.model = r.dir.path("missing.onnx").string();
    ProviderHarness h(CapabilitySet::lip());
    h.start([&](ProviderContext context) { return r.provider.run(std::move(context)); });
    auto result = h.wait_finished();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_THAT(result->error().message(), HasSubstr("loading SRanipal model from"));
    EXPECT_THAT(h.status_kinds(TrackingCapability::Lip), ElementsAre(ModuleStatus::Kind::Starting));
    EXPECT_EQ(r.drivers.enumerations, 0);
}

TEST(SranipalProviderRun, AnOpenThatFailsIsLostWithItsOuterMessage) {
    struct Case {
        const char* name;
        bool tracker;
        std::optional<std::string> open_error;
        std::string lost;
    };
    const Case cases[] = {
        {"no tracker", false, std::nullopt,
         "no VIVE Facial Tracker found (USB 0bb4:0321 or 05a9:0581). Is it plugged in?"},
        {"camera busy", true, "activating the camera (in use by SRanipal?)",
         "activating the camera (in use by SRanipal?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRun r;
        if (c.tracker) r.add_tracker(0);
        r.drivers.open_error = c.open_error;
        ProviderHarness h(CapabilitySet::lip());
        h.start([&](ProviderContext context) { return r.provider.run(std::move(context)); });
        auto result = h.wait_finished();
        ASSERT_TRUE(result && !result->ok());
        EXPECT_EQ(result->error().message(), c.lost);
        const auto lip = h.statuses(TrackingCapability::Lip);
        ASSERT_EQ(lip.size(), 2u);
        EXPECT_EQ(lip[0].status, ModuleStatus::starting());
        EXPECT_EQ(lip[1].status, ModuleStatus::lost(c.lost));
    }
}

TEST(SranipalProviderRun, FramesUntilTheTrackerFallsSilentThenLostAndSwitchedOff) {
    mirava_testing::LogCapture log("info");
    ScriptedRun r;
    r.add_tracker(3);
    ProviderHarness h(CapabilitySet::lip(), "vft");
    h.start([&](ProviderContext context) { return r.provider.run(std::move(context)); });
    auto result = h.wait_finished();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().message(), "no frames from the tracker for 5s");
    const auto lip = h.statuses(TrackingCapability::Lip);
    ASSERT_GE(lip.size(), 2u);
    EXPECT_EQ(lip.front().status, ModuleStatus::starting());
    EXPECT_EQ(lip.back().status, ModuleStatus::lost("no frames from the tracker for 5s"));
    EXPECT_THAT(log.text(), HasSubstr("sranipal: HTC Multimedia Camera (Both view) → sranipal_net\n"));
    // The three frames, 25 empty reads, then the switch-off sequence.
    const auto& events = r.camera->events;
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::count(events.begin(), events.end(), "read_frame"), 28);
    EXPECT_THAT(std::vector<std::string>(events.end() - 4, events.end()),
                ElementsAre("stop_stream", "set [50, 14, 00, 00, 00]", "set [50, ab, 60, 01, 01]", "closed"));
}

// The whole road over the stand-in kernel (a tracker node with its metadata
// twin beside a webcam, the unit among others in the descriptors) with the
// SRanipal-net engine on a fixture model.
TEST(SranipalProviderRun, StreamsFromTheV4l2DriverAndSwitchesTheTrackerOffOnStop) {
    mv_platform::testing::FakeUvcSystem kernel;
    auto& node = vt::add_stand_in_tracker(kernel);
    node.frames = {{vt::patterned(kFrameBytes)}};
    node.repeat_frames = true;
    node.record_calls = false;
    vive_facial_tracker::V4l2Drivers drivers(kernel);

    ScriptedRun r;
    r.provider.drivers = &drivers;
    r.provider.clock = nullptr;
    ProviderHarness h(CapabilitySet::lip());
    h.start([&](ProviderContext context) { return r.provider.run(std::move(context)); });
    ASSERT_TRUE(h.wait_until([](ProviderHarness& p) { return p.lip_samples().size() >= 3; }));
    auto finished = h.stop();
    EXPECT_TRUE(finished.result.ok());
    for (const auto& s : h.statuses(TrackingCapability::Lip)) EXPECT_NE(s.status.kind, ModuleStatus::Kind::Lost);

    // Probe, IR LEDs on, tracking on; then tracking off and IR LEDs off.
    namespace vft = vive_facial_tracker;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& w : vft::kIrLedsOnWrites) {
        const auto c = vft::register_write_command(w.reg, w.value);
        expected.emplace_back(c.begin(), c.end());
    }
    expected.emplace_back(vft::kTrackingOnCommand.begin(), vft::kTrackingOnCommand.end());
    expected.emplace_back(vft::kTrackingOffCommand.begin(), vft::kTrackingOffCommand.end());
    const auto off = vft::register_write_command(vft::kIrLedsOffWrite.reg, vft::kIrLedsOffWrite.value);
    expected.emplace_back(off.begin(), off.end());
    ASSERT_EQ(node.control_writes.size(), expected.size() + 1);
    EXPECT_EQ(node.control_writes[0][0], 'Q');
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& written = node.control_writes[i + 1];
        EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), written.begin())) << i;
        EXPECT_TRUE(std::all_of(written.begin() + static_cast<ptrdiff_t>(expected[i].size()), written.end(),
                                [](uint8_t b) { return b == 0; }))
            << i;
    }
    EXPECT_FALSE(node.streaming);
    EXPECT_EQ(kernel.open_descriptors(), 0u);
    EXPECT_EQ(kernel.mapped_buffers(), 0u);
}

}  // namespace
