#pragma once

// The Live Link Face provider: Epic's app on an iPhone or iPad streams ARKit
// blendshapes and eye rotations over UDP; each datagram becomes one eye
// sample and one lip sample.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/udp_listener.hpp"

namespace mv_providers {

struct LiveLinkSettings {
    int64_t port = 11111;  // brought into 1..65535 by build
    std::string address = "0.0.0.0";
    int64_t timeout_ms = 1000;  // raised to 100 by build

    static mv_base::Result<LiveLinkSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// The 61 values at the end of a datagram: ARKit's 52 blendshapes in the
// app's order, then yaw, pitch and roll of the head, the left eye and the
// right eye.
inline constexpr size_t kLiveLinkValueCount = 61;
inline constexpr size_t kLiveLinkValueBytes = kLiveLinkValueCount * 4;
using LiveLinkValues = std::array<float, kLiveLinkValueCount>;

// The values of a datagram: its last 244 bytes as big-endian floats, after
// whatever header the sender put in front. Nothing for a datagram shorter
// than that or with any value (read or not) that is not finite.
std::optional<LiveLinkValues> read_livelink_values(std::span<const uint8_t> datagram);

struct LiveLinkSamples {
    mv_core::EyeSample eye;
    mv_core::LipSample lip;
};
// Blendshapes clamped into 0..1 onto the Unified Expressions; eye rotations
// taken as they come. Pure, allocates nothing.
LiveLinkSamples livelink_map_values(const LiveLinkValues& values);

// Where the app should send, for the waiting line: this PC's IPv4 addresses
// but loopback, private ones first, each with the port, joined by " or ";
// "this PC's address, port {}" when there is none.
std::string local_target_addresses(uint16_t port, std::span<const mv_platform::InterfaceAddress> interfaces);
// The same over the system's interface list (an unreadable list counts as empty).
std::string local_target_addresses(uint16_t port);

using InterfaceLister = std::function<mv_base::Result<std::vector<mv_platform::InterfaceAddress>>()>;

struct LiveLinkRun {
    mv_platform::SocketEndpoint listen;
    ListenerTiming timing;
    // The interfaces the waiting line names; the system's by default.
    InterfaceLister interfaces = mv_platform::list_interface_addresses;
};

// The listener with Live Link Face's texts and reading, until the stop token
// is cancelled (success) or the socket fails (Lost, then the error).
mv_base::Result<void> livelink_run(const LiveLinkRun& run, const mv_core::ProviderContext& context);

// The listen address and silence time-out that build takes from settings.
mv_base::Result<LiveLinkRun> livelink_run_from_settings(const mv_formats::TomlTable& settings);

// The provider kind `livelink`.
struct LiveLinkKind {
    static mv_core::ModuleDescriptor describe();
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                     const mv_formats::TomlTable& engines);
    static std::optional<mv_core::UdpListen> udp_listen(const mv_formats::TomlTable& settings) {
        return udp_listen_of(livelink_run_from_settings(settings));
    }
};

}  // namespace mv_providers
