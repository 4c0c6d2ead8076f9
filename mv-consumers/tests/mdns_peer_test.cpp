// test-labels: peer
// Our mDNS messages against two independent DNS stacks under /usr/bin/python3:
// python3-dnspython and python3-zeroconf decode what we write, and what they
// write (with name compression) parses to the service they describe.
#include "mv_consumers/oscquery/mdns.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Decodes each hex argument with both stacks and prints one line per record.
// dnspython reads class 0x8001 as an unknown class and keeps SRV and A as
// opaque RDATA; those are decoded again as class IN, which our uncompressed
// RDATA allows.
const char* kDecode = R"PY(
import sys, traceback
try:
    import dns.message, dns.rdata, dns.rdataclass, dns.rdatatype
    from zeroconf import DNSIncoming
    for arg in sys.argv[1:]:
        wire = bytes.fromhex(arg)
        m = dns.message.from_wire(wire, one_rr_per_rrset=True)
        print("dnspython", m.id, hex(m.flags), len(m.question), len(m.answer), len(m.authority), len(m.additional))
        for section, rrsets in (("an", m.answer), ("ar", m.additional)):
            for rrset in rrsets:
                for rd in rrset:
                    if isinstance(rd, dns.rdata.GenericRdata):
                        rd = dns.rdata.from_wire(dns.rdataclass.IN, rrset.rdtype, rd.data, 0, len(rd.data))
                    print("dnspython", section, rrset.name, dns.rdatatype.to_text(rrset.rdtype), rrset.rdclass,
                          rrset.ttl, rd.to_text())
        z = DNSIncoming(wire)
        print("zeroconf", z.valid, z.num_questions, z.num_answers, z.num_additionals, hex(z.flags))
        for r in z.answers:
            kind = type(r).__name__
            if kind == "DNSPointer": detail = r.alias
            elif kind == "DNSService": detail = f"{r.priority} {r.weight} {r.port} {r.server}"
            elif kind == "DNSText": detail = r.text.hex()
            elif kind == "DNSAddress": detail = ".".join(str(b) for b in r.address)
            else: detail = "?"
            print("zeroconf", kind, r.name, r.class_, r.unique, r.ttl, detail)
    print("end")
except Exception:
    print("error", traceback.format_exc().replace("\n", " | "))
)PY";

// Responses written by dnspython with its name compression, one per line as
// "<case> <hex>".
const char* kCompressed = R"PY(
import sys, traceback
try:
    import dns.flags, dns.message, dns.name, dns.rdata, dns.rdataclass, dns.rdatatype

    def response(records):
        m = dns.message.Message(id=0)
        m.flags = dns.flags.QR | dns.flags.AA
        for section, name, rdtype, ttl, text in records:
            sec = m.answer if section == "an" else m.additional
            t = dns.rdatatype.from_text(rdtype)
            rrset = m.find_rrset(sec, dns.name.from_text(name), dns.rdataclass.IN, t, create=True)
            rrset.add(dns.rdata.from_text(dns.rdataclass.IN, t, text), ttl)
        wire = m.to_wire()
        assert b"\xc0" in wire, "no compression pointer"
        return wire.hex()

    def service(instance, stype, port, address):
        full = f"{instance}.{stype}."
        records = [("an", f"{stype}.", "PTR", 4500, full),
                   ("ar", full, "SRV", 120, f"0 0 {port} {instance}.local."),
                   ("ar", full, "TXT", 4500, '"txtvers=1"')]
        if address:
            records.append(("ar", f"{instance}.local.", "A", 120, address))
        return records

    cases = {
        "vrchat": service("VRChat-Client-ABC123", "_oscjson._tcp.local", 9001, "192.168.1.5"),
        "chillout_no_address": service("ChilloutVR-GameClient-9", "_oscjson._tcp.local", 9100, None),
        "both_osc_first": service("VRChat-Client-ABC123", "_osc._udp.local", 9000, "10.0.0.7")
                          + service("VRChat-Client-ABC123", "_oscjson._tcp.local", 9001, "10.0.0.7"),
        "lower_case": service("vrchat-client-abc123", "_oscjson._tcp.local", 9001, "192.168.1.5"),
    }
    for name, records in cases.items():
        print(name, response(records))
    print("end")
except Exception:
    print("error", traceback.format_exc().replace("\n", " | "))
)PY";

// Two digits per byte with a leading zero, so 9 becomes "09". Python's bytes.fromhex() and the
// fixture comparison both depend on this fixed width.
std::string hex(const Bytes& b) {
    std::string out;
    for (uint8_t x : b) out += fmt::format("{:02x}", x);
    return out;
}

// Reads two digits at a time, so "0974" gives the bytes 0x09 and 0x74. A single digit left at the
// end is dropped, and text that is not hex makes std::stoi throw.
Bytes unhex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The lines a python program prints up to "end".
std::vector<std::string> run_python(std::vector<std::string> argv) {
    // Callers pass just the arguments. After -c and the program text, the remaining ones reach the
    // program as sys.argv[1:].
    argv.insert(argv.begin(), "/usr/bin/python3");
    mirava_testing::Child child(std::move(argv));
    EXPECT_TRUE(child.started());
    std::vector<std::string> lines;
    // The 60 seconds apply to each line and not to the whole run.
    while (auto line = child.line(60s)) {
        // The programs print "end" as their last step, so output that breaks off early is not
        // taken for a complete result.
        if (*line == "end") return lines;
        // The programs catch their own exceptions and print the traceback as one line that starts
        // with "error", with its line breaks replaced. The cause therefore appears in the test's
        // failure message.
        EXPECT_FALSE(line->starts_with("error")) << *line;
        lines.push_back(*line);
    }
    ADD_FAILURE() << "python ended without \"end\"";
    return lines;
}

// Fixture for the tests that need the system's Python. Only the interpreter is looked for: if it
// exists but dnspython or zeroconf is not installed, the import error is printed as an "error"
// line and the test fails instead of being skipped.
class MdnsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running.
        if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    }
};

// Both services share the instance name and the address and differ in type and port. In the
// announcement each therefore brings its own SRV and TXT record, while the A record for the common
// host appears twice.
const std::vector<MdnsService> kServices = {
    {"mirava-abc123", std::string(kOscJsonServiceType), {{127, 0, 0, 1}}, 40001},
    {"mirava-abc123", std::string(kOscServiceType), {{127, 0, 0, 1}}, 40002},
};

// The first line gives id, flags and the counts of the four sections. Flags 0x8400 are the
// response bit 0x8000 plus the authoritative bit 0x0400, and the 6 additional records are SRV, TXT
// and A for each of the two services.
TEST_F(MdnsPeer, DnspythonAndZeroconfReadOurAnnouncement) {
    const auto lines = run_python({"-c", kDecode, hex(build_mdns_response(kServices))});
    // The class 32769 is 0x8001: class IN, which is 1, with the mDNS cache-flush bit 0x8000.
    // zeroconf takes it apart and prints 1 and True. Its TXT detail is the raw data, where 09 is
    // the length of the nine characters "txtvers=1". The order of the lines is part of the check.
    EXPECT_THAT(lines, ::testing::ElementsAre(
        "dnspython 0 0x8400 0 2 0 6",
        "dnspython an _oscjson._tcp.local. PTR 32769 4500 mirava-abc123._oscjson._tcp.local.",
        "dnspython an _osc._udp.local. PTR 32769 4500 mirava-abc123._osc._udp.local.",
        "dnspython ar mirava-abc123._oscjson._tcp.local. SRV 32769 120 0 0 40001 mirava-abc123.local.",
        "dnspython ar mirava-abc123._oscjson._tcp.local. TXT 32769 4500 \"txtvers=1\"",
        "dnspython ar mirava-abc123.local. A 32769 120 127.0.0.1",
        "dnspython ar mirava-abc123._osc._udp.local. SRV 32769 120 0 0 40002 mirava-abc123.local.",
        "dnspython ar mirava-abc123._osc._udp.local. TXT 32769 4500 \"txtvers=1\"",
        "dnspython ar mirava-abc123.local. A 32769 120 127.0.0.1",
        "zeroconf True 0 2 6 0x8400",
        "zeroconf DNSPointer _oscjson._tcp.local. 1 True 4500 mirava-abc123._oscjson._tcp.local.",
        "zeroconf DNSPointer _osc._udp.local. 1 True 4500 mirava-abc123._osc._udp.local.",
        "zeroconf DNSService mirava-abc123._oscjson._tcp.local. 1 True 120 0 0 40001 mirava-abc123.local.",
        "zeroconf DNSText mirava-abc123._oscjson._tcp.local. 1 True 4500 09747874766572733d31",
        "zeroconf DNSAddress mirava-abc123.local. 1 True 120 127.0.0.1",
        "zeroconf DNSService mirava-abc123._osc._udp.local. 1 True 120 0 0 40002 mirava-abc123.local.",
        "zeroconf DNSText mirava-abc123._osc._udp.local. 1 True 4500 09747874766572733d31",
        "zeroconf DNSAddress mirava-abc123.local. 1 True 120 127.0.0.1"));
}

// The enumeration question asks which service types exist, so the answer points to the types and
// not to instances, and it carries no additional records.
TEST_F(MdnsPeer, DnspythonAndZeroconfReadOurQueryAndEnumeration) {
    const auto enumeration = answer_mdns_question({std::string(kServiceEnumerationName), kDnsTypePtr}, kServices);
    // Answering can yield no message at all, so this is checked before the value is dereferenced
    // below.
    ASSERT_TRUE(enumeration);
    // One run decodes both messages, and the decoder prints them in argument order: two lines for
    // the query, then the lines for the enumeration. The query has flags 0 and a single question,
    // of which just the count is printed.
    const auto lines = run_python({"-c", kDecode, hex(build_mdns_query(kOscJsonServiceType)), hex(*enumeration)});
    EXPECT_THAT(lines, ::testing::ElementsAre(
        "dnspython 0 0x0 1 0 0 0",
        "zeroconf True 1 0 0 0x0",
        "dnspython 0 0x8400 0 2 0 0",
        "dnspython an _services._dns-sd._udp.local. PTR 32769 4500 _oscjson._tcp.local.",
        "dnspython an _services._dns-sd._udp.local. PTR 32769 4500 _osc._udp.local.",
        "zeroconf True 0 2 0 0x8400",
        "zeroconf DNSPointer _services._dns-sd._udp.local. 1 True 4500 _oscjson._tcp.local.",
        "zeroconf DNSPointer _services._dns-sd._udp.local. 1 True 4500 _osc._udp.local."));
}

// The program asserts that each message contains a compression pointer, so these cases exercise
// names that our own messages, written without compression, never produce.
TEST_F(MdnsPeer, CompressedResponsesFromDnspythonNameTheirService) {
    // Without an A record the address falls back to 127.0.0.1. When _osc comes first with port
    // 9000, the _oscjson service with port 9001 is still the one chosen. The lower-case instance
    // gives no service, so the match on the instance name depends on case.
    const std::map<std::string, std::optional<DiscoveredService>> expected = {
        {"vrchat", DiscoveredService{"VRChat-Client-ABC123", {{192, 168, 1, 5}}, 9001}},
        {"chillout_no_address", DiscoveredService{"ChilloutVR-GameClient-9", {{127, 0, 0, 1}}, 9100}},
        {"both_osc_first", DiscoveredService{"VRChat-Client-ABC123", {{10, 0, 0, 7}}, 9001}},
        {"lower_case", std::nullopt},
    };
    const auto lines = run_python({"-c", kCompressed});
    // Makes sure that no case is missing, because the loop below can check only the lines that
    // were printed.
    ASSERT_EQ(lines.size(), expected.size());
    for (const auto& line : lines) {
        // The case name has no blank in it, so the first one separates it from the hex text.
        const auto blank = line.find(' ');
        const std::string name = line.substr(0, blank);
        SCOPED_TRACE(name);
        const auto m = parse_dns_message(unhex(line.substr(blank + 1)));
        ASSERT_TRUE(m);
        // at() throws for a name that is not in the table, so a case added to the Python program
        // needs an expected result here too.
        EXPECT_EQ(find_vrchat_service(*m), expected.at(name));
    }
}

// The stored fixtures are what python3-zeroconf writes today.
TEST_F(MdnsPeer, TheZeroconfFixturesMatchWhatZeroconfWrites) {
    // The script is started directly, not through run_python(), since this loop expects no closing
    // "end" and treats each line as a name and its hex text.
    mirava_testing::Child child({"/usr/bin/python3", MIRAVA_TEST_DATA "/mdns/zeroconf_fixtures.py"});
    ASSERT_TRUE(child.started());
    int seen = 0;
    while (auto line = child.line(60s)) {
        const auto blank = line->find(' ');
        // A line without a blank, such as a bare "end", stops the test here and is shown in the
        // message.
        ASSERT_NE(blank, std::string::npos) << *line;
        const std::string name = line->substr(0, blank);
        // The name printed by the script is also the name of the stored file, so the two have to
        // be changed together.
        const auto stored = mirava_testing::read_file(std::string(MIRAVA_TEST_DATA "/mdns/") + name + ".bin");
        EXPECT_EQ(line->substr(blank + 1), hex(Bytes(stored.begin(), stored.end()))) << name;
        ++seen;
    }
    // Without this count the test would pass if the script printed nothing. It has to be raised
    // when a fixture is added.
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace mv_consumers::oscquery
