#pragma once

// The Steam Link eye provider: while a Steam Frame streams with Steam Link,
// SteamVR sends the headset's gaze (and, with new enough software, its
// eyelids) as OSC to a port on this PC. This listens there, keeps per-eye
// channels of the values it knows, holds to the best gaze form it has seen
// and sends one eye sample per datagram that carried a known value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_formats/osc_view.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/udp_listener.hpp"

namespace mv_providers {

struct SteamlinkEyesSettings {
    int64_t port = 9015;  // brought into 1..65535 by build
    std::string address = "127.0.0.1";
    int64_t timeout_ms = 1000;  // raised to 100 by build
    double gaze_fov_deg = 45.0;

    static mv_base::Result<SteamlinkEyesSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// "not an IP address" on `address`.
mv_core::SettingIssues validate_steamlink_eyes_settings(const mv_formats::TomlTable& settings);

struct SteamlinkGaze {
    float x = 0.0f;  // -1..1
    float y = 0.0f;
    bool operator==(const SteamlinkGaze&) const = default;
};

// What the receive loop knows, kept for the whole run: a value once received
// stays until a newer one replaces it.
struct SteamlinkChannels {
    static constexpr size_t kMaxUnknown = 256;

    std::optional<SteamlinkGaze> left_gaze;
    std::optional<SteamlinkGaze> right_gaze;
    std::optional<float> left_openness;  // 0..1
    std::optional<float> right_openness;
    std::optional<float> combined_openness;
    // The best gaze form seen: 1 single x/y values, 2 vectors or angles,
    // 3 the gaze point. Never lowered.
    uint8_t gaze_rank = 0;
    // Addresses seen without a meaning, each logged once; bounded.
    std::set<std::string, std::less<>> unknown;

    bool any_stored() const {
        return left_gaze || right_gaze || left_openness || right_openness || combined_openness;
    }
    bool any_openness() const { return left_openness || right_openness || combined_openness; }
};

// A message's numeric arguments as 32-bit floats, without allocating: the
// count of all of them, the first kKept in order, and whether all are finite.
struct OscNumbers {
    static constexpr size_t kKept = 8;
    std::array<float, kKept> kept{};
    size_t count = 0;
    bool all_finite = true;

    float operator[](size_t i) const { return kept[i]; }
};

// int32 converted, float32 as is, float64 rounded (out of float's range it
// is infinite), true 1 and false 0; every other argument skipped.
OscNumbers osc_numeric_args(const mv_formats::OscMessageView& message);

// Gaze from pitch and yaw in degrees over the gaze range `range` (degrees);
// nothing unless the range is above 0.
std::optional<SteamlinkGaze> pitch_yaw_to_gaze(float pitch, float yaw, float range);

// Stores what the address means and says whether the message counts as
// recognised. Unknown addresses join `channels.unknown` (bounded) and are
// logged once at debug level.
bool steamlink_map_address(SteamlinkChannels& channels, std::string_view address, const OscNumbers& values,
                           float range);

// The recognised messages of a packet, bundles walked in order.
size_t steamlink_walk_packet(SteamlinkChannels& channels, const mv_formats::OscPacketView& packet, float range);

// The recognised messages of one datagram (0 when it is not OSC).
size_t steamlink_read_datagram(SteamlinkChannels& channels, std::span<const uint8_t> datagram, float range);

// The eye sample the channels make: each eye's own value, else the other
// (gaze) or the combined one (openness), else centred and open.
mv_core::EyeSample steamlink_eye_sample(const SteamlinkChannels& channels);

struct SteamlinkRun {
    mv_platform::SocketEndpoint listen;
    ListenerTiming timing;
    float gaze_fov_deg = 45.0f;
};

// The listener with Steam Link's texts and reading, until the stop token is
// cancelled (success) or the socket fails (Lost, then the error).
mv_base::Result<void> steamlink_run(const SteamlinkRun& run, const mv_core::ProviderContext& context);

// The listen address, silence time-out and gaze range build takes from settings.
mv_base::Result<SteamlinkRun> steamlink_run_from_settings(const mv_formats::TomlTable& settings);

// The provider kind `steamlink_eyes`.
struct SteamlinkEyesKind {
    static mv_core::ModuleDescriptor describe();
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                     const mv_formats::TomlTable& engines);
    static std::optional<mv_core::UdpListen> udp_listen(const mv_formats::TomlTable& settings) {
        return udp_listen_of(steamlink_run_from_settings(settings));
    }
};

}  // namespace mv_providers
