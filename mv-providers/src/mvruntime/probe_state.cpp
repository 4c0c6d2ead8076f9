/*
 * Keeps what is shared between the provider and its sessions: the statuses last reported, the
 * pairing code waiting to be sent and the prompt it answers. refresh_pair_code takes a code from
 * the live settings and ties it to the prompt current at that moment; the session decides later
 * whether to send it. Statuses go through one gate that drops unserved capabilities and repeats.
 */
#include "mv_providers/mvruntime/probe_state.hpp"

#include <string>

#include "mv_base/log.hpp"
#include "mv_base/utf8.hpp"
#include "mv_core/watch_reads.hpp"

namespace mv_providers::mvruntime {

using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::ProviderContext;
using mv_core::TrackingCapability;

void report_status(StatusMemory& memory, const ProviderContext& context, TrackingCapability capability,
                   ModuleStatus status) {
    if (!memory.mask.contains(capability)) return;
    auto& last = memory.last[static_cast<size_t>(capability)];
    if (last && *last == status) return;
    context.send_status(capability, status);
    // Remembered only after the send, which still needs the value this move takes away.
    last = std::move(status);
}

void report_status_both(StatusMemory& memory, const ProviderContext& context, const ModuleStatus& status) {
    report_status(memory, context, TrackingCapability::Eye, status);
    report_status(memory, context, TrackingCapability::Lip, status);
}

ProbeState::ProbeState(const MvruntimeProvider& settings_, const ProviderContext& context_, PairingFile pairing_,
                       bool has_lip_engine_)
    : pairing(std::move(pairing_)),
      settings(settings_),
      context(context_),
      has_lip_engine(has_lip_engine_),
      capabilities(settings_.capabilities() & context_.capabilities) {
    status.mask = capabilities;
}

void refresh_pair_code(ProbeState& state) {
    // Called many times a second: look at the version before copying the table.
    if (state.pair_code_version && state.context.settings.version() <= *state.pair_code_version) return;
    auto [table, version] = mv_core::snapshot_table(state.context.settings);
    if (state.pair_code_version && version <= *state.pair_code_version) return;
    // Record the version that came with the table, so a change made after the copy is seen by the
    // next call.
    state.pair_code_version = version;
    std::string_view code;
    std::string digits;
    if (const auto it = table.find("pair_code"); it != table.end()) {
        if (const std::string* text = it->second.as_string()) {
            code = mv_base::trim_unicode(*text);
        } else if (const int64_t* number = it->second.as_integer()) {
            // `pair_code = 777888` is the code 777888: the configuration file
            // reads a number written for a text setting as its digits, and a
            // live table holding the number itself means the same.
            digits = std::to_string(*number);
            code = digits;
        }
    }
    // An empty or missing code uses up this version but leaves an earlier waiting code alone.
    if (code.empty()) return;
    // The view points into the local table or digits, so the text must be copied.
    state.pair_code = std::string(code);
    // With no prompt this stays empty, which marks a code given while no headset was asking.
    state.pair_code_for = state.prompt;
}

// A failed send is logged and dropped; callers get no result.
void send_to_headset(const mv_platform::SocketEndpoint& peer, mv_platform::UdpSocket& socket,
                     std::span<const uint8_t> bytes) {
    if (auto sent = socket.send_to(bytes, peer); !sent)
        mv_base::log::debug(kLogTarget, "mvruntime: send to {}: {}", peer.to_string(), sent.error());
}

EyeSettings eye_settings(const MvruntimeProvider& provider) {
    return {.gaze_fov_deg = provider.gaze_fov_deg,
            .smoothing = provider.smoothing,
            .blink_threshold = provider.blink_threshold,
            .raw_gaze = provider.gaze == GazeMode::Raw,
            .auto_range = provider.auto_range,
            .widen = provider.widen};
}

}  // namespace mv_providers::mvruntime
