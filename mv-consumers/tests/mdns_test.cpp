/*
 * Checks the mDNS code in both directions: the bytes it writes, the replies it picks for
 * questions, what it reads from datagrams, and how a VRChat service is found in the parsed result.
 * Small byte helpers assemble datagrams by hand, so malformed input can be expressed, while a
 * separate walker reads written messages back without using the parser under test. Tables of cases
 * carry most expectations, and the printers make a failed comparison readable. The last test uses
 * real UDP sockets on loopback and waits until the datagrams have arrived before it reads them.
 */
#include "mv_consumers/oscquery/mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_base/utf8.hpp"

namespace mv_consumers::oscquery {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the printed type. Inside the unnamed namespace below it would not be found.
void PrintTo(const DnsMessage& m, std::ostream* os) {
    *os << (m.is_response ? "response" : "query") << " {";
    for (const auto& q : m.questions) *os << " Q " << q.name << "/" << q.type;
    for (const auto& r : m.records) {
        *os << " R " << r.owner << " ";
        // The data holds one alternative at a time and get_if returns null for the others, so at
        // most one of these lines prints for a record.
        if (const auto* a = std::get_if<DnsA>(&r.data)) *os << "A " << a->address.to_string();
        if (const auto* p = std::get_if<DnsPtr>(&r.data)) *os << "PTR " << p->target;
        // PrintToString quotes the strings, which keeps an empty TXT string visible in a failure
        // message.
        if (const auto* t = std::get_if<DnsTxt>(&r.data)) *os << "TXT " << ::testing::PrintToString(t->strings);
        if (const auto* s = std::get_if<DnsSrv>(&r.data)) *os << "SRV " << s->target << ":" << s->port;
        if (const auto* o = std::get_if<DnsOther>(&r.data)) *os << "type " << o->type;
    }
    *os << " }";
}

void PrintTo(const DiscoveredService& s, std::ostream* os) {
    *os << s.name << " at " << s.address.to_string() << ":" << s.port;
}

namespace {

using mv_platform::InterfaceAddress;
using mv_platform::Ipv4InterfaceAddress;
using mv_platform::Ipv6InterfaceAddress;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

// Takes the left side by value and appends to that copy, so a chain such as header + name + u16
// builds a message from left to right and leaves its parts unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Network byte order, high byte first: port 9001 is 0x2329 and becomes 0x23, 0x29.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The 12-byte header with ID 0. The counts are written as given and not compared with what
// follows, so a case can claim more entries than it holds.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return u16(0) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Goes through the writer under test. The MdnsWrite cases compare this writer with bytes spelled
// out by hand, and expectations elsewhere build on that.
Bytes name(std::string_view n) {
    Bytes out;
    write_dns_name(out, n);
    return out;
}

// One length byte and its filling, without the closing zero byte. It does not apply the writer's
// 63-byte limit, so 191 works here. The braces make a one-element vector, the parentheses one of
// `length` elements.
Bytes label(size_t length, char fill = 'x') { return Bytes{static_cast<uint8_t>(length)} + Bytes(length, fill); }

// The two top bits mark a compression pointer and the other 14 hold an offset from the start of
// the message. pointer(12) is 0xC0, 0x0C and means the first byte after the header.
Bytes pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

// A record as other stacks write it: any class and TTL, the RDATA as given.
Bytes record(const Bytes& owner, uint16_t type, const Bytes& rdata, uint16_t rdlength) {
    // The 32-bit TTL is written as two halves, 0 and 120. RDLENGTH is a separate argument so that
    // a case can give a length that disagrees with the RDATA.
    return owner + u16(type) + u16(1) + u16(0) + u16(120) + u16(rdlength) + rdata;
}
// The usual form, with an RDLENGTH that matches the RDATA.
Bytes record(const Bytes& owner, uint16_t type, const Bytes& rdata) {
    return record(owner, type, rdata, static_cast<uint16_t>(rdata.size()));
}

Bytes question(const Bytes& n, uint16_t type) { return n + u16(type) + u16(1); }

// The order matters: the tests pick the OSCQuery JSON service as index 0 and the OSC service as
// index 1, and expect records in this order.
const std::vector<MdnsService>& own_services() {
    static const std::vector<MdnsService> services = {
        {"mirava-abc123", std::string(kOscJsonServiceType), {{127, 0, 0, 1}}, 40001},
        {"mirava-abc123", std::string(kOscServiceType), {{127, 0, 0, 1}}, 40002},
    };
    return services;
}

// One record of a message we wrote (names are never compressed there).
struct WireRecord {
    std::string owner;
    uint16_t type, klass;
    uint32_t ttl;
    // Kept raw; names inside it are compared as bytes with the output of name().
    Bytes rdata;
};

// Walks a message we wrote without our parser: the header counts, and every
// record with its class and TTL, which the parser does not keep.
struct WireMessage {
    // In header order, because walk() fills them by position from offsets 0, 2, 4, 6, 8 and 10.
    uint16_t id, flags, qd, an, ns, ar;
    std::vector<WireRecord> records;
};

// Starts with the records right after the header and does not step over questions, so it suits
// messages whose question count is 0.
WireMessage walk(const Bytes& m) {
    auto at16 = [&](size_t p) { return static_cast<uint16_t>(m.at(p) << 8 | m.at(p + 1)); };
    WireMessage w{at16(0), at16(2), at16(4), at16(6), at16(8), at16(10), {}};
    size_t p = 12;
    auto read_name = [&] {
        std::string n;
        while (m.at(p) != 0) {
            // ASSERT_LT needs a function returning void, so this only records the failure, and the
            // loop would go on and take a pointer byte for a length.
            EXPECT_LT(m.at(p), 0xC0) << "we never compress";
            if (!n.empty()) n += '.';
            n.append(m.begin() + static_cast<long>(p) + 1, m.begin() + static_cast<long>(p) + 1 + m.at(p));
            // Moves past the length byte and the label: for "_tcp" that is 1 + 4 bytes.
            p += 1 + m.at(p);
        }
        // Steps over the zero byte that ends the name, leaving p at the record's type.
        ++p;
        return n;
    };
    for (int i = 0; i < w.an + w.ns + w.ar; ++i) {
        WireRecord r;
        r.owner = read_name();
        r.type = at16(p);
        r.klass = at16(p + 2);
        // Two 16-bit halves, high one first: a TTL of 4500 is stored as 0x0000, 0x1194.
        r.ttl = uint32_t{at16(p + 4)} << 16 | at16(p + 6);
        const uint16_t len = at16(p + 8);
        // Ten fixed bytes follow the owner: type 2, class 2, TTL 4 and RDLENGTH 2. The RDATA
        // starts after them.
        r.rdata.assign(m.begin() + static_cast<long>(p) + 10, m.begin() + static_cast<long>(p) + 10 + len);
        p += 10 + len;
        w.records.push_back(std::move(r));
    }
    // If p ends elsewhere, a length or a header count disagrees with the bytes written.
    EXPECT_EQ(p, m.size()) << "bytes after the last record";
    return w;
}

// --- writing ---

TEST(MdnsWrite, TheBrowseQueryIsExactlyThe37BytesVrchatExpects) {
    // 12 header bytes with a question count of 1, then 9 + 5 + 6 bytes of labels and a closing
    // zero, then type 12 and class 1: 12 + 21 + 4 = 37.
    const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                            0x5f, 0x6f, 0x73, 0x63, 0x6a, 0x73, 0x6f, 0x6e, 0x04, 0x5f, 0x74, 0x63, 0x70,
                            0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00, 0x01};
    EXPECT_EQ(build_mdns_query(kOscJsonServiceType), expected);
}

TEST(MdnsWrite, NamesDropEmptyLabelsAndTrailingDotsAndCutLabelsAt63Bytes) {
    // The bytes past 63 are dropped and do not start another label: 70 letters give one label of
    // 63.
    const std::string seventy(70, 'a');
    // A two-byte character across byte 63 is cut in the middle: the limit counts bytes.
    const std::string accents = std::string(62, 'b') + "\xC3\xA9";
    // The expected bytes are spelled out with their length bytes. A name with nothing left after
    // dropping empty labels is the root name, a single zero byte.
    const struct {
        std::string in;
        Bytes out;
    } cases[] = {
        {"", {0}},
        {"...", {0}},
        {"a..b.", Bytes{1, 'a', 1, 'b', 0}},
        {".local", Bytes{5} + text("local") + Bytes{0}},
        {seventy + ".x", label(63, 'a') + Bytes{1, 'x', 0}},
        {accents, Bytes{63} + text(accents.substr(0, 63)) + Bytes{0}},
    };
    for (const auto& c : cases) EXPECT_EQ(name(c.in), c.out) << '"' << c.in << '"';
}

TEST(MdnsWrite, TheAnnouncementDescribesBothServicesWithTheirTtlsAndTheCacheFlushClass) {
    const WireMessage w = walk(build_mdns_response(own_services()));
    EXPECT_EQ(w.id, 0);
    // 0x8000 marks a response and 0x0400 an authoritative answer.
    EXPECT_EQ(w.flags, 0x8400);
    EXPECT_EQ(w.qd, 0);
    EXPECT_EQ(w.an, 2);
    EXPECT_EQ(w.ns, 0);
    // The PTR records are the answers, one per service. SRV, TXT and A go into the additional
    // section, three for each of the two services.
    EXPECT_EQ(w.ar, 6);

    // A TXT string has a length byte in front, 9 for "txtvers=1".
    const Bytes txt = Bytes{9} + text("txtvers=1");
    const Bytes a = {127, 0, 0, 1};
    // SRV data is priority, weight and port, then the target host. Both services share one host
    // name.
    auto srv = [&](uint16_t port) { return u16(0) + u16(0) + u16(port) + name("mirava-abc123.local"); };
    // Order is part of the expectation: first both PTR records, then SRV, TXT and A service by
    // service. The A record appears twice because it is not merged for services on the same host.
    const struct {
        std::string owner;
        uint16_t type;
        uint32_t ttl;
        Bytes rdata;
    } expected[] = {
        {"_oscjson._tcp.local", kDnsTypePtr, 4500, name("mirava-abc123._oscjson._tcp.local")},
        {"_osc._udp.local", kDnsTypePtr, 4500, name("mirava-abc123._osc._udp.local")},
        {"mirava-abc123._oscjson._tcp.local", kDnsTypeSrv, 120, srv(40001)},
        {"mirava-abc123._oscjson._tcp.local", kDnsTypeTxt, 4500, txt},
        {"mirava-abc123.local", kDnsTypeA, 120, a},
        {"mirava-abc123._osc._udp.local", kDnsTypeSrv, 120, srv(40002)},
        {"mirava-abc123._osc._udp.local", kDnsTypeTxt, 4500, txt},
        {"mirava-abc123.local", kDnsTypeA, 120, a},
    };
    // Fatal on purpose, since the loop below indexes both lists with the same i.
    ASSERT_EQ(w.records.size(), std::size(expected));
    for (size_t i = 0; i < w.records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.records[i].owner, expected[i].owner);
        EXPECT_EQ(w.records[i].type, expected[i].type);
        // Class 1 (IN) with the top bit 0x8000 set, which is the cache-flush mark in mDNS.
        EXPECT_EQ(w.records[i].klass, 0x8001);
        EXPECT_EQ(w.records[i].ttl, expected[i].ttl);
        EXPECT_EQ(w.records[i].rdata, expected[i].rdata);
    }
}

// --- answering ---

TEST(MdnsAnswer, QuestionsGetTheEnumerationTheirServiceOrNothing) {
    const auto services = own_services();
    // Asked in capitals, with a trailing dot and type ANY. The first case below asks the plain way
    // for PTR and must get the same bytes.
    const Bytes enumeration = *answer_mdns_question({"_SERVICES._DNS-SD._UDP.LOCAL.", kDnsTypeAny}, services);
    // A reply needs a service type we offer, or the enumeration name, asked as PTR or ANY.
    // Instance names and host names get nothing, even for a type the announcement contains.
    const struct {
        DnsQuestion q;
        std::optional<Bytes> reply;
    } cases[] = {
        {{"_services._dns-sd._udp.local", kDnsTypePtr}, enumeration},
        {{"_services._dns-sd._udp.local", kDnsTypeA}, std::nullopt},
        {{"_osc._udp.local", kDnsTypePtr}, build_mdns_response(std::span(services).subspan(1, 1))},
        {{"_OSCJSON._tcp.local.", kDnsTypeAny}, build_mdns_response(std::span(services).subspan(0, 1))},
        {{"_oscjson._tcp.local", kDnsTypeSrv}, std::nullopt},
        {{"mirava-abc123._oscjson._tcp.local", kDnsTypeSrv}, std::nullopt},
        {{"mirava-abc123._oscjson._tcp.local", kDnsTypePtr}, std::nullopt},
        {{"mirava-abc123.local", kDnsTypeA}, std::nullopt},
        {{"_http._tcp.local", kDnsTypePtr}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_mdns_question(c.q, services), c.reply) << c.q.name << " " << c.q.type;

    // The enumeration: one PTR per service type, nothing else.
    const WireMessage w = walk(enumeration);
    EXPECT_EQ(w.flags, 0x8400);
    EXPECT_EQ(w.qd, 0);
    EXPECT_EQ(w.ar, 0);
    ASSERT_EQ(w.records.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(w.records[i].owner, kServiceEnumerationName);
        EXPECT_EQ(w.records[i].type, kDnsTypePtr);
        EXPECT_EQ(w.records[i].ttl, 4500u);
        // The targets are the service types, in the order of the services, not their instance
        // names.
        EXPECT_EQ(w.records[i].rdata, name(services[i].service_type));
    }
}

TEST(MdnsAnswer, AQueryGetsOneReplyPerDistinctAnswerHoweverOftenItAsks) {
    const auto services = own_services();
    // 1000 copies of one question, the later ones pointing at the first name.
    Bytes q = header(0, 1000, 0) + question(name(kOscServiceType), kDnsTypePtr);
    // Offset 12 is the first question's name, so each further question takes 6 bytes. The 1000
    // decoded names of 15 characters stay well below the 64 KiB the parser accepts in total.
    for (int i = 1; i < 1000; ++i) q = q + question(pointer(12), kDnsTypePtr);
    const auto parsed = parse_dns_message(q);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->questions.size(), 1000u);
    // All 1000 questions lead to the same bytes, so one reply is left, the one for the OSC service
    // alone.
    EXPECT_THAT(answer_mdns_query(*parsed, services),
                ElementsAre(build_mdns_response(std::span(services).subspan(1, 1))));

    // Mixed questions: each distinct reply once, in the order first asked.
    DnsMessage mixed;
    // Twelve questions, four different ones in each round. The host name question has no reply, so
    // three distinct replies remain.
    for (int round = 0; round < 3; ++round) {
        mixed.questions.push_back({"_osc._udp.local", kDnsTypeAny});
        mixed.questions.push_back({"_services._dns-sd._udp.local", kDnsTypePtr});
        mixed.questions.push_back({"mirava-abc123.local", kDnsTypeA});
        mixed.questions.push_back({"_oscjson._tcp.local.", kDnsTypePtr});
    }
    const auto replies = answer_mdns_query(mixed, services);
    ASSERT_EQ(replies.size(), 3u);
    // Asked as ANY above and as PTR here: the reply does not depend on which of the two was used.
    EXPECT_EQ(replies[0], *answer_mdns_question({"_osc._udp.local", kDnsTypePtr}, services));
    EXPECT_EQ(replies[1], *answer_mdns_question({"_services._dns-sd._udp.local", kDnsTypePtr}, services));
    EXPECT_EQ(replies[2], *answer_mdns_question({"_oscjson._tcp.local", kDnsTypePtr}, services));

    // The questions stay the same and just the flag changes, so the empty result comes from the
    // flag.
    mixed.is_response = true;
    EXPECT_TRUE(answer_mdns_query(mixed, services).empty()) << "responses are never answered";

    // python3-zeroconf's browse for both types.
    const auto browse = parse_dns_message(
        text(mirava_testing::read_file(MIRAVA_TEST_DATA "/mdns/zeroconf_browse.bin")));
    ASSERT_TRUE(browse);
    EXPECT_EQ(answer_mdns_query(*browse, services).size(), 2u);
}

// --- reading ---

TEST(MdnsRead, NamesCompareWithoutCaseAndTrailingDots) {
    // Any number of trailing dots is ignored, two on the left here against none on the right.
    EXPECT_TRUE(dns_name_eq("_OscJson._TCP.local..", "_oscjson._tcp.LOCAL"));
    EXPECT_TRUE(dns_name_eq("", "."));
    // A common beginning is not enough; the lengths have to agree once trailing dots are gone.
    EXPECT_FALSE(dns_name_eq("_oscjson._tcp.local", "_oscjson._tcp.locale"));
    // The two letters differ in their last byte, 0xA9 against 0x89, and bytes outside ASCII are
    // compared as they are.
    EXPECT_FALSE(dns_name_eq("caf\xC3\xA9", "CAF\xC3\x89")) << "only ASCII letters fold";
}

// A question whose name is a chain of `count` pointers, each pointing at
// the next, the last at the name "end"; the chain follows the question.
Bytes pointer_chain_query(size_t count) {
    // The question ends at 12 + 2 + 4 = 18, where the chain begins. Its own pointer is the first
    // of the `count`.
    Bytes q = header(0, 1, 0) + pointer(18) + u16(kDnsTypePtr) + u16(1);
    // Pointer i + 1 of the chain sits at 18 + 2(i - 1) and names the offset just after itself.
    // With count 2, the one at 18 points to 20, where "end" starts.
    for (size_t i = 1; i < count; ++i) q = q + pointer(static_cast<uint16_t>(18 + 2 * i));
    return q + name("end");
}

// The parsed form of a query: no records and the response flag off.
DnsMessage questions_only(std::vector<DnsQuestion> qs) { return {std::move(qs), {}, false}; }

TEST(MdnsRead, MalformedDatagramsGiveNothingAndOddButValidOnesParse) {
    const Bytes ptr_name = name("VRChat-Client-1._oscjson._tcp.local");
    // 0xFF cannot occur in UTF-8. The parser puts U+FFFD in its place, three bytes for one, so the
    // decoded text is longer than the bytes on the wire.
    const std::string bad_utf8 = "ab\xFF";
    const std::string fffd = "ab\xEF\xBF\xBD";
    // Name length bound: five labels of 191 bytes and one of 64 decode to
    // exactly 1024 bytes; a last label of 65 gives 1025.
    auto long_name = [](size_t last) {
        Bytes n;
        // 191 is 0xBF, the largest length byte that does not have both pointer bits set.
        for (int i = 0; i < 5; ++i) n = n + label(191);
        return n + label(last) + Bytes{0};
    };
    const std::string name_1024 = [] {
        std::string s;
        // The dots count too: 5 * 191 + 5 + 64 = 1024.
        for (int i = 0; i < 5; ++i) s += std::string(191, 'x') + ".";
        return s + std::string(64, 'x');
    }();

    // The first question holds the 1024-byte name, the others point at it.
    auto names_pointing_at_1024 = [&](uint16_t count) {
        // Each pointer costs two bytes on the wire but a full 1024 in decoded form. 64 names make
        // exactly 65536 bytes, which is still accepted, and 65 make 66560.
        Bytes q = header(0, count, 0) + long_name(64) + u16(12) + u16(1);
        for (int i = 1; i < count; ++i) q = q + pointer(12) + u16(12) + u16(1);
        return q;
    };
    auto names_1024 = [&](size_t count) {
        return questions_only(std::vector<DnsQuestion>(count, DnsQuestion{name_1024, 12}));
    };

    // nullopt means the whole message is refused: good records before a broken one are not
    // returned. Answer, authority and additional records end up in one list in wire order. A known
    // type with an RDLENGTH that does not fit, such as type 1 with 16 bytes, is kept as DnsOther
    // instead of failing.
    const struct {
        const char* what;
        Bytes bytes;
        std::optional<DnsMessage> parsed;
    } cases[] = {
        {"11 bytes", Bytes(11, 0), std::nullopt},
        {"a bare header", header(0x8400, 0, 0), DnsMessage{{}, {}, true}},
        {"65535 answers claimed in 20 bytes", header(0x8400, 0, 0xFFFF) + Bytes(8, 0), std::nullopt},
        {"a question cut inside its type", header(0, 1, 0) + name("a") + Bytes{0, 12, 0}, std::nullopt},
        {"a pointer at itself fails after the 32nd pointer", header(0, 1, 0) + pointer(12) + u16(12) + u16(1),
         std::nullopt},
        {"32 pointers are followed", pointer_chain_query(32), questions_only({{"end", 12}})},
        {"33 pointers are too many", pointer_chain_query(33), std::nullopt},
        {"a pointer past the end", header(0, 1, 0) + pointer(200) + u16(12) + u16(1), std::nullopt},
        {"a pointer without its second byte", header(0, 1, 0) + Bytes{0xC0}, std::nullopt},
        {"a forward pointer", header(0, 1, 0) + pointer(18) + u16(12) + u16(1) + name("later"),
         questions_only({{"later", 12}})},
        {"a length byte of 0x50 is an 80-byte label", header(0, 1, 0) + label(0x50) + Bytes{0} + u16(1) + u16(1),
         questions_only({{std::string(80, 'x'), 1}})},
        {"a label running past the end", header(0, 1, 0) + Bytes{10, 'a', 'b'}, std::nullopt},
        {"invalid UTF-8 is replaced", header(0, 1, 0) + Bytes{3} + text(bad_utf8) + Bytes{0} + u16(12) + u16(1),
         questions_only({{fffd, 12}})},
        {"a name of 1024 bytes", header(0, 1, 0) + long_name(64) + u16(12) + u16(1),
         questions_only({{name_1024, 12}})},
        {"a name past 1024 bytes", header(0, 1, 0) + long_name(65) + u16(12) + u16(1), std::nullopt},
        {"64 names of 1024 bytes", names_pointing_at_1024(64), names_1024(64)},
        {"65 names of 1024 bytes are more than 64 KiB together", names_pointing_at_1024(65), std::nullopt},
        {"type 1 with RDLENGTH 16 is another type", header(0x8400, 0, 1) + record(name("h.local"), 1, Bytes(16, 7)),
         DnsMessage{{}, {{"h.local", DnsOther{1}}}, true}},
        {"an A record", header(0x8400, 0, 1) + record(name("h.local"), 1, {10, 0, 0, 9}),
         DnsMessage{{}, {{"h.local", DnsA{{{10, 0, 0, 9}}}}}, true}},
        {"the last record's RDLENGTH runs past the end",
         header(0x8400, 0, 1) + record(name("h.local"), 1, {10, 0, 0, 9}, 5), std::nullopt},
        {"type 0 and unknown types are kept as their number",
         header(0x8400, 0, 0, 1, 1) + record(name("a"), 0, {}) + record(name("b"), 47, {1, 2, 3}),
         DnsMessage{{}, {{"a", DnsOther{0}}, {"b", DnsOther{47}}}, true}},
        {"the next record starts after RDLENGTH, not after the name",
         header(0x8400, 0, 2) + record(name("x"), 12, name("t") + Bytes{0xEE, 0xEE}) + record(name("y"), 47, {}),
         DnsMessage{{}, {{"x", DnsPtr{"t"}}, {"y", DnsOther{47}}}, true}},
        {"TXT strings, an empty one and invalid UTF-8",
         header(0x8400, 0, 1) + record(name("t"), 16, Bytes{9} + text("txtvers=1") + Bytes{0, 3} + text(bad_utf8)),
         DnsMessage{{}, {{"t", DnsTxt{{"txtvers=1", "", fffd}}}}, true}},
        {"a TXT string running past its RDATA",
         header(0x8400, 0, 2) + record(name("t"), 16, Bytes{4, 'a'}) + record(name("u"), 47, {}), std::nullopt},
        {"SRV keeps the port and the target, which may point back",
         header(0x8400, 0, 1) + record(name("s.local"), 33, u16(1) + u16(2) + u16(9001) + pointer(12)),
         DnsMessage{{}, {{"s.local", DnsSrv{"s.local", 9001}}}, true}},
        {"SRV without its port", header(0x8400, 0, 1) + name("s") + u16(33) + u16(1) + u16(0) + u16(0) + u16(4) +
                                     u16(0) + u16(0),
         std::nullopt},
        {"PTR with a target elsewhere in the message",
         header(0x8400, 1, 1) + question(ptr_name, 12) + record(name("_oscjson._tcp.local"), 12, pointer(12)),
         DnsMessage{{{"VRChat-Client-1._oscjson._tcp.local", 12}},
                    {{"_oscjson._tcp.local", DnsPtr{"VRChat-Client-1._oscjson._tcp.local"}}},
                    true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_dns_message(c.bytes), c.parsed);
    }
}

TEST(MdnsRead, ReadingANameReportsWhereTheMessageGoesOn) {
    // "a.b" takes bytes 12 to 16. At 17 stand a length byte and 'c', the pointer fills 19 and 20,
    // and 21 is a filler byte that must not be read as part of the name.
    const Bytes m = header(0, 0, 0) + name("a.b") + Bytes{1, 'c'} + pointer(12) + Bytes{0xFF};
    auto plain = read_dns_name(m, 12);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "a.b");
    EXPECT_EQ(plain->next, 17u);
    // After a pointer, reading goes on two bytes after the first pointer.
    auto compressed = read_dns_name(m, 17);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->name, "c.a.b");
    // Not 17, where the pointed-to name ends: the jump must not move the place where the message
    // goes on.
    EXPECT_EQ(compressed->next, 21u);
    // Starting one past the last byte is a failure, not an empty name.
    EXPECT_FALSE(read_dns_name(m, m.size()));
}

// --- finding VRChat ---

DnsRecord ptr(std::string owner, std::string target) { return {std::move(owner), DnsPtr{std::move(target)}}; }
// These helpers make records in parsed form, so the search is tested apart from the wire format.
DnsRecord srv(std::string owner, std::string target, uint16_t port) {
    return {std::move(owner), DnsSrv{std::move(target), port}};
}
DnsRecord a(std::string owner, Ipv4Address address) { return {std::move(owner), DnsA{address}}; }

TEST(MdnsFind, TheVrchatServiceComesFromItsPtrSrvAndARecords) {
    const std::string vr = "VRChat-Client-ABC123._oscjson._tcp.local";
    const Ipv4Address lan{{192, 168, 1, 5}};
    const Ipv4Address other{{10, 0, 0, 1}};
    // The address the search reports when the message has no A record.
    const Ipv4Address loopback{{127, 0, 0, 1}};
    auto response = [](std::vector<DnsRecord> r) { return DnsMessage{{}, std::move(r), true}; };
    // The PTR owner is compared without case, but the instance prefix in its target is
    // case-sensitive. An SRV for the chosen instance wins over others, and if none matches another
    // one still supplies the port, which is how ABC123 gets port 9009. The address likewise comes
    // from the A record of the SRV target, else from the first A record.
    const struct {
        const char* what;
        DnsMessage message;
        std::optional<DiscoveredService> found;
    } cases[] = {
        {"SRV for the target and no A record",
         response({ptr("_oscjson._tcp.local", "VRChat-Client-X1._oscjson._tcp.local"),
                   srv("VRChat-Client-X1._oscjson._tcp.local", "host.local", 9001)}),
         DiscoveredService{"VRChat-Client-X1", loopback, 9001}},
        {"the same records in a query",
         DnsMessage{{},
                    {ptr("_oscjson._tcp.local", vr), srv(vr, "host.local", 9001)},
                    false},
         std::nullopt},
        {"the VRChat prefix in lower case",
         response({ptr("_oscjson._tcp.local", "vrchat-client-ABC123._oscjson._tcp.local"),
                   srv("vrchat-client-ABC123._oscjson._tcp.local", "h.local", 9001)}),
         std::nullopt},
        {"ChilloutVR, owner in capitals with a trailing dot",
         response({ptr("_OSCJSON._TCP.LOCAL.", "ChilloutVR-GameClient-7._oscjson._tcp.local"),
                   srv("chilloutvr-gameclient-7._OSCJSON._tcp.local", "h.local", 9002), a("h.local", lan)}),
         DiscoveredService{"ChilloutVR-GameClient-7", lan, 9002}},
        {"the OSC service's PTR and other programs are passed over",
         response({ptr("_osc._udp.local", "VRChat-Client-ABC123._osc._udp.local"),
                   ptr("_oscjson._tcp.local", "Other-App._oscjson._tcp.local"),
                   srv("VRChat-Client-ABC123._osc._udp.local", "h.local", 9000),
                   ptr("_oscjson._tcp.local", vr), srv(vr, "h.local", 9001), a("h.local", lan)}),
         DiscoveredService{"VRChat-Client-ABC123", lan, 9001}},
        {"only the first matching PTR counts",
         response({ptr("_oscjson._tcp.local", vr), ptr("_oscjson._tcp.local", "VRChat-Client-Z._oscjson._tcp.local"),
                   srv("VRChat-Client-Z._oscjson._tcp.local", "z.local", 9009)}),
         DiscoveredService{"VRChat-Client-ABC123", loopback, 9009}},
        {"no SRV at all", response({ptr("_oscjson._tcp.local", vr), a("h.local", lan)}), std::nullopt},
        {"A by the SRV target, else the first A",
         response({a("first.local", other), ptr("_oscjson._tcp.local", vr), srv(vr, "h.local", 9001),
                   a("H.LOCAL", lan)}),
         DiscoveredService{"VRChat-Client-ABC123", lan, 9001}},
        {"the first A when none is the SRV target's",
         response({a("first.local", other), ptr("_oscjson._tcp.local", vr), srv(vr, "h.local", 9001),
                   a("second.local", lan)}),
         DiscoveredService{"VRChat-Client-ABC123", other, 9001}},
        {"a target without a dot is the whole name",
         response({ptr("_oscjson._tcp.local", "VRChat-Client"), srv("x", "h.local", 1)}),
         DiscoveredService{"VRChat-Client", loopback, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find_vrchat_service(c.message), c.found);
    }
}

TEST(MdnsFind, ZeroconfAnnouncementsOfVrchatAreFound) {
    const struct {
        const char* file;
        DiscoveredService found;
    } cases[] = {
        {"zeroconf_oscjson.bin", {"VRChat-Client-ABC123", {{127, 0, 0, 1}}, 9001}},
        {"zeroconf_both.bin", {"VRChat-Client-ABC123", {{192, 168, 1, 5}}, 9001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = text(mirava_testing::read_file(std::string(MIRAVA_TEST_DATA "/mdns/") + c.file));
        // An empty read stops here, so it is not mistaken for a parser failure below.
        ASSERT_FALSE(bytes.empty());
        const auto m = parse_dns_message(bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ(find_vrchat_service(*m), c.found);
        // The same bytes as a query announce nothing.
        Bytes as_query = bytes;
        // Byte 2 is the high half of the flags, and its top bit marks a response: 0x84 becomes
        // 0x04. The records stay as they were.
        as_query[2] &= 0x7F;
        EXPECT_EQ(find_vrchat_service(*parse_dns_message(as_query)), std::nullopt);
    }
}

TEST(MdnsFind, OurOwnAnnouncementReadsBackThroughTheParser) {
    // The OSC service comes first, so the search has to pass over its PTR and its SRV with port
    // 9000 to arrive at 9001.
    const std::vector<MdnsService> services = {
        {"VRChat-Client-F00", std::string(kOscServiceType), {{10, 1, 2, 3}}, 9000},
        {"VRChat-Client-F00", std::string(kOscJsonServiceType), {{10, 1, 2, 3}}, 9001},
    };
    const auto m = parse_dns_message(build_mdns_response(services));
    ASSERT_TRUE(m);
    // Four records per service: PTR, SRV, TXT and A.
    EXPECT_EQ(m->records.size(), 8u);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(find_vrchat_service(*m), (DiscoveredService{"VRChat-Client-F00", {{10, 1, 2, 3}}, 9001}));
    const auto q = parse_dns_message(build_mdns_query(kOscJsonServiceType));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, questions_only({{"_oscjson._tcp.local", kDnsTypePtr}}));
}

// --- interfaces and the reply check ---

TEST(MdnsInterfaces, OnlyRoutableIpv4AddressesAreUsableAndKeepTheirNetmask) {
    const Ipv4InterfaceAddress eth{{{192, 168, 1, 5}}, {{255, 255, 255, 0}}};
    const Ipv4InterfaceAddress wifi{{{10, 0, 0, 2}}, {{255, 0, 0, 0}}};
    const std::vector<InterfaceAddress> all = {
        {"lo", Ipv4InterfaceAddress{{{127, 0, 0, 1}}, {{255, 0, 0, 0}}}},
        {"lo", Ipv6InterfaceAddress{}},
        {"eth0", eth},
        {"dummy", Ipv4InterfaceAddress{{{0, 0, 0, 0}}, {{0, 0, 0, 0}}}},
        {"lo:1", Ipv4InterfaceAddress{{{127, 1, 2, 3}}, {{255, 0, 0, 0}}}},
        {"wlan0", wifi},
        {"eth1", eth},
    };
    EXPECT_THAT(usable_mdns_interfaces(all), ElementsAre(eth, wifi, eth));
    EXPECT_TRUE(usable_mdns_interfaces({}).empty());
}

TEST(MdnsInterfaces, UnicastRepliesGoOnlyToOwnAddressesAndSourcesOnOurLinks) {
    const std::vector<Ipv4Address> own = {{{127, 0, 0, 1}}, {{192, 168, 1, 5}}};
    const std::vector<Ipv4InterfaceAddress> links = {
        {{{192, 168, 1, 5}}, {{255, 255, 255, 0}}},
        {{{172, 16, 4, 1}}, {{255, 255, 255, 255}}},  // point-to-point: nothing else on the link
        {{{10, 9, 9, 9}}, {{0, 0, 0, 0}}},
    };
    const struct {
        Ipv4Address source;
        bool allowed;
    } cases[] = {
        {{{127, 0, 0, 1}}, true},    {{{192, 168, 1, 5}}, true},  {{{192, 168, 1, 77}}, true},
        {{{192, 168, 2, 77}}, false}, {{{172, 16, 4, 1}}, true},  {{{172, 16, 4, 2}}, false},
        {{{8, 8, 8, 8}}, false},      {{{127, 0, 0, 2}}, false},  {{{10, 9, 9, 1}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mdns_unicast_reply_allowed(c.source, own, links), c.allowed) << c.source.to_string();
}

// --- receiving ---

struct Udp {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    mv_platform::UdpSocket socket = mv_platform::UdpSocket::bind(SocketAddress::v4({127, 0, 0, 1}, 0)).release_value();
    // Initialised from the socket, so it must stay declared after it.
    uint16_t port = socket.local_endpoint().release_value().port;
    void send_to(const Udp& to, size_t size) const {
        const Bytes data(size, 0x5A);
        (void)socket.send_to(data, SocketAddress::v4({127, 0, 0, 1}, to.port));
    }
    bool readable() const {
        uint8_t b;
        // MSG_PEEK leaves the datagram queued for the code under test, and MSG_DONTWAIT returns at
        // once when there is none. One byte of room is enough, and 0 counts as readable because an
        // empty datagram is one too.
        return ::recv(socket.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }
};

TEST(MdnsReceive, DatagramsComeFromTheSharedSocketFirstThenEachInterfaceSocket) {
    Udp shared, first, second, sender;
    mv_platform::UdpSocket* const sockets[] = {&shared.socket, &first.socket, &second.socket};
    std::vector<uint8_t> buffer(64);
    // With nothing queued the call returns empty instead of waiting.
    EXPECT_FALSE(next_mdns_datagram(sockets, buffer));

    // Sent in a different order from the socket list, so the results below show the order of the
    // list and not that of arrival. The three sizes tell the datagrams apart.
    sender.send_to(second, 10);
    sender.send_to(shared, 20);
    sender.send_to(first, 100);  // longer than the buffer
    // All three must be queued before the first read; otherwise a late one would change the order
    // for no fault of the code.
    ASSERT_TRUE(mirava_testing::eventually([&] { return shared.readable() && first.readable() && second.readable(); }));

    const auto a = next_mdns_datagram(sockets, buffer);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length, 20u);
    EXPECT_FALSE(a->truncated);
    EXPECT_EQ(a->source.to_string(), fmt::format("127.0.0.1:{}", sender.port));

    const auto b = next_mdns_datagram(sockets, buffer);
    ASSERT_TRUE(b);
    // The length is what fits in the buffer, 64 of 100 bytes, and the flag reports that the rest
    // was cut off.
    EXPECT_EQ(b->length, 64u);
    EXPECT_TRUE(b->truncated);

    const auto c = next_mdns_datagram(sockets, buffer);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->length, 10u);
    EXPECT_FALSE(c->truncated);

    // Also shows that the 36 bytes cut off above do not come back as a datagram of their own.
    EXPECT_FALSE(next_mdns_datagram(sockets, buffer));
    // A socket that is not there is passed over.
    mv_platform::UdpSocket* const broken[] = {nullptr, &second.socket};
    sender.send_to(second, 5);
    ASSERT_TRUE(mirava_testing::eventually([&] { return second.readable(); }));
    const auto d = next_mdns_datagram(broken, buffer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->length, 5u);
}

}  // namespace
}  // namespace mv_consumers::oscquery
