/*
 * Builds the OSCQuery service and the means to stop it. start_oscquery_service opens the sockets,
 * derives a service name, fills in the advertised records and moves the whole state into a new
 * thread; after that the caller keeps just a target watch, a cancel token, the thread and a wake
 * event in the handle. Multicast goes out through one sender per usable interface, which
 * refresh_mdns_interfaces keeps in step with the machine's addresses, while unicast replies leave
 * through the shared socket. A start-up step that fails returns its error before the thread
 * exists, and the state built so far is destroyed with its owner.
 */
#include "mv_consumers/oscquery/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "mv_base/log.hpp"
#include "mv_platform/random.hpp"

namespace mv_consumers::oscquery {

using mv_base::Error;
using mv_base::Result;
using mv_platform::UdpSocket;
namespace log = mv_base::log;

namespace {

constexpr std::string_view kTarget = "mv_consumers::oscquery";
constexpr const char* kMdnsSocketContext = "mDNS socket (UDP 5353)";

SocketAddress ipv4_endpoint(const Ipv4Address& address, uint16_t port) {
    return SocketAddress::v4(address.octets, port);
}

SocketAddress mdns_group() { return ipv4_endpoint(kMdnsGroup, kMdnsPort); }

// Port 5353 on the interface's address where free, else a port the system
// chooses; what it sends to the group leaves by that interface only.
Result<UdpSocket> open_interface_sender(const Ipv4Address& w) {
    auto bound = UdpSocket::bind_shared(ipv4_endpoint(w, kMdnsPort));
    if (!bound) bound = UdpSocket::bind_shared(ipv4_endpoint(w, 0));
    // The group join below may fail without losing the sender, since the shared socket joins the
    // group on this address as well. The options after it must succeed: without the multicast
    // interface set, the system's routing would choose where the messages leave.
    UdpSocket s = MV_TRY(std::move(bound));
    (void)s.join_multicast_group(kMdnsGroup, w);
    MV_TRY(s.set_multicast_interface(w));
    MV_TRY(s.set_multicast_loop(true));
    MV_TRY(s.set_multicast_ttl(kMulticastTtl));
    return s;
}

// Gives 0 when the endpoint cannot be read. The port is later compared with the source port of
// looped-back queries, so a sender with port 0 still sends, but its echoes are not recognised.
uint16_t bound_port(const UdpSocket& s) {
    auto local = s.local_endpoint();
    return local ? local->port : uint16_t{0};
}

}  // namespace

// --- the target cell ------------------------------------------------------------

std::optional<OscQueryTarget> snapshot_oscquery_target(const OscQueryHandle& handle) {
    return handle.target.current().value;
}

void publish_oscquery_target(OscQueryService& service, std::optional<OscQueryTarget> value) {
    service.target.send(std::move(value));
}

// --- the handle ------------------------------------------------------------------

OscQueryHandle& OscQueryHandle::operator=(OscQueryHandle&& other) noexcept {
    if (this != &other) {
        // The old thread has to be joined while this handle still holds its token and wake event;
        // once those are overwritten nothing here could end it.
        stop();
        target = std::move(other.target);
        service_name = std::move(other.service_name);
        http_port = other.http_port;
        osc_port = other.osc_port;
        m_token = std::move(other.m_token);
        m_thread = std::move(other.m_thread);
        m_wake = std::move(other.m_wake);
    }
    return *this;
}

// Does nothing on a handle whose thread was moved away or already joined, so repeated calls are
// harmless. The order matters: the token is cancelled before the wake-up, because a loop woken
// first could find no cancellation and go back to waiting.
void OscQueryHandle::stop() {
    if (!m_thread.joinable()) return;
    m_token.cancel();
    if (m_wake) m_wake->signal();
    m_thread.join();
    // Released after the join, because the service thread watches this event's descriptor until it
    // ends.
    m_wake.reset();
}

// --- the name ---------------------------------------------------------------------

std::string service_name_from_hash(uint64_t hash) {
    // Character i is picked by the hash shifted right by 6 * i bits, modulo the alphabet's size. A
    // hash of 0 gives the prefix followed by the alphabet's first character six times.
    std::string name(kServiceNamePrefix);
    for (int i = 0; i < 6; ++i) name += kServiceNameAlphabet[(hash >> (6 * i)) % kServiceNameAlphabet.size()];
    return name;
}

uint64_t service_name_hash(mv_base::SipKey key, std::chrono::system_clock::time_point now, uint32_t pid) {
    // The count is a 128-bit number on the wire; a 64-bit count of
    // nanoseconds holds every instant until 2262, so the high half is zero.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock set before the epoch counts as 0 instead of wrapping to a huge number.
    const uint64_t low = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
    // Layout, little-endian: bytes 0 to 7 hold the nanoseconds, 8 to 15 stay zero and 16 to 19
    // hold the process id. A pid of 0x1234 puts 0x34 in byte 16 and 0x12 in byte 17.
    std::array<uint8_t, 20> message{};
    for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(low >> (8 * i));
    for (int i = 0; i < 4; ++i) message[16 + i] = static_cast<uint8_t>(pid >> (8 * i));
    return mv_base::siphash13(key, message);
}

// --- mDNS sockets -----------------------------------------------------------------

Result<UdpSocket> open_shared_mdns_socket() {
    UdpSocket s = MV_TRY(UdpSocket::bind_shared(ipv4_endpoint(Ipv4Address{}, kMdnsPort)));
    // With the unspecified address the system picks the interface for this membership;
    // refresh_mdns_interfaces adds one for each interface address it uses.
    MV_TRY(s.join_multicast_group(kMdnsGroup, Ipv4Address{}));
    MV_TRY(s.set_multicast_loop(true));
    return s;
}

// The unspecified address marks this sender as the fallback: a refresh does not drop it for being
// absent from the interface list, and removes it once another sender stands beside it.
Result<void> add_fallback_sender(MdnsSockets& sockets) {
    UdpSocket s = MV_TRY(UdpSocket::open(SocketAddress::Family::V4));
    MV_TRY(s.set_multicast_loop(true));
    const uint16_t port = MV_TRY(s.local_endpoint()).port;
    sockets.senders.push_back(MdnsSender{Ipv4Address{}, std::move(s), port});
    return {};
}

void refresh_mdns_interfaces(MdnsSockets& sockets, Instant now) {
    if (now < sockets.next_refresh) return;
    sockets.next_refresh = now + kInterfaceRefreshPeriod;

    std::vector<mv_platform::InterfaceAddress> listed;
    if (auto r = sockets.list_interfaces())
        listed = r.release_value();
    else
        log::debug(kTarget, "vrchat: listing interfaces: {}", r.error());

    sockets.interfaces = usable_mdns_interfaces(listed);
    std::vector<Ipv4Address> wanted;
    for (const auto& i : sockets.interfaces) wanted.push_back(i.address);
    // Sorting serves both unique and the binary search below. An address listed on two interfaces
    // ends up with one sender, so a message is not multicast twice from it.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::erase_if(sockets.senders, [&](const MdnsSender& s) {
        return !s.address.is_unspecified() && !std::binary_search(wanted.begin(), wanted.end(), s.address);
    });

    for (const auto& w : wanted) {
        const bool has_sender = std::any_of(sockets.senders.begin(), sockets.senders.end(),
                                            [&](const MdnsSender& s) { return s.address == w; });
        if (has_sender) continue;
        // A failed join is logged and the sender is opened all the same, as sending does not
        // depend on this membership.
        if (auto joined = sockets.shared_socket->join_multicast_group(kMdnsGroup, w); !joined)
            log::debug(kTarget, "vrchat: mDNS join on {}: {}", w.to_string(), joined.error());
        auto sender = open_interface_sender(w);
        if (!sender) {
            log::warn(kTarget, "vrchat: mDNS sender on {}: {}", w.to_string(), sender.error());
            // Nothing is recorded for the failed address, so the next refresh finds it without a
            // sender and tries again.
            continue;
        }
        log::info(kTarget, "vrchat: mDNS on {}", w.to_string());
        const uint16_t port = bound_port(sender.value());
        sockets.senders.push_back(MdnsSender{w, sender.release_value(), port});
        // Entries stay when their sender is dropped, so an address that comes back may already be
        // listed.
        if (std::find(sockets.own_addresses.begin(), sockets.own_addresses.end(), w) == sockets.own_addresses.end())
            sockets.own_addresses.push_back(w);
    }

    // A lone fallback stays, since removing it would leave nothing to send with. Fallback plus one
    // interface sender makes two, and the fallback goes.
    if (sockets.senders.size() >= 2)
        std::erase_if(sockets.senders, [](const MdnsSender& s) { return s.address.is_unspecified(); });
}

void send_mdns(const MdnsSockets& sockets, std::span<const uint8_t> message,
               const std::optional<SocketAddress>& destination) {
    // A directed message leaves once, through the shared socket and so from the mDNS port; without
    // a destination every sender multicasts its own copy. Failures are logged and not returned.
    if (destination) {
        if (auto sent = sockets.shared_socket->send_to(message, *destination); !sent)
            log::debug(kTarget, "vrchat: mDNS send to {}: {}", *destination, sent.error());
        return;
    }
    for (const auto& sender : sockets.senders)
        if (auto sent = sender.socket.send_to(message, mdns_group()); !sent)
            log::debug(kTarget, "vrchat: mDNS send on {}: {}", sender.address.to_string(), sent.error());
}

void send_mdns_on(const MdnsSender& sender, std::span<const uint8_t> message) {
    if (auto sent = sender.socket.send_to(message, mdns_group()); !sent)
        log::debug(kTarget, "vrchat: mDNS send on {}: {}", sender.address.to_string(), sent.error());
}

// The window starts with the first line after the previous one ran out, not on a fixed grid. If
// three lines are refused in one window, the first line allowed in the next sets held_back to 3
// and clears the count; on refusal held_back is left untouched.
bool LineLimit::allow(Instant now, uint64_t& held_back) {
    if (!m_window_start || now - *m_window_start >= kLineWindow) {
        m_window_start = now;
        m_in_window = 0;
    }
    if (m_in_window >= kLinesPerWindow) {
        ++m_held_back;
        return false;
    }
    ++m_in_window;
    held_back = std::exchange(m_held_back, 0);
    return true;
}

// --- start-up ---------------------------------------------------------------------

Result<OscQueryHandle> start_oscquery_service(mv_base::CancelToken token) {
    auto service = std::make_unique<OscQueryService>();
    const Instant started = service->now();
    // These timers are due at once, so the first pass of the loop browses and may announce without
    // delay.
    service->next_probe = started;
    service->next_check = started;
    service->schedule.next_query = started;
    service->schedule.next_announcement = started;

    service->sockets.shared_socket = MV_TRY_CONTEXT(open_shared_mdns_socket(), kMdnsSocketContext);
    // Due now, or the refresh below would return without opening senders.
    service->sockets.next_refresh = started;
    refresh_mdns_interfaces(service->sockets, started);
    if (service->sockets.senders.empty())
        MV_TRY_CONTEXT(add_fallback_sender(service->sockets), kMdnsSocketContext);

    // Both loopback sockets use port 0, so the system chooses; the real ports are read back before
    // the records that advertise them are built.
    service->http_listener.emplace(MV_TRY_CONTEXT(
        TcpListener::bind(SocketAddress::v4({127, 0, 0, 1}, 0)), "OSCQuery HTTP listener"));
    service->osc_socket = MV_TRY_CONTEXT(UdpSocket::bind(SocketAddress::v4({127, 0, 0, 1}, 0)), "OSC receive socket");

    std::array<uint8_t, 16> key_bytes{};
    MV_TRY(mv_platform::fill_random(key_bytes));
    mv_base::SipKey key;
    for (int i = 0; i < 8; ++i) {
        key.k0 |= uint64_t{key_bytes[i]} << (8 * i);
        key.k1 |= uint64_t{key_bytes[8 + i]} << (8 * i);
    }
    service->service_name = service_name_from_hash(
        service_name_hash(key, std::chrono::system_clock::now(), static_cast<uint32_t>(::getpid())));

    const uint16_t http_port = service->http_listener->port();
    const uint16_t osc_port = MV_TRY(service->osc_socket->local_endpoint()).port;
    const Ipv4Address loopback{{127, 0, 0, 1}};
    // The order is relied on: the HTTP side takes the OSC port from index 1, and reply keys name a
    // service by its position.
    service->services = {
        MdnsService{service->service_name, std::string(kOscJsonServiceType), loopback, http_port},
        MdnsService{service->service_name, std::string(kOscServiceType), loopback, osc_port},
    };
    log::info(kTarget, "vrchat: OSCQuery as {}: http://127.0.0.1:{}/, OSC in on 127.0.0.1:{}", service->service_name,
              http_port, osc_port);

    // The handle owns the event and the service gets just its descriptor, which is why stop()
    // joins the thread before closing it.
    mv_platform::WakeEvent wake = MV_TRY_CONTEXT(mv_platform::WakeEvent::open(), "OSCQuery wake-up");
    service->wake_fd = wake.fd();

    service->worker = MV_TRY(VrchatWorker::start());

    // Watch and name are taken out here because the state is moved into the thread's closure
    // below.
    OscQueryTargetWatch target = service->target;
    std::string name = service->service_name;
    // The state is dropped on the service thread, which closes every socket.
    mv_base::Thread thread = MV_TRY_CONTEXT(
        mv_base::spawn_thread(
            kServiceThreadName,
            [service = std::move(service)](const mv_base::CancelToken& stop) { oscquery_service_loop(*service, stop); },
            token),
        "spawn oscquery thread");
    return OscQueryHandle(std::move(target), std::move(name), http_port, osc_port, std::move(token),
                          std::move(thread), std::move(wake));
}

}  // namespace mv_consumers::oscquery
