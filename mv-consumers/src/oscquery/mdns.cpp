/*
 * Encodes and decodes mDNS packets and decides what to answer and which peers to accept. For an
 * incoming query, parse_dns_message yields questions, reply_key reduces each to a key naming the
 * services it concerns, and build_mdns_reply turns a key into packet bytes. For an incoming
 * response, find_vrchat_service follows PTR to SRV to A within the same message, and
 * withdrawn_oscjson_instances collects the goodbyes. Written names are uncompressed, while the
 * reader also follows compression pointers. Apart from next_mdns_datagram, which reads sockets,
 * the functions work only on their arguments.
 */
#include "mv_consumers/oscquery/mdns.hpp"

#include <algorithm>

#include "mv_base/utf8.hpp"

namespace mv_consumers::oscquery {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kClassIn = 0x0001;
constexpr uint16_t kClassInCacheFlush = 0x8001;
constexpr uint16_t kFlagsQuery = 0x0000;
// Response bit (0x8000) plus authoritative answer bit (0x0400).
constexpr uint16_t kFlagsResponse = 0x8400;
// The least a question (root name, type, class) and a record (root name,
// type, class, TTL, RDLENGTH) take on the wire.
constexpr size_t kMinQuestionSize = 1 + 4;
constexpr size_t kMinRecordSize = 1 + 10;
constexpr std::string_view kTxtVersion = "txtvers=1";
constexpr std::string_view kVrchatPrefixes[] = {"VRChat-Client", "ChilloutVR-GameClient"};

// DNS integers are big-endian, so the high byte goes first: 0x8400 is written as 84 00.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v));
}

// Does no bounds check; the caller must already know that `at + 1` lies inside `bytes`.
uint16_t get_u16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put_header(std::vector<uint8_t>& out, uint16_t flags, uint16_t questions, uint16_t answers,
                uint16_t additional) {
    put_u16(out, 0);  // ID
    put_u16(out, flags);
    put_u16(out, questions);
    put_u16(out, answers);
    put_u16(out, 0);  // NSCOUNT
    put_u16(out, additional);
}

std::string_view without_trailing_dots(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// Encodes a name on its own, so that write_dns_record knows the RDATA length before it writes that
// field.
std::vector<uint8_t> name_bytes(std::string_view name) {
    std::vector<uint8_t> out;
    write_dns_name(out, name);
    return out;
}

void write_ptr(std::vector<uint8_t>& out, std::string_view owner, std::string_view target) {
    write_dns_record(out, owner, kDnsTypePtr, kMdnsPtrTtl, name_bytes(target));
}

// Writes exactly three records per service, SRV, TXT and A, which build_mdns_response counts on
// for its header. The SRV is owned by the full name the PTR points to, and the A by the host name
// the SRV points to, so a receiver can walk from one to the next.
void write_service_additionals(std::vector<uint8_t>& out, const MdnsService& service) {
    const std::string full = service.full_name();
    const std::string host = service.host_name();

    std::vector<uint8_t> srv;
    put_u16(srv, 0);  // priority
    put_u16(srv, 0);  // weight
    put_u16(srv, service.port);
    write_dns_name(srv, host);
    write_dns_record(out, full, kDnsTypeSrv, kMdnsSrvTtl, srv);

    std::vector<uint8_t> txt;
    // A TXT string is preceded by its length in one byte, here 9.
    txt.push_back(static_cast<uint8_t>(kTxtVersion.size()));
    txt.insert(txt.end(), kTxtVersion.begin(), kTxtVersion.end());
    write_dns_record(out, full, kDnsTypeTxt, kMdnsTxtTtl, txt);

    write_dns_record(out, host, kDnsTypeA, kMdnsATtl, service.address.octets);
}

bool asks_for_pointers(uint16_t type) { return type == kDnsTypePtr || type == kDnsTypeAny; }

using ReplyKey = MdnsReplyKey;

// Two questions that deserve the same packet get equal keys, which is what lets mdns_reply_keys
// drop repeats. The enumeration name yields a key without service bits; otherwise bit i stands for
// services[i]. If services 0 and 2 have the type asked for, the bits are 101, or 5. No match gives
// nullopt, so no packet is sent for that question.
std::optional<ReplyKey> reply_key(const DnsQuestion& question, std::span<const MdnsService> services) {
    if (!asks_for_pointers(question.type)) return std::nullopt;
    if (dns_name_eq(question.name, kServiceEnumerationName)) return ReplyKey{true, 0};
    ReplyKey key;
    // The key has 64 bits, and shifting by 64 or more would be undefined, hence the bound.
    // build_mdns_reply uses the same one.
    for (size_t i = 0; i < services.size() && i < 64; ++i)
        if (dns_name_eq(question.name, services[i].service_type)) key.services |= uint64_t{1} << i;
    if (key.services == 0) return std::nullopt;
    return key;
}

}  // namespace

// The bits in `key` are indexes, so `services` must hold the same entries in the same order as
// when the key was made.
std::vector<uint8_t> build_mdns_reply(const ReplyKey& key, std::span<const MdnsService> services) {
    if (key.enumeration) {
        std::vector<uint8_t> out;
        put_header(out, kFlagsResponse, 0, static_cast<uint16_t>(services.size()), 0);
        for (const auto& s : services) write_ptr(out, kServiceEnumerationName, s.service_type);
        return out;
    }
    std::vector<MdnsService> chosen;
    for (size_t i = 0; i < services.size() && i < 64; ++i)
        if (key.services & (uint64_t{1} << i)) chosen.push_back(services[i]);
    return build_mdns_response(chosen);
}

namespace {

// Folds ASCII letters only, independent of the locale; bytes of multi-byte UTF-8 characters pass
// through and must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives null when the record holds another type. The pointer refers into the record, so it lasts
// no longer than the message does.
template <class T>
const T* data_if(const DnsRecord& r) {
    return std::get_if<T>(&r.data);
}

// Appends the label at `position` (its length byte first) and moves past it.
std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `position` must be inside the message, which read_dns_name checks first; that also keeps
// `message.size() - start` from wrapping. `position` moves only on success, and after a failure
// `name` may hold a partial result that has to be dropped.
bool append_label(std::span<const uint8_t> message, size_t& position, std::string& name) {
    const size_t length = message[position];
    const size_t start = position + 1;
    if (length > message.size() - start) return false;
    // Decoding never shrinks a label, so its raw size already tells whether
    // the name outgrows the bound.
    const size_t dot = name.empty() ? 0 : 1;
    if (name.size() + dot + length > kDnsMaxNameLength) return false;
    if (dot) name.push_back('.');
    mv_base::append_utf8_lossy(name, text_of(message.subspan(start, length)));
    // Needed a second time because decoding can lengthen a label: one invalid byte becomes a
    // replacement character of three bytes.
    if (name.size() > kDnsMaxNameLength) return false;
    position = start + length;
    return true;
}

}  // namespace

std::string MdnsService::full_name() const { return instance_name + "." + service_type; }

std::string MdnsService::host_name() const { return instance_name + ".local"; }

// Each dot separates labels, with no escaping, so an instance name containing a dot is written as
// two labels. "a.b." becomes 1 'a' 1 'b' 0, and an empty name becomes the single byte 0, the root.
void write_dns_name(std::vector<uint8_t>& out, std::string_view name) {
    name = without_trailing_dots(name);
    while (!name.empty()) {
        const size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        // An empty label would be written as a zero length, which readers take as the end of the
        // name.
        if (label.empty()) continue;
        // Cuts by bytes, to keep the length byte in the range of a plain label.
        label = label.substr(0, kDnsMaxLabelWritten);
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

void write_dns_record(std::vector<uint8_t>& out, std::string_view owner, uint16_t type, uint32_t ttl,
                      std::span<const uint8_t> rdata) {
    write_dns_name(out, owner);
    put_u16(out, type);
    put_u16(out, kClassInCacheFlush);
    put_u32(out, ttl);
    put_u16(out, static_cast<uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

std::vector<uint8_t> build_mdns_query(std::string_view name) {
    std::vector<uint8_t> out;
    put_header(out, kFlagsQuery, 1, 0, 0);
    write_dns_name(out, name);
    put_u16(out, kDnsTypePtr);
    put_u16(out, kClassIn);
    return out;
}

// The header counts alone tell a receiver where the answers end and the additionals begin, so all
// PTR records must come before the first service's additionals. Two services give 2 answers
// followed by 6 additionals.
std::vector<uint8_t> build_mdns_response(std::span<const MdnsService> services) {
    std::vector<uint8_t> out;
    const auto n = static_cast<uint16_t>(services.size());
    put_header(out, kFlagsResponse, 0, n, static_cast<uint16_t>(3 * n));
    for (const auto& s : services) write_ptr(out, s.service_type, s.full_name());
    for (const auto& s : services) write_service_additionals(out, s);
    return out;
}

std::optional<std::vector<uint8_t>> answer_mdns_question(const DnsQuestion& question,
                                                         std::span<const MdnsService> services) {
    const auto key = reply_key(question, services);
    if (!key) return std::nullopt;
    return build_mdns_reply(*key, services);
}

// Keys come out in the order first asked, without repeats: a PTR and an ANY question for the same
// service type share one key and so cause one reply. Responses give no keys, so hosts don't answer
// each other's answers.
std::vector<MdnsReplyKey> mdns_reply_keys(const DnsMessage& query, std::span<const MdnsService> services) {
    std::vector<ReplyKey> keys;
    if (query.is_response) return keys;
    for (const auto& question : query.questions) {
        const auto key = reply_key(question, services);
        if (!key || std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
        keys.push_back(*key);
    }
    return keys;
}

std::vector<std::vector<uint8_t>> answer_mdns_query(const DnsMessage& query, std::span<const MdnsService> services) {
    std::vector<std::vector<uint8_t>> replies;
    for (const auto& key : mdns_reply_keys(query, services)) replies.push_back(build_mdns_reply(key, services));
    return replies;
}

// Ignores trailing dots and ASCII case, so "Foo.local." equals "foo.LOCAL".
bool dns_name_eq(std::string_view a, std::string_view b) {
    a = without_trailing_dots(a);
    b = without_trailing_dots(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Walks labels from `position`, jumping at compression pointers, until the zero byte. `next` is
// where the caller's reading goes on, which is not where the walk ended if a pointer was followed.
// Truncated, overlong or too deeply linked names give nullopt.
std::optional<DnsNameRead> read_dns_name(std::span<const uint8_t> message, size_t position) {
    DnsNameRead read;
    std::optional<size_t> after_first_pointer;
    size_t pointers = 0;
    for (;;) {
        if (position >= message.size()) return std::nullopt;
        const uint8_t length = message[position];
        if (length == 0) {
            // After a jump, the name as stored in place ends right behind its first pointer; later
            // jumps don't change that.
            read.next = after_first_pointer ? *after_first_pointer : position + 1;
            return read;
        }
        // The two top bits mark a pointer and the other 14 are an offset from the start of the
        // message. The bytes C0 0C give 0 << 8 | 12 = 12, the first byte after the header.
        if (length >= 0xC0) {
            if (position + 1 >= message.size()) return std::nullopt;
            if (!after_first_pointer) after_first_pointer = position + 2;
            // Pointers may lead backwards or to themselves, so this count is what makes such a
            // loop end.
            if (++pointers > kDnsMaxPointersPerName) return std::nullopt;
            const size_t target = size_t{length & 0x3Fu} << 8 | message[position + 1];
            if (target >= message.size()) return std::nullopt;
            position = target;
            continue;
        }
        // Lengths 64 to 191 have no meaning in DNS today; read them as labels.
        if (!append_label(message, position, read.name)) return std::nullopt;
    }
}

// All or nothing: one malformed question or record rejects the whole datagram. Record types
// without a case below are kept as DnsOther and their data is skipped.
std::optional<DnsMessage> parse_dns_message(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    DnsMessage message;
    message.is_response = (datagram[2] & 0x80) != 0;
    const size_t questions = get_u16(datagram, 4);
    // Answer, authority and additional records go into one list, so the later searches find a
    // record whichever section carried it.
    const size_t records = size_t{get_u16(datagram, 6)} + get_u16(datagram, 8) + get_u16(datagram, 10);

    // Every question and record moves the reader on by at least its minimum
    // size, so counts that cannot fit fail here, before anything is reserved.
    const size_t left = datagram.size() - kHeaderSize;
    // One question and two records need at least 5 + 2 * 11 = 27 bytes after the header.
    if (questions * kMinQuestionSize + records * kMinRecordSize > left) return std::nullopt;
    message.questions.reserve(questions);
    message.records.reserve(records);

    // All names of the datagram together stay within their own bound, so
    // names that point into each other cannot multiply the work.
    size_t decoded = 0;
    // Hides the free function of the same name, so that each name read below, whether an owner or
    // inside RDATA, adds to `decoded`.
    const auto read_dns_name = [&](std::span<const uint8_t> bytes, size_t position) {
        auto read = oscquery::read_dns_name(bytes, position);
        if (read && (decoded += read->name.size()) > kDnsMaxDecodedNames) read.reset();
        return read;
    };

    size_t at = kHeaderSize;
    for (size_t i = 0; i < questions; ++i) {
        auto name = read_dns_name(datagram, at);
        if (!name) return std::nullopt;
        at = name->next;
        // `next` is at most the datagram size, so the subtraction can't wrap. The four bytes are
        // type and class; the class is not kept.
        if (datagram.size() - at < 4) return std::nullopt;
        message.questions.push_back({std::move(name->name), get_u16(datagram, at)});
        at += 4;
    }

    for (size_t i = 0; i < records; ++i) {
        auto owner = read_dns_name(datagram, at);
        if (!owner) return std::nullopt;
        at = owner->next;
        // Type (2), class (2), TTL (4) and RDLENGTH (2) follow the owner, which gives the offsets
        // 4, 6 and 8 used below.
        if (datagram.size() - at < 10) return std::nullopt;
        const uint16_t type = get_u16(datagram, at);
        // A TTL of zero announces that the record is being withdrawn. It is tested as two 16-bit
        // halves.
        const bool goodbye = get_u16(datagram, at + 4) == 0 && get_u16(datagram, at + 6) == 0;
        const size_t rdlength = get_u16(datagram, at + 8);
        const size_t rdata = at + 10;
        const size_t left_after_header = datagram.size() - rdata;

        DnsRecordData data = DnsOther{type};
        switch (type) {
            case kDnsTypeA:
                // An A record of another length isn't an error; it stays DnsOther.
                if (rdlength == 4) {
                    if (left_after_header < 4) return std::nullopt;
                    DnsA a;
                    std::copy_n(datagram.begin() + static_cast<std::ptrdiff_t>(rdata), 4, a.address.octets.begin());
                    data = a;
                }
                break;
            case kDnsTypePtr: {
                // Reads from the whole datagram rather than from the RDATA alone, because pointer
                // offsets count from the start of the message.
                auto target = read_dns_name(datagram, rdata);
                if (!target) return std::nullopt;
                data = DnsPtr{std::move(target->name)};
                break;
            }
            case kDnsTypeTxt: {
                if (rdlength > left_after_header) return std::nullopt;
                const auto bytes = datagram.subspan(rdata, rdlength);
                DnsTxt txt;
                // The strings must fill the RDATA exactly. For 9 followed by "txtvers=1", `p` goes
                // from 0 to 10 and the loop ends; empty RDATA gives no strings. Since `p` is below
                // the size, `bytes.size() - p - 1` can't wrap.
                for (size_t p = 0; p < bytes.size();) {
                    const size_t len = bytes[p];
                    if (len > bytes.size() - p - 1) return std::nullopt;
                    std::string text;
                    mv_base::append_utf8_lossy(text, text_of(bytes.subspan(p + 1, len)));
                    txt.strings.push_back(std::move(text));
                    p += 1 + len;
                }
                data = std::move(txt);
                break;
            }
            case kDnsTypeSrv: {
                // Priority, weight and port take two bytes each, so the port is at offset 4 and
                // the target name starts at 6.
                if (left_after_header < 6) return std::nullopt;
                auto target = read_dns_name(datagram, rdata + 6);
                if (!target) return std::nullopt;
                data = DnsSrv{std::move(target->name), get_u16(datagram, rdata + 4)};
                break;
            }
            default:
                break;
        }
        // The next record starts after the declared RDATA, whatever the
        // names inside it took.
        if (rdlength > left_after_header) return std::nullopt;
        at = rdata + rdlength;
        message.records.push_back({std::move(owner->name), std::move(data), goodbye});
    }
    return message;
}

// Picks the first live PTR of the OSCQuery JSON type whose target begins with a known prefix, then
// its SRV for the port and that SRV's A record for the address. Without a matching PTR or any SRV
// there is no result; a missing A record is tolerated.
std::optional<DiscoveredService> find_vrchat_service(const DnsMessage& message) {
    if (!message.is_response) return std::nullopt;

    const DnsPtr* ptr = nullptr;
    for (const auto& r : message.records) {
        const auto* p = data_if<DnsPtr>(r);
        if (!p || r.goodbye || !dns_name_eq(r.owner, kOscJsonServiceType)) continue;
        // Unlike the owner comparison above, this prefix test is case-sensitive.
        const bool vrchat = std::any_of(std::begin(kVrchatPrefixes), std::end(kVrchatPrefixes),
                                        [&](std::string_view prefix) { return p->target.starts_with(prefix); });
        if (vrchat) {
            ptr = p;
            break;
        }
    }
    if (!ptr) return std::nullopt;

    const DnsSrv* srv = nullptr;
    const DnsSrv* first_srv = nullptr;
    for (const auto& r : message.records) {
        const auto* s = data_if<DnsSrv>(r);
        if (!s) continue;
        if (!first_srv) first_srv = s;
        if (dns_name_eq(r.owner, ptr->target)) {
            srv = s;
            break;
        }
    }
    // When no SRV is owned by the PTR's target, the first one in the message stands in for it.
    if (!srv) srv = first_srv;
    if (!srv) return std::nullopt;

    std::optional<Ipv4Address> address;
    std::optional<Ipv4Address> first_address;
    for (const auto& r : message.records) {
        const auto* a = data_if<DnsA>(r);
        if (!a) continue;
        if (!first_address) first_address = a->address;
        if (dns_name_eq(r.owner, srv->target)) {
            address = a->address;
            break;
        }
    }

    DiscoveredService found;
    // Keeps the first label only; without a dot, find gives npos and the whole target is kept.
    found.name = ptr->target.substr(0, ptr->target.find('.'));
    // In order of preference: the A record of the SRV's host, the first A record in the message,
    // then 127.0.0.1.
    found.address = address.value_or(first_address.value_or(Ipv4Address{{127, 0, 0, 1}}));
    found.port = srv->port;
    return found;
}

// Reports each goodbye of this service type, without the prefix test. Names are cut at the first
// dot just as in find_vrchat_service, so the two can be compared.
std::vector<std::string> withdrawn_oscjson_instances(const DnsMessage& message) {
    std::vector<std::string> names;
    if (!message.is_response) return names;
    for (const auto& r : message.records) {
        const auto* p = data_if<DnsPtr>(r);
        if (p && r.goodbye && dns_name_eq(r.owner, kOscJsonServiceType))
            names.push_back(p->target.substr(0, p->target.find('.')));
    }
    return names;
}

std::vector<mv_platform::Ipv4InterfaceAddress> usable_mdns_interfaces(
    std::span<const mv_platform::InterfaceAddress> addresses) {
    std::vector<mv_platform::Ipv4InterfaceAddress> usable;
    for (const auto& a : addresses) {
        const auto* v4 = std::get_if<mv_platform::Ipv4InterfaceAddress>(&a.address);
        if (v4 && !v4->address.is_unspecified() && !v4->address.is_loopback()) usable.push_back(*v4);
    }
    return usable;
}

bool mdns_unicast_reply_allowed(const Ipv4Address& source, std::span<const Ipv4Address> own_addresses,
                                std::span<const mv_platform::Ipv4InterfaceAddress> interfaces) {
    if (std::find(own_addresses.begin(), own_addresses.end(), source) != own_addresses.end()) return true;
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const mv_platform::Ipv4InterfaceAddress& i) {
        const uint32_t mask = i.netmask.value();
        // A zero mask would reduce both sides to 0 and match each source, so such interfaces don't
        // count.
        return mask != 0 && (source.value() & mask) == (i.address.value() & mask);
    });
}

// Returns at most one datagram per call and starts from the first socket each time, so earlier
// sockets are served first and a caller repeats the call until nullopt to drain them all.
std::optional<MdnsDatagram> next_mdns_datagram(std::span<mv_platform::UdpSocket* const> sockets,
                                               std::span<uint8_t> buffer) {
    for (mv_platform::UdpSocket* socket : sockets) {
        if (!socket) continue;
        auto received = socket->try_receive_from(buffer);
        // A receive error is passed over like an empty socket, so one failing socket doesn't keep
        // the others from being read.
        if (!received || !*received) continue;
        const auto& datagram = **received;
        // The whole length is known, so an oversize datagram is recognised
        // instead of being parsed cut short.
        return MdnsDatagram{datagram.kept, datagram.truncated(), datagram.from};
    }
    return std::nullopt;
}

}  // namespace mv_consumers::oscquery
