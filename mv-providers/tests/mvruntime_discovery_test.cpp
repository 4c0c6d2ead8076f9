// test-labels: unit
// Finding the headset: the targets of one probe cycle from injected
// interfaces and resolver results, the resolver thread's body with an
// injected lookup, and what the probe loop does with each datagram.
#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_link/protocol.hpp"
#include "mv_link/wire.hpp"
#include "mv_providers/mvruntime/discovery.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_platform::InterfaceAddress;
using mv_platform::Ipv4Address;
using mv_platform::Ipv4InterfaceAddress;
using mv_platform::Ipv6InterfaceAddress;
using mv_platform::SocketEndpoint;

InterfaceAddress v4(std::string name, std::array<uint8_t, 4> a, std::array<uint8_t, 4> mask) {
    return {std::move(name), Ipv4InterfaceAddress{Ipv4Address{a}, Ipv4Address{mask}}};
}

// The default port equals the one the resolvers in these tests are built with, so an expected
// target can be written as an address alone. Rows about a different source or target port pass
// their own.
SocketEndpoint at(std::array<uint8_t, 4> a, uint16_t port = 6868) { return SocketEndpoint::v4(a, port); }

// The comparison is of whole lists, so order counts as well as content: dongle address, configured
// address, one broadcast per network, the limited broadcast, then resolved addresses. Changing
// that order breaks these rows even if the same hosts are still asked.
TEST(ProbeTargets, BuiltFromInterfacesConfiguredAndResolvedAddresses) {
    const auto dongle = at(mv_link::kDongleLinkAddress);
    const auto limited = at({255, 255, 255, 255});
    const std::vector<InterfaceAddress> lan{
        v4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
        v4("eth0", {192, 168, 1, 20}, {255, 255, 255, 0}),
        v4("eth1", {192, 168, 1, 30}, {255, 255, 255, 0}),  // same network: one target
        v4("ll", {169, 254, 3, 4}, {255, 255, 0, 0}),
        v4("odd", {10, 0, 0, 5}, {0, 0, 0, 0}),  // netmask unknown
        {"v6", Ipv6InterfaceAddress{}},
        v4("wg", {10, 8, 0, 2}, {255, 255, 0, 0}),
        v4("eth2", {192, 168, 1, 40}, {255, 255, 255, 0}),  // not adjacent: probe_targets drops it
    };
    // This is ::1 built by hand, to compare equal to the sixteen-byte configured address in the
    // IPv6 row.
    SocketEndpoint v6;
    v6.family = SocketEndpoint::Family::V6;
    v6.address[15] = 1;
    v6.port = 6868;
    // The interfaces are held as a Result so that a row can stand for a failed listing. Rows that
    // leave out the last field search anywhere.
    const struct {
        const char* name;
        mv_base::Result<std::vector<InterfaceAddress>> interfaces;
        std::optional<mv_link::IpAddress> configured;
        std::vector<SocketEndpoint> resolved;
        std::vector<SocketEndpoint> want;
        HeadsetSearch search = HeadsetSearch::Anywhere;
    } rows[] = {
        // A headset the user named is asked there alone: no dongle address,
        // no broadcast, whatever the interfaces.
        {"only the configured address", lan, mv_link::Ipv4{10, 0, 0, 7}, {}, {at({10, 0, 0, 7})},
         HeadsetSearch::OnlyConfigured},
        {"only what the configured host name resolved to", lan, std::nullopt,
         {at({10, 0, 0, 9}), at({10, 0, 0, 10}), at({10, 0, 0, 9})}, {at({10, 0, 0, 9}), at({10, 0, 0, 10})},
         HeadsetSearch::OnlyConfigured},
        {"a host name not resolved yet asks no one", lan, std::nullopt, {}, {}, HeadsetSearch::OnlyConfigured},
        {"auto on a LAN", lan, std::nullopt, {at({10, 1, 1, 9})},
         {dongle, at({192, 168, 1, 255}), at({10, 8, 255, 255}), limited, at({10, 1, 1, 9})}},
        {"the interface listing fails", mv_base::Error::message("no"), std::nullopt, {at({10, 1, 1, 9})},
         {dongle, limited, at({10, 1, 1, 9})}},
        {"a configured address comes second", std::vector<InterfaceAddress>{}, mv_link::Ipv4{10, 0, 0, 7}, {},
         {dongle, at({10, 0, 0, 7}), limited}},
        {"the configured address is the dongle's", std::vector<InterfaceAddress>{}, mv_link::kDongleLinkAddress, {},
         {dongle, limited}},
        {"a configured IPv6 address stays", std::vector<InterfaceAddress>{}, mv_link::Ipv6{0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                           0, 0, 0, 0, 0, 0, 1},
         {}, {dongle, v6, limited}},
        {"resolved addresses already listed are not repeated", lan, mv_link::Ipv4{10, 0, 0, 7},
         {at({10, 0, 0, 7}), at({192, 168, 1, 255}), at({10, 0, 0, 7}, 9)},
         {dongle, at({10, 0, 0, 7}), at({192, 168, 1, 255}), at({10, 8, 255, 255}), limited, at({10, 0, 0, 7}, 9)}},
    };
    for (const auto& r : rows) {
        mv_base::CancelToken parent;
        const auto& interfaces = r.interfaces;
        // The lister is injected so that the machine's real interfaces don't affect the targets. A
        // failed row is turned into a new error here, and its text has no bearing on the result:
        // the dongle, limited broadcast and resolved addresses are still expected.
        HeadsetResolver resolver(parent, 6868, r.configured, [&]() -> mv_base::Result<std::vector<InterfaceAddress>> {
            if (!interfaces) return mv_base::Error::message("listing failed");
            return interfaces.value();
        }, r.search);
        resolver.resolved().list = r.resolved;
        EXPECT_EQ(resolver.current_targets(), r.want) << r.name;
    }
}

// Runs the resolver body on a real thread through two rounds, one that finds addresses and one
// that finds none, and watches the shared list from outside.
TEST(ProbeTargets, ResolverKeepsIpv4ResultsAndReplacesTheListEveryRound) {
    std::vector<mv_base::Result<std::vector<SocketEndpoint>>> answers;
    // The lookup returns this entry first, so the later list check shows that it is filtered out
    // and not merely placed last.
    SocketEndpoint v6;
    v6.family = SocketEndpoint::Family::V6;
    // Written by the resolver thread without a lock. Reading it is sound after the join, which is
    // why the checks on it stand at the end.
    std::vector<std::string> asked;
    // Atomic because the test thread sets it while the lookup reads it on the resolver thread.
    std::atomic<int> round{0};
    mv_base::CancelToken stop;
    ResolvedAddresses resolved;
    std::vector<std::vector<SocketEndpoint>> seen;
    // Host "b" fails in both rounds. In the first one the addresses of "a" must still get through,
    // so one bad name can't spoil the others.
    const HostLookup lookup = [&](std::string_view host, uint16_t port) -> mv_base::Result<std::vector<SocketEndpoint>> {
        asked.push_back(std::string(host) + ":" + std::to_string(port));
        if (host == "b") return mv_base::Error::message("no such host");
        if (round == 0) return std::vector<SocketEndpoint>{v6, at({10, 0, 0, 1}, port), at({10, 0, 0, 2}, port)};
        return mv_base::Error::message("gone");
    };
    // Each round's list, read between rounds; the second round finds nothing.
    std::thread body([&] { resolve_headset_hosts({"a", "b"}, 7000, resolved, stop, lookup); });
    // Polls until the first round has stored its result. The lock is taken on every poll because
    // the other thread may be replacing the list at that moment.
    EXPECT_TRUE(mirava_testing::eventually([&] {
        std::lock_guard guard(resolved.lock);
        return !resolved.list.empty();
    }));
    {
        std::lock_guard guard(resolved.lock);
        EXPECT_EQ(resolved.list, (std::vector<SocketEndpoint>{at({10, 0, 0, 1}, 7000), at({10, 0, 0, 2}, 7000)}));
        // The answer changes after the first list has been compared. Switching earlier could let a
        // failing round empty the list before it was checked.
        round = 1;
    }
    // The next round comes 2 s later and leaves the list empty.
    EXPECT_TRUE(mirava_testing::eventually([&] {
        // An empty list shows that a failed round replaces the old addresses. Were they kept, this
        // wait would time out.
        std::lock_guard guard(resolved.lock);
        return resolved.list.empty();
    }));
    // Cancel has to come before the join, or the join would wait on a body that goes on starting
    // rounds. The checks above are EXPECT and not ASSERT so that a failure still gets here:
    // returning with a joinable thread would end the whole test program.
    stop.cancel();
    body.join();
    // The hosts are asked in the order given, with the port passed on. Later entries are left
    // unchecked because their number depends on timing.
    EXPECT_EQ(asked.at(0), "a:7000");
    EXPECT_EQ(asked.at(1), "b:7000");
}

// Builds datagrams with the link's own encoder, so the probe code sees a well-formed frame even
// when the JSON inside is broken. A query is the same frame with an empty payload.
std::vector<uint8_t> announce_frame(const std::string& json, mv_link::PacketKind kind = mv_link::PacketKind::Announce) {
    std::vector<uint8_t> out;
    const mv_link::FrameHeaderFields fields{.sequence = 1, .timestamp_us = 2, .session_id = 0, .flags = 0,
                                            .channel = 0, .kind = kind};
    const auto encoded = mv_link::encode_link_frame(
        fields, mv_link::sub::None{}, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), out);
    // The encoder returns a variant in which the size means success. EXPECT is used because an
    // ASSERT can't return from a function that has a result.
    EXPECT_TRUE(std::holds_alternative<size_t>(encoded));
    return out;
}

TEST(ProbeCycle, TakesTheFirstFreeAnnounceAndWarnsOncePerCycleAboutBusyOnes) {
    LogCapture logs("info");
    ProviderHarness harness(CapabilitySet::both());
    const auto context = harness.context();
    StatusMemory memory;
    // The harness serves both capabilities but the mask leaves just the eye, which is why a single
    // status is expected further down.
    memory.mask = CapabilitySet::eye();
    // The source port differs from the announced ones, so the checks can tell where the datagram
    // came from apart from the port to connect to.
    const SocketEndpoint from = at({10, 0, 0, 3}, 40000);
    ProbeCycle cycle;

    const auto query = announce_frame("", mv_link::PacketKind::Query);
    // The raw string leaves the escape for the JSON parser, which turns it into a control
    // character. The log must show it as \x1b and not emit it.
    const auto busy = announce_frame(R"({"name":"Frame\u001b","busy":true,"port":7000})");
    const auto junk = announce_frame("{not json");
    std::vector<uint8_t> oversize = announce_frame(R"({"name":"Big"})");
    // A size of 0 means the datagram's real length. Passing another one imitates a receive call
    // that reports more bytes than the buffer holds.
    const auto handle = [&](const std::vector<uint8_t>& d, size_t size = 0) {
        return cycle.handle(d, size ? size : d.size(), from, memory, context);
    };
    EXPECT_FALSE(handle(query));
    EXPECT_FALSE(handle(junk));
    EXPECT_FALSE(handle({1, 2, 3}));
    // A datagram longer than the receive buffer is dropped, whatever it starts with.
    EXPECT_FALSE(handle(oversize, 3000));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(handle(busy));

    // A missing port and a port of 0 both fall back to 6868, while 7000 is taken as announced. The
    // additional fields in the last row don't stop it from being accepted.
    const struct {
        const char* json;
        uint16_t port;
    } free_ones[] = {{R"({"name":"A","version":"1.2"})", 6868}, {R"({"name":"A","port":0})", 6868},
                     {R"({"name":"A","port":7000,"paired":false,"sid":"x"})", 7000}};
    for (const auto& f : free_ones) {
        const auto found = handle(announce_frame(f.json));
        // Must be an ASSERT, since the result is dereferenced next.
        ASSERT_TRUE(found) << f.json;
        EXPECT_EQ(found->port, f.port) << f.json;
        EXPECT_EQ(found->address, from);
    }
    const std::string text = logs.text();
    const std::string warning = "mvruntime: \"Frame\\x1b\" at 10.0.0.3:40000 is busy with another PC";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Three busy answers went in, so a second match after the first would mean that the
    // once-per-cycle limit failed.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
    EXPECT_NE(text.find("mvruntime: found \"A\" (1.2) at 10.0.0.3:40000"), std::string::npos);
    // One Degraded for the eye only: the lip is not served.
    EXPECT_TRUE(harness.wait_until([](ProviderHarness& h) { return !h.statuses().empty(); }));
    const auto statuses = harness.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].capability, TrackingCapability::Eye);
    EXPECT_EQ(statuses[0].status, ModuleStatus::degraded("headset busy with another PC"));
    // A new cycle may warn again.
    ProbeCycle next;
    EXPECT_FALSE(next.handle(busy, busy.size(), from, memory, context));
    EXPECT_NE(logs.text().find(warning, first + 1), std::string::npos);
}

TEST(ProbeCycle, HostileAnswersAreDecidedByWhereTheyComeFrom) {
    // Session means that handle returns a headset. Busy and Ignored both return nothing and differ
    // in whether a status was recorded.
    enum class Decision { Session, Ignored, Busy };
    const auto configured_at = mv_link::Ipv4{10, 77, 0, 1};
    const std::string free_one = R"({"name":"Frame","sid":"frame-1","port":7000})";
    const std::string busy_one = R"({"name":"Frame","busy":true})";
    const struct {
        const char* name;
        HeadsetSearch search;
        std::optional<mv_link::IpAddress> configured;
        std::vector<SocketEndpoint> resolved;
        SocketEndpoint from;
        std::vector<uint8_t> datagram;
        Decision want;
    } rows[] = {
        {"auto takes whoever answers", HeadsetSearch::Anywhere, std::nullopt, {}, at({10, 77, 0, 2}),
         announce_frame(free_one), Decision::Session},
        {"the configured headset", HeadsetSearch::OnlyConfigured, configured_at, {}, at({10, 77, 0, 1}),
         announce_frame(free_one), Decision::Session},
        {"the configured headset from another port", HeadsetSearch::OnlyConfigured, configured_at, {},
         at({10, 77, 0, 1}, 40000), announce_frame(free_one), Decision::Session},
        {"a rogue beside the configured headset", HeadsetSearch::OnlyConfigured, configured_at, {},
         at({10, 77, 0, 2}), announce_frame(free_one), Decision::Ignored},
        {"a rogue claiming to be busy changes no status", HeadsetSearch::OnlyConfigured, configured_at, {},
         at({10, 77, 0, 2}), announce_frame(busy_one), Decision::Ignored},
        {"a rogue at the dongle-link address", HeadsetSearch::OnlyConfigured, configured_at, {},
         SocketEndpoint::v4(mv_link::kDongleLinkAddress, 6868), announce_frame(free_one), Decision::Ignored},
        {"the configured headset busy", HeadsetSearch::OnlyConfigured, configured_at, {}, at({10, 77, 0, 1}),
         announce_frame(busy_one), Decision::Busy},
        {"a configured host name's address", HeadsetSearch::OnlyConfigured, std::nullopt, {at({10, 77, 0, 9})},
         at({10, 77, 0, 9}), announce_frame(free_one), Decision::Session},
        {"a rogue beside a configured host name", HeadsetSearch::OnlyConfigured, std::nullopt, {at({10, 77, 0, 9})},
         at({10, 77, 0, 2}), announce_frame(free_one), Decision::Ignored},
        {"before the host name resolves", HeadsetSearch::OnlyConfigured, std::nullopt, {}, at({10, 77, 0, 9}),
         announce_frame(free_one), Decision::Ignored},
        {"a query from the configured address", HeadsetSearch::OnlyConfigured, configured_at, {}, at({10, 77, 0, 1}),
         announce_frame("", mv_link::PacketKind::Query), Decision::Ignored},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Harness, memory and cycle are rebuilt per row, so a busy status left by one row can't be
        // mistaken for the result of the next.
        ProviderHarness harness(CapabilitySet::both());
        const auto context = harness.context();
        StatusMemory memory;
        memory.mask = CapabilitySet::both();
        mv_base::CancelToken parent;
        // The interface lister is left empty because this test asks the resolver whether it
        // accepts a sender and doesn't build targets.
        HeadsetResolver resolver(parent, 6868, r.configured, {}, r.search);
        resolver.resolved().list = r.resolved;
        ProbeCycle cycle([&](const SocketEndpoint& from) { return resolver.accepts(from); });
        const auto found = cycle.handle(r.datagram, r.datagram.size(), r.from, memory, context);
        EXPECT_EQ(found.has_value(), r.want == Decision::Session);
        if (found) {
            EXPECT_EQ(found->address, r.from);
            EXPECT_EQ(found->port, 7000);
        }
        // Slot 0 is what separates Busy from Ignored. A refused sender that claims to be busy must
        // leave it empty, or a stranger could change the reported status.
        EXPECT_EQ(memory.last[0].has_value(), r.want == Decision::Busy);
    }
}

TEST(ProbeCycle, AnswersFromElsewhereAreLoggedAtPowersOfTwo) {
    LogCapture logs("info");
    ProviderHarness harness(CapabilitySet::both());
    const auto context = harness.context();
    StatusMemory memory;
    // Refuses every sender, so each datagram adds to the count of ignored answers.
    ProbeCycle cycle([](const SocketEndpoint&) { return false; });
    const auto d = announce_frame(R"({"name":"Rogue"})");
    // Five answers bring the count to 5. It is logged at 1, 2 and 4, so a flood of answers adds
    // few lines while the log still shows how large it grew.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(cycle.handle(d, d.size(), at({10, 77, 0, 2}), memory, context));
    const std::string text = logs.text();
    for (const char* count : {"(1 so far)", "(2 so far)", "(4 so far)"})
        EXPECT_NE(text.find(std::string("mvruntime: ignored an answer from 10.77.0.2:6868, which is not the "
                                        "configured headset ") + count),
                  std::string::npos)
            << count;
    EXPECT_EQ(text.find("(3 so far)"), std::string::npos);
    EXPECT_EQ(text.find("(5 so far)"), std::string::npos);
}

}  // namespace
}  // namespace mv_providers::mvruntime
