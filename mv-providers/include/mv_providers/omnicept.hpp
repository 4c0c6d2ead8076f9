#pragma once

// The `omnicept` provider kind's settings side: eyes from the HP Omnicept
// runtime and, with a lip model, lips from the headset's face camera. The
// runtime client that runs the built value lives in its own folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_core/image.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/engines/lip_engine.hpp"
#include "omnicept/typed.hpp"

namespace mv_providers {

struct OmniceptSettings {
    std::string host = "localhost";
    uint16_t port = 13352;
    uint64_t eye_timeout_ms = 1000;
    mv_formats::TomlTable lip;  // the default names no model

    OmniceptSettings();
    static mv_base::Result<OmniceptSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

inline constexpr std::chrono::seconds kOmniceptSilence{5};

// What the Omnicept client runs with. Without a lip engine it offers eyes only.
class OmniceptProvider final : public mv_core::Provider {
public:
    std::string host;
    std::optional<LipEngineSpec> lip_engine;
    std::chrono::milliseconds eye_timeout{1000};
    uint16_t port = 13352;
    // This long without a message of any kind ends the session, so the
    // supervisor connects again: a runtime that restarted never tells the
    // old session.
    std::chrono::nanoseconds silence{kOmniceptSilence};
    // The time the silence and the eye time-out are measured on.
    std::function<mv_core::Instant()> clock = [] { return mv_core::MonotonicClock::now(); };

    std::string id() const override { return "omnicept"; }
    mv_core::CapabilitySet capabilities() const override;
    mv_base::Result<void> run(mv_core::ProviderContext context) override;
};

// The held eye values of one run: each channel takes a message's value only
// when its own confidence is at least 0.25, and openness is eased toward the
// held value once per tick, starting from the first openness of the run.
class OmniceptEyeHold {
public:
    void take(const omnicept::EyeTracking& message);
    // One 10-ms tick: each eye's openness moves a tenth of the way.
    void tick();
    mv_core::EyeSample sample() const;

private:
    float m_left_x = 0, m_left_y = 0, m_right_x = 0, m_right_y = 0;
    float m_left_pupil = 0, m_right_pupil = 0;
    float m_left_open = 0, m_right_open = 0;
    float m_left_smooth = 0, m_right_smooth = 0;
    bool m_left_seen = false, m_right_seen = false;  // an openness came since the hold was made
};

// Whether the runtime has gone quiet: no new message for longer than the
// limit, counted from the last time the client's message count moved (or
// from the start).
class OmniceptSilence {
public:
    OmniceptSilence(std::chrono::nanoseconds limit, mv_core::Instant start) : m_limit(limit), m_since(start) {}
    bool silent(uint64_t messages, mv_core::Instant now);

private:
    std::chrono::nanoseconds m_limit;
    mv_core::Instant m_since;
    uint64_t m_messages = 0;
};

// The grey layout of a camera image's format code; unknown codes are one byte
// per pixel.
mv_core::PixelFormat omnicept_pixel_format(uint32_t format);
// The grey frame of a camera image; nothing when it does not convert.
std::optional<mv_core::GrayFrame> omnicept_camera_frame(const omnicept::CameraImage& image);

// The kind's operations, for add_provider_kind.
struct OmniceptKind {
    static mv_core::ModuleDescriptor describe();
    // No rule of its own: the field check covers every limit.
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    // Eyes, and lips when `lip.model` is a non-empty text.
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                    const mv_formats::TomlTable& engines);
};

}  // namespace mv_providers
