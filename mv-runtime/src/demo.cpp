/*
 * Makes synthetic eye and lip readings from sine waves of the elapsed time, so that consumers have
 * something to show without a device. The module builds a provider whose run loop waits one
 * period, works out the seconds since its start, passes them to demo_samples and sends the result
 * through its context until the stop token cancels. No reading depends on an earlier one: the same
 * time gives the same samples.
 */
#include "mv_runtime/demo.hpp"

#include <cmath>

namespace mv_runtime {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// This is the pause between readings, not a fixed rate: the time spent making and sending one adds
// to it.
constexpr auto kPeriod = std::chrono::milliseconds(16);

class DemoProvider final : public Provider {
public:
    std::string id() const override { return std::string(kDemoKind); }
    CapabilitySet capabilities() const override { return CapabilitySet::both(); }

    Result<void> run(ProviderContext context) override {
        context.send_status_all(ModuleStatus::active());
        const Instant t0 = MonotonicClock::now();
        // The wait comes before the work, so the first reading goes out about one period after the
        // status turns active.
        while (!wait_or_cancel(context.stop_token, kPeriod)) {
            const auto elapsed = MonotonicClock::now() - t0;
            float t = 0.0f;
            if (elapsed.count() > 0) {
                // Whole seconds and the rest are converted apart and then added: 2.5 s gives 2 +
                // 500000000 / 1e9 = 2.5.
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
                const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
                t = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
            }
            const DemoSamples samples = demo_samples(t);
            // The context may ask for less than capabilities() offers; with neither set, the loop
            // sends nothing and just waits for the stop.
            const bool eye = context.capabilities.contains(TrackingCapability::Eye);
            const bool lip = context.capabilities.contains(TrackingCapability::Lip);
            // Queued together, so one reading wakes the relay and fusion once
            // and makes one snapshot.
            if (eye && lip) context.send_eye_and_lip(samples.eye, samples.lip);
            else if (eye) context.send_eye_sample(samples.eye);
            else if (lip) context.send_lip_sample(samples.lip);
        }
        return {};
    }
};

class DemoModule final : public Module {
public:
    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }
    CapabilitySet capabilities(const TomlTable&) const override { return CapabilitySet::both(); }
    Result<std::unique_ptr<Provider>> build(const TomlTable&, const TomlTable&) const override {
        return std::unique_ptr<Provider>(std::make_unique<DemoProvider>());
    }

private:
    ModuleDescriptor m_descriptor = demo_descriptor();
};

}  // namespace

ModuleDescriptor demo_descriptor() {
    ModuleDescriptor d(SectionKind::Provider, std::string(kDemoKind), "Demo", TomlTable{});
    d.description = "Synthetic eyes and lips, for checking consumers without hardware.";
    return std::move(d).with_fields({});
}

std::shared_ptr<const Module> demo_module() { return std::make_shared<DemoModule>(); }

DemoSamples demo_samples(float t) {
    DemoSamples s;
    EyeState eye;
    eye.gaze_x = 0.8f * std::sin(0.7f * t);
    eye.gaze_y = 0.4f * std::cos(0.5f * t);
    eye.openness = 0.5f + 0.5f * std::sin(2.0f * t);
    eye.pupil = 0.4f;
    s.eye.left = eye;
    s.eye.right = eye;
    // The negative half of the wave is cut to 0, so the eyes widen for half of each cycle and rest
    // for the other.
    const float wide = std::fmax(std::sin(1.1f * t), 0.0f);
    s.eye.expressions[Expression::EyeWideRight.index()] = wide;
    s.eye.expressions[Expression::EyeWideLeft.index()] = wide;

    auto& lip = s.lip.expressions;
    const float jaw = std::sin(1.5f * t);
    lip[Expression::CheekPuffLeft.index()] = std::fmax(std::sin(0.6f * t), 0.0f);
    lip[Expression::JawOpen.index()] = 0.5f + 0.5f * jaw;
    // Mirrors JawOpen, so the two add up to 1: a jaw of 0.6 gives 0.8 open and 0.2 closed.
    lip[Expression::MouthClosed.index()] = std::fmax(0.5f - 0.5f * jaw, 0.0f);
    // The 0.3 phase lead over the left corner keeps the two sides from moving alike.
    lip[Expression::MouthCornerPullRight.index()] = std::fmax(0.5f + 0.5f * std::sin(0.9f * t + 0.3f), 0.0f);
    lip[Expression::MouthCornerPullLeft.index()] = std::fmax(0.5f + 0.5f * std::sin(0.9f * t), 0.0f);
    // The tongue shows only while the sine is above 0.6, and 2.5 stretches the remaining 0 to 0.4
    // over 0 to 1: a sine of 0.8 gives 0.5.
    lip[Expression::TongueOut.index()] = std::fmax(std::sin(0.4f * t) - 0.6f, 0.0f) * 2.5f;
    return s;
}

}  // namespace mv_runtime
