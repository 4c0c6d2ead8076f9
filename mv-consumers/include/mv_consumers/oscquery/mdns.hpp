#pragma once

// The multicast DNS messages of the OSCQuery service: the browse query, the
// announcement and answers for our own services, a parser for every datagram
// that reaches UDP 5353, and the choice of VRChat's service in a response.
// Everything here is a pure function of its arguments except
// `next_mdns_datagram`, which reads sockets.
//
// Writing: names are never compressed, every message has ID 0, every record
// has class 0x8001 (cache flush), and no record has TTL 0.
//
// Reading: all or nothing. A datagram comes from any host of the network, so
// every count and length is checked against the bytes left before anything
// is read or reserved, a name follows at most 32 compression pointers, a
// decoded name longer than 1024 bytes fails the datagram, and so do names
// that decode to more than 64 KiB together. Without these bounds a few
// kilobytes of questions pointing into one long label chain decode into
// megabytes of names. Real mDNS traffic stays far below both.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_consumers/vrchat.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/udp_socket.hpp"

namespace mv_consumers::oscquery {

using mv_platform::Ipv4Address;

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsTypeAny = 255;

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr Ipv4Address kMdnsGroup{{224, 0, 0, 251}};

inline constexpr std::string_view kOscJsonServiceType = "_oscjson._tcp.local";
inline constexpr std::string_view kOscServiceType = "_osc._udp.local";
inline constexpr std::string_view kServiceEnumerationName = "_services._dns-sd._udp.local";

inline constexpr uint32_t kMdnsPtrTtl = 4500;
inline constexpr uint32_t kMdnsTxtTtl = 4500;
inline constexpr uint32_t kMdnsSrvTtl = 120;
inline constexpr uint32_t kMdnsATtl = 120;

inline constexpr size_t kDnsMaxLabelWritten = 63;
inline constexpr size_t kDnsMaxPointersPerName = 32;
inline constexpr size_t kDnsMaxNameLength = 1024;
inline constexpr size_t kDnsMaxDecodedNames = 64 * 1024;

// One service that we advertise.
struct MdnsService {
    std::string instance_name;
    std::string service_type;  // kOscJsonServiceType or kOscServiceType
    Ipv4Address address;
    uint16_t port = 0;

    // "<instance>.<service type>".
    std::string full_name() const;
    // "<instance>.local".
    std::string host_name() const;
};

struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    bool operator==(const DnsQuestion&) const = default;
};

struct DnsA {
    Ipv4Address address;
    bool operator==(const DnsA&) const = default;
};
struct DnsPtr {
    std::string target;
    bool operator==(const DnsPtr&) const = default;
};
struct DnsTxt {
    std::vector<std::string> strings;
    bool operator==(const DnsTxt&) const = default;
};
struct DnsSrv {
    std::string target;
    uint16_t port = 0;
    bool operator==(const DnsSrv&) const = default;
};
// Any other record type, and type 1 whose RDATA is not 4 bytes.
struct DnsOther {
    uint16_t type = 0;
    bool operator==(const DnsOther&) const = default;
};

using DnsRecordData = std::variant<DnsA, DnsPtr, DnsTxt, DnsSrv, DnsOther>;

struct DnsRecord {
    std::string owner;
    DnsRecordData data;
    // TTL 0: the sender withdraws the record (a goodbye).
    bool goodbye = false;
    bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
    std::vector<DnsQuestion> questions;
    // Answer, authority and additional sections together, in wire order.
    std::vector<DnsRecord> records;
    bool is_response = false;
    bool operator==(const DnsMessage&) const = default;
};

struct DiscoveredService {
    std::string name;  // the PTR target up to its first "."
    Ipv4Address address;
    uint16_t port = 0;
    bool operator==(const DiscoveredService&) const = default;
};

// --- writing ---

// Appends a name: trailing dots removed, empty labels skipped, each label cut
// to its first 63 bytes, then a zero byte.
void write_dns_name(std::vector<uint8_t>& out, std::string_view name);

// Appends a record of class 0x8001.
void write_dns_record(std::vector<uint8_t>& out, std::string_view owner, uint16_t type, uint32_t ttl,
                      std::span<const uint8_t> rdata);

// A query with one PTR question for `name`.
std::vector<uint8_t> build_mdns_query(std::string_view name);

// The full description of `services`: one PTR answer per service, then SRV,
// TXT and A of each service as additional records.
std::vector<uint8_t> build_mdns_response(std::span<const MdnsService> services);

// The reply to one question (PTR or ANY for the enumeration name or one of
// our service types), or nothing.
std::optional<std::vector<uint8_t>> answer_mdns_question(const DnsQuestion& question,
                                                         std::span<const MdnsService> services);

// Which of our replies a question asks for: the enumeration, or the
// services (bit i for services[i]) whose type it names. Services beyond the
// 64th are never answered; we have two.
struct MdnsReplyKey {
    bool enumeration = false;
    uint64_t services = 0;
    bool operator==(const MdnsReplyKey&) const = default;
};

// The distinct replies a query asks for, in the order of the questions that
// first ask for them; none for a response.
std::vector<MdnsReplyKey> mdns_reply_keys(const DnsMessage& query, std::span<const MdnsService> services);

// The reply message for one key: the enumeration's PTR records, or
// `build_mdns_response` of the services it names.
std::vector<uint8_t> build_mdns_reply(const MdnsReplyKey& key, std::span<const MdnsService> services);

// The replies to a whole received query, in the order of the questions that
// first ask for them. Questions that would get the same reply are answered
// once, so a query gets at most one datagram per distinct reply (the
// enumeration, and one per service type) however many questions it repeats:
// a spoofed query must not turn into a flood of replies. A response gets none.
std::vector<std::vector<uint8_t>> answer_mdns_query(const DnsMessage& query, std::span<const MdnsService> services);

// --- reading ---

// Equal after trailing dots are removed, ASCII letters compared without case.
bool dns_name_eq(std::string_view a, std::string_view b);

struct DnsNameRead {
    std::string name;    // labels joined with ".", no trailing dot; "" for the root
    size_t next = 0;     // where reading goes on after the name
};

// Reads the name at `position` of `message`, following compression pointers
// forwards and backwards. Fails on a name that leaves the message, follows
// more than 32 pointers, or decodes to more than 1024 bytes.
std::optional<DnsNameRead> read_dns_name(std::span<const uint8_t> message, size_t position);

// The message in a datagram, or nothing when any part of it is malformed or
// its names decode to more than kDnsMaxDecodedNames bytes together.
std::optional<DnsMessage> parse_dns_message(std::span<const uint8_t> datagram);

// VRChat's (or ChilloutVR's) OSCQuery service in a response, or nothing. A
// PTR record that is a goodbye names no service.
std::optional<DiscoveredService> find_vrchat_service(const DnsMessage& message);

// The instance names (up to their first ".") whose "_oscjson._tcp" PTR
// record the response withdraws with a goodbye (TTL 0), in record order.
std::vector<std::string> withdrawn_oscjson_instances(const DnsMessage& message);

// --- around the sockets ---

// The IPv4 addresses, with their netmasks, on which the service runs mDNS:
// in list order, neither 0.0.0.0 nor in 127.0.0.0/8. IPv6 is dropped.
std::vector<mv_platform::Ipv4InterfaceAddress> usable_mdns_interfaces(
    std::span<const mv_platform::InterfaceAddress> addresses);

// Whether a unicast reply may go to `source`: one of our own addresses, or
// on the link of one of our interfaces (its address and netmask). Keeps a
// spoofed query from making us send replies to a host elsewhere on the
// internet. An interface with netmask 0.0.0.0 puts nothing on its link.
bool mdns_unicast_reply_allowed(const Ipv4Address& source, std::span<const Ipv4Address> own_addresses,
                                std::span<const mv_platform::Ipv4InterfaceAddress> interfaces);

struct MdnsDatagram {
    size_t length = 0;      // bytes placed in the buffer
    bool truncated = false; // the datagram was longer than the buffer and is to be dropped
    SocketAddress source;
};

// The next datagram waiting on the first of `sockets` that has one (the
// shared socket, then each interface socket), received without blocking into
// `buffer`; nothing when no socket has one. A failing receive on one socket,
// or a socket that is not there (null), moves on to the next.
std::optional<MdnsDatagram> next_mdns_datagram(std::span<mv_platform::UdpSocket* const> sockets,
                                               std::span<uint8_t> buffer);

}  // namespace mv_consumers::oscquery
