#pragma once

// What the headset runtime provider's probe loop keeps for one run and lends
// to every session: the pairing store, the pairing code the user typed, the
// camera frames for the lip engine, and the memory of the statuses already
// reported, so that each status reaches the system once, only on change.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mv_core/image.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/mvruntime/eyes.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/mvruntime/store.hpp"

namespace mv_providers::mvruntime {

inline constexpr std::string_view kLogTarget = "mv_providers::mvruntime";

// The last status sent per capability (eye, lip) and the capabilities the
// run serves; statuses outside them are dropped.
struct StatusMemory {
    std::array<std::optional<mv_core::ModuleStatus>, 2> last;
    mv_core::CapabilitySet mask;
};

// Sends `status` for `capability` unless the run does not serve it or it
// equals the last one sent for it (kind, and reason byte for byte).
void report_status(StatusMemory& memory, const mv_core::ProviderContext& context,
                   mv_core::TrackingCapability capability, mv_core::ModuleStatus status);
// The same for the eye, then the lip capability.
void report_status_both(StatusMemory& memory, const mv_core::ProviderContext& context,
                        const mv_core::ModuleStatus& status);

// A headset the user was asked to pair with: as its hello named it, and where
// its answer came from. Only the address is the PC's own knowledge; the
// identifier and name are the peer's word, shown so the user can tell.
struct PairingPeer {
    std::string sid;
    std::string name;
    mv_platform::SocketEndpoint address;
    // The same headset: the same identifier at the same address.
    bool same_headset(const PairingPeer& other) const { return sid == other.sid && address == other.address; }
};

struct ProbeState {
    // The provider's capabilities masked with those the context asks for.
    ProbeState(const MvruntimeProvider& settings, const mv_core::ProviderContext& context, PairingFile pairing,
               bool has_lip_engine);

    std::optional<uint64_t> pair_code_version;
    StatusMemory status;
    PairingFile pairing;
    // The last non-empty code the user typed; never logged.
    std::optional<std::string> pair_code;
    // The headset whose prompt was showing when that code was typed: the code
    // goes to that headset only. Absent when no headset had asked for one.
    std::optional<PairingPeer> pair_code_for;
    // The headset the pairing prompt shows now.
    std::optional<PairingPeer> prompt;
    const MvruntimeProvider& settings;
    const mv_core::ProviderContext& context;
    // The decode thread writes camera frames here, the lip engine reads them.
    mv_core::GrayFrameWatch frames{std::nullopt};
    bool has_lip_engine = false;
    mv_core::CapabilitySet capabilities;
};

// Takes a newly typed pairing code from the live settings: once per settings
// version, trimmed; a non-empty code replaces the pending one, bound to the
// headset the prompt shows at that moment, and nothing clears it.
void refresh_pair_code(ProbeState& state);

// One datagram to the headset; a failure is logged at debug level and
// otherwise ignored.
void send_to_headset(const mv_platform::SocketEndpoint& peer, mv_platform::UdpSocket& socket,
                     std::span<const uint8_t> bytes);

// The eye-processing settings the provider was built with.
EyeSettings eye_settings(const MvruntimeProvider& provider);

}  // namespace mv_providers::mvruntime
