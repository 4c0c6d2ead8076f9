/*
 * Searches for a headset with UDP queries and, once a free one answers, runs a session with it
 * over the same socket. A resolver thread turns host names into addresses and publishes them under
 * a lock; the provider's thread reads that list both to pick query targets and to judge whose
 * answers count. mvruntime_run prepares the lip engine, socket and resolver, then mvruntime_probe
 * alternates between probing and sessions until it is stopped or something fails. The resolver is
 * only borrowed by the probe, so it has to outlive it.
 */
#include "mv_providers/mvruntime/discovery.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"
#include "mv_link/protocol.hpp"
#include "mv_platform/name_lookup.hpp"
#include "mv_providers/engines/factory.hpp"
#include "mv_providers/engines/inference_thread.hpp"
#include "mv_providers/mvruntime/session.hpp"
#include "mv_providers/mvruntime/stream.hpp"
#include "mv_providers/network_settings.hpp"

namespace mv_providers::mvruntime {

using mv_base::CancelToken;
using mv_base::Error;
using mv_base::Result;
using mv_core::ModuleStatus;
using mv_core::ProviderContext;
using mv_core::TrackingCapability;
using mv_platform::SocketEndpoint;
namespace log = mv_base::log;

namespace {

constexpr std::string_view kResolveThread = "mvruntime-resolve";

}  // namespace

std::vector<mv_link::Ipv4> collect_local_ipv4(std::span<const mv_platform::InterfaceAddress> interfaces) {
    std::vector<mv_link::Ipv4> out;
    for (const auto& entry : interfaces) {
        const auto* v4 = std::get_if<mv_platform::Ipv4InterfaceAddress>(&entry.address);
        if (!v4 || v4->address.is_loopback()) continue;
        // 169.254.x.x is the link-local range that a host gives itself when no address was
        // assigned, so it is left out like loopback.
        if (v4->address.octets[0] == 169 && v4->address.octets[1] == 254) continue;
        if (const auto broadcast = v4->broadcast()) out.push_back(broadcast->octets);
    }
    return out;
}

// Body of the resolver thread: looks up all hosts, publishes the result, then waits kResolvePeriod
// or until cancelled. The list is replaced whole each round, so an address that no longer resolves
// disappears, and if every lookup fails the list becomes empty. Only IPv4 results are kept.
void resolve_headset_hosts(const std::vector<std::string>& hosts, uint16_t port, ResolvedAddresses& resolved,
                           const CancelToken& stop, const HostLookup& lookup) {
    std::vector<SocketEndpoint> found;
    for (;;) {
        found.clear();
        for (const std::string& host : hosts) {
            auto addresses = lookup(host, port);
            if (!addresses) continue;
            for (const SocketEndpoint& a : addresses.value())
                if (a.family == SocketEndpoint::Family::V4) found.push_back(a);
        }
        {
            // The lookups above run without the lock because they can be slow, and current_targets
            // and accepts need the same lock on the probing thread. Swapping keeps the locked part
            // short; the old list lands in found and is cleared at the top of the next round.
            std::lock_guard guard(resolved.lock);
            resolved.list.swap(found);
        }
        if (mv_base::wait_or_cancel(stop, kResolvePeriod)) return;
    }
}

HeadsetResolver::HeadsetResolver(const CancelToken& parent, uint16_t port, std::optional<mv_link::IpAddress> configured,
                                 InterfaceLister interfaces, HeadsetSearch search)
    : m_stop(parent.child()),
      m_port(port),
      m_configured(std::move(configured)),
      m_interfaces(std::move(interfaces)),
      m_search(search) {}

HeadsetResolver::~HeadsetResolver() { stop(); }

// Needed only when there are names to look up; without it the shared list stays empty and the
// other methods work from the configured address alone. The thread captures its own copy of
// m_resolved and of the port, so it does not reach back into this object.
Result<void> HeadsetResolver::start(std::vector<std::string> hosts, HostLookup lookup) {
    m_thread = MV_TRY_CONTEXT(mv_base::spawn_thread(
                                  std::string(kResolveThread),
                                  [hosts = std::move(hosts), lookup = std::move(lookup), port = m_port,
                                   resolved = m_resolved](const CancelToken& stop) {
                                      resolve_headset_hosts(hosts, port, *resolved, stop, lookup);
                                  },
                                  m_stop),
                              "spawn resolver thread");
    return {};
}

void HeadsetResolver::stop() {
    // Cancel has to come before join: the thread loops until its token is cancelled, so joining
    // first would wait forever. This runs from the destructor too, after any explicit call.
    m_stop.cancel();
    m_thread.join();
}

// Builds a fresh target list for each round of queries, so newly resolved names and changed
// interfaces are picked up without a restart. The shared list is copied first, which keeps the
// lock from being held while interfaces are listed.
std::vector<SocketEndpoint> HeadsetResolver::current_targets() const {
    std::vector<SocketEndpoint> resolved;
    {
        std::lock_guard guard(m_resolved->lock);
        resolved = m_resolved->list;
    }
    // With a named headset there is no broadcast: only the configured address and the resolved
    // ones are queried. The list may be empty, for example while a host name has not resolved yet,
    // and then that round sends nothing.
    if (m_search == HeadsetSearch::OnlyConfigured) {
        std::vector<SocketEndpoint> targets;
        if (m_configured) targets.push_back(mv_link::socket_address(*m_configured, m_port));
        for (const SocketEndpoint& a : resolved)
            if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
        return targets;
    }
    std::vector<mv_link::Ipv4> broadcasts;
    if (m_interfaces) {
        auto listed = m_interfaces();
        if (listed) broadcasts = collect_local_ipv4(listed.value());
    }
    // The limited broadcast address is added even when listing interfaces fails or no lister was
    // given, so there is still something to probe.
    broadcasts.push_back({255, 255, 255, 255});
    broadcasts.erase(std::unique(broadcasts.begin(), broadcasts.end()), broadcasts.end());

    std::vector<SocketEndpoint> targets;
    for (const auto& a : mv_link::probe_targets(m_configured, broadcasts, m_port)) targets.push_back(a);
    // A resolved address that is already a target is skipped, so that it does not get the same
    // query twice in one round.
    for (const SocketEndpoint& a : resolved)
        if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
    return targets;
}

bool HeadsetResolver::accepts(const SocketEndpoint& from) const {
    if (m_search == HeadsetSearch::Anywhere) return true;
    const auto same_host = [&](const SocketEndpoint& a) { return a.family == from.family && a.address == from.address; };
    if (m_configured && same_host(mv_link::socket_address(*m_configured, m_port))) return true;
    std::lock_guard guard(m_resolved->lock);
    return std::any_of(m_resolved->list.begin(), m_resolved->list.end(), same_host);
}

// Takes one datagram through a chain of checks and returns a headset only if it passes all of
// them. nullopt means "keep probing", never a failure, so malformed or unrelated traffic cannot
// end the search. kept is the part that fitted the buffer, size the length the datagram really
// had.
std::optional<FoundHeadset> ProbeCycle::handle(std::span<const uint8_t> kept, size_t size, const SocketEndpoint& from,
                                               StatusMemory& status, const ProviderContext& context) {
    // Longer than the receive buffer: no answer of ours; whoever sent it
    // must not be able to hold the search up.
    if (size > kept.size()) return std::nullopt;
    const auto decoded = mv_link::decode_frame_header(kept);
    const auto* header = std::get_if<mv_link::FrameHeader>(&decoded);
    if (!header || header->kind != mv_link::PacketKind::Announce) return std::nullopt;
    // The sender is checked before the announcement is parsed, so a foreign headset can neither be
    // chosen nor change the reported status to busy.
    if (m_accepts && !m_accepts(from)) {
        // Said at counts that are powers of two: a flood stays a few lines.
        if (std::has_single_bit(++m_foreign_answers))
            log::warn(kLogTarget, "mvruntime: ignored an answer from {}, which is not the configured headset ({} so far)",
                      from.to_string(), m_foreign_answers);
        return std::nullopt;
    }
    auto announce = mv_link::parse_announce(header->payload);
    if (!announce) return std::nullopt;
    FoundHeadset found{.announce = announce.release_value(), .address = from, .port = 0};
    // The session port comes from the announcement, with 0 standing for the default, and not from
    // the port the answer was sent from.
    found.port = found.announce.port == 0 ? mv_link::kDefaultPort : found.announce.port;
    if (found.announce.busy) {
        // The warning appears once per ProbeCycle, while the status below is reported for each
        // busy answer. Returning nothing keeps the search going, so the headset is taken once it
        // announces itself as free.
        if (!m_busy_warned) {
            log::warn(kLogTarget, "mvruntime: \"{}\" at {} is busy with another PC", headset_text(found.announce.name),
                      from.to_string());
            m_busy_warned = true;
        }
        report_status_both(status, context, ModuleStatus::degraded(std::string(kBusyReason)));
        return std::nullopt;
    }
    log::info(kLogTarget, "mvruntime: found \"{}\" ({}) at {}", headset_text(found.announce.name),
              headset_text(found.announce.version), from.to_string());
    return found;
}

namespace {

// Everything the probe loop started, undone on every way out.
struct ProbeResources {
    CancelToken lip_stop;
    std::optional<InferenceThread> inference;
    ~ProbeResources() {
        // Cancelled before stop() so that the inference side has already been told to end when it
        // is stopped.
        lip_stop.cancel();
        if (inference) inference->stop();
    }
};

// One probe cycle: queries every 2 s until a free headset answers, or the
// provider is stopped (nothing found).
Result<std::optional<FoundHeadset>> probe_cycle(ProbeState& state, mv_platform::UdpSocket& socket,
                                                const HeadsetResolver& resolver) {
    const CancelToken& stop = state.context.stop_token;
    MV_TRY_CONTEXT(socket.set_receive_timeout(kProbeReceiveTimeout), "socket timeout");
    std::vector<uint8_t> frame;
    frame.reserve(mv_link::kMaxFrameBytes);
    uint64_t sequence = 0;
    // Set to the present so the first query goes out at once rather than after a full period.
    auto next_probe = std::chrono::steady_clock::now();
    ProbeCycle cycle([&resolver](const SocketEndpoint& from) { return resolver.accepts(from); });
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    for (;;) {
        // Checked once per pass. The receive timeout set above bounds how long receive_from can
        // hold up this check, the pair code refresh and the next query.
        if (stop.is_cancelled()) return std::optional<FoundHeadset>();
        refresh_pair_code(state);
        if (std::chrono::steady_clock::now() >= next_probe) {
            const mv_link::FrameHeaderFields fields{.sequence = sequence,
                                                    .timestamp_us = link_now_us(),
                                                    .session_id = 0,
                                                    .flags = 0,
                                                    .channel = 0,
                                                    .kind = mv_link::PacketKind::Query};
            const auto encoded = mv_link::encode_link_frame(fields, mv_link::sub::None{}, {}, frame);
            if (const auto* failed = std::get_if<mv_link::FrameEncodeError>(&encoded))
                return Error::message(failed->text());
            ++sequence;
            const std::span<const uint8_t> bytes(frame.data(), std::get<size_t>(encoded));
            for (const SocketEndpoint& target : resolver.current_targets()) {
                // A failed send is only traced: one unreachable target must not keep the others
                // from being queried, and the next round tries it again.
                if (auto sent = socket.send_to(bytes, target); !sent)
                    log::trace(kLogTarget, "mvruntime: QUERY to {}: {}", target.to_string(), sent.error());
            }
            next_probe = std::chrono::steady_clock::now() + kProbePeriod;
        }
        auto received = socket.receive_from(buffer);
        if (!received) return received.release_error().context("probe for the headset");
        // No datagram arrived within the timeout, which is the normal idle case. A real receive
        // error has already returned above and ends the probe.
        if (!received.value()) continue;
        const auto& d = *received.value();
        auto found = cycle.handle(std::span<const uint8_t>(buffer.data(), d.kept), d.size, d.from, state.status,
                                  state.context);
        if (found) return found;
    }
}

}  // namespace

// Alternates between finding a headset and running a session with it. A stop during probing or the
// pause, or a session that does not ask to probe again, returns success; an error from either
// phase is passed up and ends the provider's run.
Result<void> mvruntime_probe(const MvruntimeProvider& provider, mv_platform::UdpSocket socket,
                             const HeadsetResolver& resolver, std::unique_ptr<mv_core::Engine> engine,
                             const ProviderContext& context) {
    ProviderContext lip_context = context;
    // The lip engine gets a child token, so it can be stopped when this function returns even
    // though the provider's own token is not cancelled.
    lip_context.stop_token = context.stop_token.child();
    ProbeResources resources{.lip_stop = lip_context.stop_token, .inference = std::nullopt};
    mv_core::GrayFrameWatch frames{std::nullopt};
    // Recorded before the engine is moved into the inference thread, because the pointer is empty
    // afterwards.
    const bool has_lip_engine = engine != nullptr;
    // Stored in resources straight away, so that if loading the pairing file fails below, the
    // running thread is still stopped on return.
    if (engine) resources.inference = MV_TRY(spawn_inference_thread(std::move(engine), frames, lip_context));
    PairingFile pairing = MV_TRY(PairingFile::load(provider.pairing_file));
    ProbeState state(provider, context, std::move(pairing), has_lip_engine);
    state.frames = frames;

    for (;;) {
        auto found = MV_TRY(probe_cycle(state, socket, resolver));
        if (!found) return {};
        const SessionResult result = MV_TRY(mvruntime_session(state, socket, found->address, found->port));
        if (!result.probe_again) return {};
        if (mv_base::wait_or_cancel(context.stop_token, kProbeAgainPause)) return {};
    }
}

Result<void> mvruntime_run(const MvruntimeProvider& provider, const ProviderContext& context,
                           InterfaceLister interfaces) {
    // Only what the provider offers and the context also asks for is served. If nothing is left,
    // the function idles until cancelled instead of returning early.
    const mv_core::CapabilitySet served = provider.capabilities() & context.capabilities;
    if (served.empty()) {
        mv_base::idle_until_cancelled(context.stop_token);
        return {};
    }
    context.send_status_all(ModuleStatus::starting());

    std::unique_ptr<mv_core::Engine> engine;
    // The engine is built only if Lip is served, the face source is not Params and an engine is
    // configured. A build failure reports Lip as lost and ends the whole run before a socket is
    // opened.
    if (served.contains(TrackingCapability::Lip) && provider.source != FaceSource::Params && provider.lip_engine) {
        auto built = create_lip_engine(*provider.lip_engine);
        if (!built) {
            context.send_status(TrackingCapability::Lip,
                                ModuleStatus::lost(mv_base::format_error_chain(built.error())));
            return built.release_error();
        }
        engine = built.release_value();
    }

    // Port 0 lets the system choose a free local port; answers come back to it, as queries and
    // sessions share this socket.
    auto bound = mv_platform::UdpSocket::bind(SocketEndpoint::v4({0, 0, 0, 0}, 0));
    if (!bound) return bound.release_error().context("UDP socket");
    mv_platform::UdpSocket socket = bound.release_value();
    (void)socket.set_broadcast(true);

    std::optional<mv_link::IpAddress> configured;
    std::vector<std::string> hosts;
    // An IP literal becomes the configured address and needs no lookup. Otherwise hosts gets one
    // name, either the default headset name for "auto" or the text itself, so exactly one of
    // configured and hosts is filled.
    if (const auto ip = parse_ip_address(provider.address)) {
        if (ip->family == IpAddress::Family::V4)
            configured = mv_link::Ipv4{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]};
        else
            configured = ip->bytes;
    } else if (provider.address == "auto") {
        hosts.emplace_back(mv_link::kHeadsetHostName);
    } else {
        hosts.push_back(provider.address);
    }

    // A headset the user named is searched for there alone.
    const HeadsetSearch search = provider.headset_named() ? HeadsetSearch::OnlyConfigured : HeadsetSearch::Anywhere;
    HeadsetResolver resolver(context.stop_token, provider.port, configured, std::move(interfaces), search);
    if (!hosts.empty()) MV_TRY(resolver.start(std::move(hosts), mv_platform::lookup_host));
    log::info(kLogTarget, "mvruntime: looking for a Steam Frame ({} port {})", headset_text(provider.address),
              provider.port);

    auto result = mvruntime_probe(provider, std::move(socket), resolver, std::move(engine), context);
    // Served capabilities are marked lost with the full error chain. A normal stop skips this and
    // leaves the last reported status in place.
    if (!result) {
        const ModuleStatus lost = ModuleStatus::lost(mv_base::format_error_chain(result.error()));
        if (served.contains(TrackingCapability::Eye)) context.send_status(TrackingCapability::Eye, lost);
        if (served.contains(TrackingCapability::Lip)) context.send_status(TrackingCapability::Lip, lost);
    }
    resolver.stop();
    return result;
}

}  // namespace mv_providers::mvruntime
