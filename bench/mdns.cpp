// mDNS parsing of the worst datagrams a host of the network can send: 9000
// bytes of questions (or records) whose names follow 32 compression pointers
// into one label chain decoding to the 1024-byte name limit, or each into a
// chain of their own, or into a run of one-byte labels. Each is refused once
// its names pass 64 KiB together; the largest datagram still accepted is
// measured too. The target is under 1 ms per datagram. For comparison, an
// ordinary VRChat announcement, and the replies to a query that repeats one
// question (the corpus of the mdns_parse fuzz target holds these datagrams).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_consumers/oscquery/mdns.hpp"

namespace {

using namespace mv_consumers::oscquery;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDatagram = 9000;

void put_u16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put_pointer(Bytes& b, size_t offset) { put_u16(b, static_cast<uint16_t>(0xC000 | offset)); }

void set_u16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

enum class Worst { AsciiQuestions, InvalidUtf8Questions, PtrRecords, DistinctEntries, TinyLabels };

// The first name (at offset 12) is a label chain that decodes to at most
// 1024 bytes. Every later name is a pointer to the first of 31 pointers at
// the end of the datagram (past the sections, where the parser does not
// read on its own), each pointing to the next and the last back to the
// chain: 32 pointers and the longest name for 2 bytes. Then as many
// questions or records as fit.
Bytes worst_datagram(Worst kind, size_t most = SIZE_MAX) {
    constexpr size_t kHopBytes = 31 * 2;
    Bytes d(12, 0);
    if (kind == Worst::TinyLabels) {
        // A run of one-byte labels where every offset starts a valid name:
        // "\x01" labels up to two closing zeros, read from either parity.
        // The questions point at successive offsets of the run.
        constexpr size_t kRun = 1022;
        const size_t count = (kDatagram - 12 - kRun - 2) / 6;
        for (size_t i = 0; i < count; ++i) {
            put_pointer(d, 12 + 6 * count + i % kRun);
            put_u16(d, kDnsTypePtr);
            put_u16(d, 1);
        }
        d.insert(d.end(), kRun, 0x01);
        d.push_back(0);
        d.push_back(0);
        set_u16(d, 4, static_cast<uint16_t>(count));
        return d;
    }
    if (kind == Worst::InvalidUtf8Questions || kind == Worst::DistinctEntries) {
        // Each 0xFF byte decodes to the three bytes of U+FFFD.
        for (size_t len : {191, 149}) {
            d.push_back(static_cast<uint8_t>(len));
            d.insert(d.end(), len, 0xFF);
        }
    } else {
        for (size_t len : {191, 191, 191, 191, 191, 64}) {
            d.push_back(static_cast<uint8_t>(len));
            d.insert(d.end(), len, 'a');
        }
    }
    d.push_back(0);
    if (kind == Worst::DistinctEntries) {
        // Every question points at an entry of its own, a one-byte label and
        // a pointer to the chain, so no two names share a decoded suffix.
        put_u16(d, kDnsTypePtr);
        put_u16(d, 1);
        const size_t count = (kDatagram - d.size()) / 10;
        const size_t entries = d.size() + 6 * count;
        for (size_t i = 0; i < count; ++i) {
            put_pointer(d, entries + 4 * i);
            put_u16(d, kDnsTypePtr);
            put_u16(d, 1);
        }
        for (size_t i = 0; i < count; ++i) {
            d.push_back(1);
            d.push_back('x');
            put_pointer(d, 12);
        }
        set_u16(d, 4, static_cast<uint16_t>(count + 1));
        return d;
    }
    const size_t per_item = kind == Worst::PtrRecords ? 14 : 6;
    const size_t count = std::min(most, (kDatagram - kHopBytes - d.size() - (per_item - 2)) / per_item + 1);
    const size_t hops = d.size() + (per_item - 2) + (count - 1) * per_item;

    for (size_t i = 0; i < count; ++i) {
        if (i > 0) put_pointer(d, hops);
        put_u16(d, kDnsTypePtr);
        put_u16(d, 1);
        if (kind == Worst::PtrRecords) {
            // TTL, RDLENGTH and the PTR target: two long names per 14 bytes.
            put_u16(d, 0);
            put_u16(d, 120);
            put_u16(d, 2);
            put_pointer(d, hops);
        }
    }
    for (size_t i = 0; i < 31; ++i) put_pointer(d, i == 30 ? 12 : hops + 2 * (i + 1));
    if (kind == Worst::PtrRecords) {
        set_u16(d, 6, static_cast<uint16_t>(count));
        d[2] = 0x84;
    } else {
        set_u16(d, 4, static_cast<uint16_t>(count));
    }
    return d;
}

// Each datagram is refused (the "parsed" counter is 0) or parsed whole.
void parse_worst(benchmark::State& state, Bytes datagram) {
    size_t names = 0, decoded = 0;
    bool parsed = false;
    for (auto _ : state) {
        auto m = parse_dns_message(datagram);
        parsed = m.has_value();
        if (m) {
            names = m->questions.size() + 2 * m->records.size();
            decoded = 0;
            for (const auto& q : m->questions) decoded += q.name.size();
            for (const auto& r : m->records) decoded += r.owner.size() + std::get<DnsPtr>(r.data).target.size();
        }
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(datagram.size());
    state.counters["parsed"] = parsed;
    state.counters["names"] = static_cast<double>(names);
    state.counters["decoded_bytes"] = static_cast<double>(decoded);
}
void parse_worst(benchmark::State& state, Worst kind) { parse_worst(state, worst_datagram(kind)); }

// The most a datagram can decode and still be accepted: 64 names of 1024
// bytes, each through 32 pointers.
void BM_MdnsParseLargestAccepted(benchmark::State& state) {
    parse_worst(state, worst_datagram(Worst::AsciiQuestions, kDnsMaxDecodedNames / kDnsMaxNameLength));
}
BENCHMARK(BM_MdnsParseLargestAccepted)->Unit(benchmark::kMicrosecond);

void BM_MdnsParseWorstAsciiQuestions(benchmark::State& state) { parse_worst(state, Worst::AsciiQuestions); }
BENCHMARK(BM_MdnsParseWorstAsciiQuestions)->Unit(benchmark::kMicrosecond);

void BM_MdnsParseWorstInvalidUtf8Questions(benchmark::State& state) {
    parse_worst(state, Worst::InvalidUtf8Questions);
}
BENCHMARK(BM_MdnsParseWorstInvalidUtf8Questions)->Unit(benchmark::kMicrosecond);

void BM_MdnsParseWorstDistinctEntries(benchmark::State& state) { parse_worst(state, Worst::DistinctEntries); }
BENCHMARK(BM_MdnsParseWorstDistinctEntries)->Unit(benchmark::kMicrosecond);

void BM_MdnsParseWorstTinyLabels(benchmark::State& state) { parse_worst(state, Worst::TinyLabels); }
BENCHMARK(BM_MdnsParseWorstTinyLabels)->Unit(benchmark::kMicrosecond);

void BM_MdnsParseWorstPtrRecords(benchmark::State& state) { parse_worst(state, Worst::PtrRecords); }
BENCHMARK(BM_MdnsParseWorstPtrRecords)->Unit(benchmark::kMicrosecond);

const std::vector<MdnsService>& services() {
    static const std::vector<MdnsService> s = {
        {"VRChat-Client-ABC123", std::string(kOscServiceType), {{127, 0, 0, 1}}, 9000},
        {"VRChat-Client-ABC123", std::string(kOscJsonServiceType), {{127, 0, 0, 1}}, 9001},
    };
    return s;
}

void BM_MdnsParseAndFindAnnouncement(benchmark::State& state) {
    const Bytes announcement = build_mdns_response(services());
    for (auto _ : state) {
        auto m = parse_dns_message(announcement);
        auto found = find_vrchat_service(*m);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MdnsParseAndFindAnnouncement);

// The flood a spoofed query could ask for: one question repeated to the end
// of the datagram gets one reply.
void BM_MdnsAnswerRepeatedQuestions(benchmark::State& state) {
    auto query = parse_dns_message(worst_datagram(Worst::AsciiQuestions, kDnsMaxDecodedNames / kDnsMaxNameLength));
    if (!query) {
        state.SkipWithError("the worst datagram did not parse");
        return;
    }
    DnsMessage flood = std::move(*query);
    flood.questions.resize(1500, flood.questions.front());
    for (auto& q : flood.questions) q.name = std::string(kOscJsonServiceType);
    size_t replies = 0;
    for (auto _ : state) {
        const auto r = answer_mdns_query(flood, services());
        replies = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["questions"] = static_cast<double>(flood.questions.size());
    state.counters["replies"] = static_cast<double>(replies);
}
BENCHMARK(BM_MdnsAnswerRepeatedQuestions)->Unit(benchmark::kMicrosecond);

}  // namespace
