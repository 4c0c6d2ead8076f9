#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "mv_base/log.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "socket_util.hpp"

namespace mv_consumers::oscquery {

namespace log = mv_base::log;
using mv_formats::OscPacket;

namespace {

constexpr std::string_view kTarget = "mv_consumers::oscquery";
const Ipv4Address kLoopback{{127, 0, 0, 1}};

void collect_avatar_changes(const OscPacket& packet, std::vector<std::string>& out) {
    if (packet.is_message()) {
        const auto& message = packet.message();
        if (message.address != "/avatar/change" || message.args.empty()) return;
        if (const auto* id = std::get_if<std::string>(&message.args.front().value)) out.push_back(*id);
        return;
    }
    // The decoder bounds the nesting, so this recursion is bounded too.
    for (const auto& element : packet.bundle().content) collect_avatar_changes(element, out);
}

std::optional<Ipv4Address> ipv4_source(const SocketAddress& address) {
    if (address.family != SocketAddress::Family::V4) return std::nullopt;
    return detail::ipv4_of(address);
}

void drain_mdns(OscQueryService& service) {
    // Reused from pass to pass: an idle pass allocates nothing.
    auto& interface_sockets = service.sender_fds;
    interface_sockets.clear();
    for (const auto& s : service.sockets.senders) interface_sockets.push_back(s.socket.get());
    while (auto d = next_mdns_datagram(service.sockets.shared_socket.get(), interface_sockets, service.buffer)) {
        if (d->truncated) continue;
        handle_mdns_datagram(service, std::span(service.buffer).first(d->length), d->source);
    }
}

void drain_http(OscQueryService& service) {
    if (!service.http_listener) return;
    for (;;) {
        auto accepted = service.http_listener->accept();
        if (!accepted || !*accepted) return;
        TcpStream stream = std::move(**accepted);
        const auto asked_host_info =
            serve_oscquery_connection(stream, build_host_info(service.service_name, service.services.at(1).port));
        if (!asked_host_info || !*asked_host_info) continue;
        log::debug(kTarget, "vrchat: OSCQuery host info requested");
        if (!service.current)
            service.schedule.next_query = service.now();
        else
            service.pending_read =
                PendingAvatarRead{std::nullopt, service.now() + kReadAfterHostInfo, kAvatarReadAttempts};
    }
}

void drain_osc(OscQueryService& service) {
    if (!service.osc_socket) return;
    for (;;) {
        const ssize_t n = ::recv(service.osc_socket.get(), service.buffer.data(), service.buffer.size(),
                                 MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A datagram longer than the buffer is cut; dropped like one that does not decode.
        if (static_cast<size_t>(n) > service.buffer.size()) continue;
        handle_osc_datagram(service, std::span(service.buffer).first(static_cast<size_t>(n)));
    }
}

}  // namespace

bool MdnsSchedule::take_query(Instant now, bool has_target) {
    if (now < next_query) return false;
    next_query = now + (has_target ? std::chrono::nanoseconds(kBrowseWithTarget)
                                   : std::chrono::nanoseconds(kBrowseWithoutTarget));
    return true;
}

bool MdnsSchedule::take_announcement(Instant now) {
    if (announcements_left == 0 || now < next_announcement) return false;
    next_announcement = now + kAnnouncementGap;
    --announcements_left;
    return true;
}

std::vector<std::string> avatar_change_ids(const OscPacket& packet) {
    std::vector<std::string> ids;
    collect_avatar_changes(packet, ids);
    return ids;
}

void handle_osc_datagram(OscQueryService& service, std::span<const uint8_t> datagram) {
    const auto decoded = mv_formats::decode_osc_packet(datagram);
    if (!decoded) return;
    for (auto& id : avatar_change_ids(decoded.value().packet)) {
        log::info(kTarget, "vrchat: avatar changed to {}", id);
        service.pending_read =
            PendingAvatarRead{std::move(id), service.now() + kReadAfterAvatarChange, kAvatarReadAttempts};
    }
}

void handle_mdns_datagram(OscQueryService& service, std::span<const uint8_t> datagram, const SocketAddress& source) {
    const auto message = parse_dns_message(datagram);
    if (!message) return;
    const auto source_v4 = ipv4_source(source);

    if (!message->is_response) {
        for (const auto& reply : answer_mdns_query(*message, service.services)) {
            if (source.port == kMdnsPort) {
                send_mdns(service.sockets, reply);
            } else if (source_v4 && mdns_unicast_reply_allowed(*source_v4, service.sockets.own_addresses,
                                                                service.sockets.interfaces)) {
                send_mdns(service.sockets, reply, source);
            }
        }
        return;
    }

    const auto found = find_vrchat_service(*message);
    if (!found) return;
    const auto& own = service.sockets.own_addresses;
    if (!source_v4 || std::find(own.begin(), own.end(), *source_v4) == own.end()) return;
    handle_discovered_service(service, *found, service.now());
    service.schedule.announce_again();
}

void handle_discovered_service(OscQueryService& service, const DiscoveredService& found, Instant now) {
    if (!service.current) {
        probe_service(service, found);
        return;
    }
    const OscQueryTarget& current = *service.current;
    if (found.name == current.instance) {
        if (found.port == current.http_address.port) return;
        log::info(kTarget, "vrchat: {} moved to port {}", found.name, found.port);
        probe_service(service, found);
        return;
    }
    if (now < service.next_probe) return;
    service.next_probe = now + kLivenessProbeGap;
    const auto alive = service.get(current.http_address, "/?HOST_INFO");
    if (!alive) {
        log::info(kTarget, "vrchat: {} is gone; switching to {}", current.instance, found.name);
        probe_service(service, found);
        return;
    }
    log::debug(kTarget, "vrchat: ignoring a second OSCQuery service {} while {} is in use", found.name,
               current.instance);
}

void probe_service(OscQueryService& service, const DiscoveredService& found) {
    std::vector<SocketAddress> candidates{detail::to_socket_address(kLoopback, found.port)};
    if (!found.address.is_loopback()) candidates.push_back(detail::to_socket_address(found.address, found.port));

    std::optional<SocketAddress> http_address;
    std::optional<std::string> body;
    std::string last_failure;
    for (const auto& candidate : candidates) {
        auto got = service.get(candidate, "/?HOST_INFO");
        if (!got) {
            last_failure = fmt::format("{}: {}", candidate, got.error());
            continue;
        }
        http_address = candidate;
        body = got.release_value();
        break;
    }
    if (!http_address) {
        log::warn(kTarget, "vrchat: {} advertised OSCQuery but can't be reached ({})", found.name, last_failure);
        return;
    }

    const RemoteHostInfo info = body ? read_host_info(*body) : RemoteHostInfo{};
    const Ipv4Address answered = detail::ipv4_of(*http_address);
    std::vector<std::string_view> assumed;
    if (!info.name) assumed.push_back("name");

    Ipv4Address osc_ip = answered;
    if (!info.osc_ip) {
        assumed.push_back("OSC address");
    } else {
        const Ipv4Address announced{*info.osc_ip};
        // Only a loopback address or the host that answered may receive our
        // stream: otherwise any local process could aim it at any address.
        if (announced.is_unspecified()) {
            // The wildcard means "where I answered".
        } else if (announced.is_loopback() || announced == answered) {
            osc_ip = announced;
        } else {
            log::warn(kTarget,
                      "vrchat: ignoring OSC_IP {} from {}: it is neither a loopback address nor the address "
                      "that answered",
                      announced.to_string(), *http_address);
        }
    }
    if (!info.osc_port) assumed.push_back("OSC port");

    OscQueryTarget target;
    target.instance = found.name;
    target.name = info.name ? *info.name : found.name;
    target.http_address = *http_address;
    target.osc_address = detail::to_socket_address(osc_ip, info.osc_port.value_or(kDefaultVrchatOscPort));

    if (assumed.empty())
        log::info(kTarget, "vrchat: found {} at {} (OSC in on {})", target.name, target.http_address,
                  target.osc_address);
    else
        log::info(kTarget, "vrchat: found {} at {} (OSC in on {}; its HOST_INFO has no {}, so that is assumed)",
                  target.name, target.http_address, target.osc_address, fmt::join(assumed, ", "));

    service.current = std::move(target);
    read_avatar_over_oscquery(service, std::nullopt, kAvatarReadAttempts);
}

void run_service_pass(OscQueryService& service) {
    const Instant now = service.now();
    refresh_mdns_interfaces(service.sockets, now);
    if (service.schedule.take_query(now, service.current.has_value()))
        send_mdns(service.sockets, build_mdns_query(kOscJsonServiceType));
    if (service.schedule.take_announcement(now)) send_mdns(service.sockets, build_mdns_response(service.services));

    drain_mdns(service);
    drain_http(service);
    drain_osc(service);

    if (service.pending_read && now >= service.pending_read->due) {
        PendingAvatarRead read = std::move(*service.pending_read);
        service.pending_read.reset();
        read_avatar_over_oscquery(service, std::move(read.expected_avatar_id), read.attempts);
    }
}

void oscquery_service_loop(OscQueryService& service, const mv_base::CancelToken& token) {
    while (!token.is_cancelled()) {
        run_service_pass(service);
        if (mv_base::wait_or_cancel(token, kPassInterval)) return;
    }
}

}  // namespace mv_consumers::oscquery
