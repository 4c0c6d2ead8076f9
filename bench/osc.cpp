// OSC writing and decoding side by side in one run: our coder, a minimal
// hand-written coder doing exactly the same work, liblo and oscpack, over the
// same messages (the default layout's full frame, split into bundles of at
// most 1200 bytes; its first bundle decoded). Absolute times move with the
// machine's load, so every case runs in short batches interleaved with the
// others, and what is reported are ratios of the medians over those rounds.
// Allocations are counted by the replaced global operator new of
// counting_new.hpp (liblo allocates with malloc, which is not counted).
//
// Usage: bench-osc [rounds]   (default 41)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_consumers/frame_encode.hpp"
#include "mv_formats/osc_decode.hpp"
#include "mv_formats/osc_view.hpp"
#include "mv_formats/osc_write.hpp"
#include "mv_core/tracking.hpp"

#ifdef MIRAVA_HAVE_LIBLO
#include <lo/lo.h>
#endif
#ifdef MIRAVA_HAVE_OSCPACK
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>
#endif

#include "counting_new.hpp"

namespace {

using mv_formats::kOscBufferCapacity;
using mv_formats::kOscMaxPacket;
using Clock = std::chrono::steady_clock;

// Rounds up to a multiple of four, as OSC aligns its fields; a multiple stays as it is. An address
// of 4 characters plus its NUL gives pad4(5) = 8.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One message of the frame: a bool, or `count` floats, taking `count` words
// from `word` on.
struct Message {
    // word is the index of the message's first value in a set, so messages and sets must keep the
    // same order. A bool takes a word too, though its value travels in the type tag and adds no
    // argument bytes.
    std::string address;
    bool is_bool = false;
    size_t count = 1;
    size_t word = 0;
};

// The default layout's full frame as messages, and value sets for it (each a
// run of value words in the writer's form) that differ in every word.
struct Frame {
    std::vector<Message> messages;
    size_t words = 0;
    std::vector<std::vector<uint32_t>> sets;
};

// Gets the message list by encoding one forced frame of a default snapshot with the real encoder
// and decoding the packets again, so addresses and argument counts follow the layout without a
// second list to maintain.
std::shared_ptr<const Frame> make_frame() {
    auto frame = std::make_shared<Frame>();
    const auto layout = mv_consumers::OscSender{}.frame_layout();
    mv_core::TrackingSnapshot snapshot;
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    mv_formats::OscBundleWriter w(packets, slots, mv_formats::OscFrameKind::Forced);
    mv_consumers::encode_frame(layout, snapshot, true, true, true, w);
    for (const auto& p : w.finish()) {
        auto d = mv_formats::decode_osc_packet(p);
        for (const auto& e : d.value().packet.bundle().content) {
            const auto& m = e.message();
            // The first argument decides the kind of the whole message. frame->words is still the
            // running total here, so it is this message's offset: counts 3, 1, 3 give offsets 0,
            // 3, 4.
            Message out{m.address, std::holds_alternative<bool>(m.args[0].value), m.args.size(), frame->words};
            frame->words += out.count;
            frame->messages.push_back(std::move(out));
        }
    }
    // set.size() is the index of the word being made: word 2 of set 3, if a float, gives (74 + 33)
    // % 1000 = 107, so 0.107. From one set to the next, and on the wrap from 15 to 0, each float
    // changes and each bool flips.
    for (unsigned s = 0; s < 16; ++s) {
        std::vector<uint32_t> set;
        for (const auto& m : frame->messages)
            for (size_t i = 0; i < m.count; ++i) {
                if (m.is_bool)
                    set.push_back((s + i) % 2);
                else
                    set.push_back(mv_formats::osc_float_word(static_cast<float>((set.size() * 37 + s * 11) % 1000) /
                                                             1000.0f));
            }
        frame->sets.push_back(std::move(set));
    }
    return frame;
}

// ---- our writer over a plan of the frame's messages

struct OursPlanned {
    // packets and slots outlive the writer made in each run, so a Changes run can be measured
    // against what an earlier run left.
    std::shared_ptr<const Frame> frame;
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;

    size_t run(const std::vector<uint32_t>& values, mv_formats::OscFrameKind kind) {
        mv_formats::OscBundleWriter w(packets, slots, kind);
        // A false result means that the plan has yet to be filled. The messages go in by frame
        // order, which is also the order of the words in a value set, so the values can then be
        // copied in one block.
        if (!w.bind_plan(frame, 0)) {
            for (const auto& m : frame->messages) {
                if (m.is_bool)
                    w.plan().add_bool(m.address);
                else
                    w.plan().add_floats(m.address, m.count);
            }
        }
        auto words = w.plan_values();
        std::memcpy(words.data(), values.data(), words.size() * sizeof(uint32_t));
        w.write_plan();
        size_t bytes = 0;
        for (const auto& p : w.finish()) bytes += p.size();
        return bytes;
    }
};

// Our writer taking one pushed message at a time.
struct OursPushed {
    std::shared_ptr<const Frame> frame;
    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;

    size_t run(const std::vector<uint32_t>& values) {
        mv_formats::OscBundleWriter w(packets, slots, mv_formats::OscFrameKind::Forced);
        w.bind_texts(frame);
        for (const auto& m : frame->messages) {
            const auto zero = mv_formats::OscOutArg::from_float(0);
            // Room for four arguments, so a message may carry no more than four; only the first
            // count entries are passed on.
            std::array<mv_formats::OscOutArg, 4> args{zero, zero, zero, zero};
            for (size_t i = 0; i < m.count; ++i)
                args[i] = m.is_bool ? mv_formats::OscOutArg::from_bool(values[m.word] != 0)
                                    : mv_formats::OscOutArg::from_float(std::bit_cast<float>(values[m.word + i]));
            w.push_message(m.address, std::span(args.data(), m.count));
        }
        size_t bytes = 0;
        for (const auto& p : w.finish()) bytes += p.size();
        return bytes;
    }
};

// ---- the least an encoder can do for the same bundles: size, address with
// its padding, type tags, values, split at 1200 bytes, into buffers made once.

struct MinimalEncoder {
    // Eight buffers and eight sizes bound a frame to eight bundles; both must grow together if a
    // layout needs more.
    std::vector<std::array<uint8_t, kOscBufferCapacity>> packets = std::vector<std::array<uint8_t, kOscBufferCapacity>>(8);
    std::array<size_t, 8> sizes{};
    size_t count = 0;

    // Opens the next bundle: "#bundle" with its NUL, then a time tag of 1, which OSC reads as
    // "immediately". The size of 16 is provisional, and count has already moved on, so the true
    // length is later stored at count - 1.
    uint8_t* start() {
        uint8_t* p = packets[count].data();
        std::memcpy(p, "#bundle\0\0\0\0\0\0\0\0\1", 16);
        sizes[count++] = 16;
        return p;
    }

    size_t run(const Frame& frame, const std::vector<uint32_t>& values) {
        count = 0;
        uint8_t* p = start();
        size_t at = 16;
        for (const auto& m : frame.messages) {
            // The extra byte in the address field is its NUL, the two in the tags field are the
            // comma and the NUL. An address of 20 characters with 3 floats gives 24 + 8 + 12 = 44.
            const size_t address_field = pad4(m.address.size() + 1);
            const size_t tags_field = pad4(m.count + 2);
            const size_t size = address_field + tags_field + (m.is_bool ? 0 : 4 * m.count);
            // The 4 is the size word in front of each element. At offset 1160, a 44-byte message
            // would end at 1208, past 1200, so a new bundle starts. The test at > 16 lets an empty
            // bundle take a message of whatever size, so no bundle goes out empty.
            if (at > 16 && at + 4 + size > kOscMaxPacket) {
                sizes[count - 1] = at;
                p = start();
                at = 16;
            }
            put_be32(p + at, static_cast<uint32_t>(size));
            at += 4;
            std::memcpy(p + at, m.address.data(), m.address.size());
            std::memset(p + at + m.address.size(), 0, address_field - m.address.size());
            at += address_field;
            // Zeroing the whole field first leaves the NUL and padding in place once the comma and
            // tags are written over it.
            std::memset(p + at, 0, tags_field);
            p[at] = ',';
            for (size_t i = 0; i < m.count; ++i) p[at + 1 + i] = m.is_bool ? (values[m.word] ? 'T' : 'F') : 'f';
            at += tags_field;
            if (!m.is_bool)
                for (size_t i = 0; i < m.count; ++i, at += 4) put_be32(p + at, values[m.word + i]);
        }
        // The last bundle is closed here, as the loop stores a length only when it opens another.
        sizes[count - 1] = at;
        size_t bytes = 0;
        for (size_t i = 0; i < count; ++i) bytes += sizes[i];
        return bytes;
    }
};

// ---- the same frame through liblo and oscpack

#ifdef MIRAVA_HAVE_LIBLO
struct LibloEncoder {
    std::vector<std::vector<uint8_t>> out = std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(kOscBufferCapacity * 2));

    size_t run(const Frame& frame, const std::vector<uint32_t>& values) {
        size_t packet = 0, bytes = 0;
        lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
        // Tracks the serialised length by hand, beginning with the 16 bytes of bundle header, so
        // the split follows the same rule as in the minimal encoder.
        size_t length = 16;
        // size goes in as the buffer's capacity and comes back as the bytes written. The recursive
        // free also releases the messages added to the bundle, so run frees none itself. The
        // buffers are used in turn, starting over after the eighth, as only the byte count is
        // kept.
        auto flush = [&] {
            size_t size = out[packet].size();
            lo_bundle_serialise(bundle, out[packet].data(), &size);
            bytes += size;
            packet = (packet + 1) % out.size();
            lo_bundle_free_recursive(bundle);
        };
        for (const auto& m : frame.messages) {
            lo_message msg = lo_message_new();
            for (size_t i = 0; i < m.count; ++i) {
                if (m.is_bool)
                    values[m.word] ? lo_message_add_true(msg) : lo_message_add_false(msg);
                else
                    lo_message_add_float(msg, std::bit_cast<float>(values[m.word + i]));
            }
            // Covers the padded address, type tags and arguments, but not the element's size word,
            // hence the 4 added below.
            const size_t size = lo_message_length(msg, m.address.c_str());
            if (length > 16 && length + 4 + size > kOscMaxPacket) {
                flush();
                bundle = lo_bundle_new(LO_TT_IMMEDIATE);
                length = 16;
            }
            lo_bundle_add_message(bundle, m.address.c_str(), msg);
            length += 4 + size;
        }
        flush();
        return bytes;
    }
};
#endif

#ifdef MIRAVA_HAVE_OSCPACK
// Builds each bundle in the same buffer: end it, count its bytes, clear, begin again.
// DoNotOptimize before Clear makes the compiler treat the finished bytes as used before the next
// bundle overwrites them.
struct OscpackEncoder {
    std::vector<char> buffer = std::vector<char>(kOscBufferCapacity);

    size_t run(const Frame& frame, const std::vector<uint32_t>& values) {
        size_t bytes = 0;
        osc::OutboundPacketStream p(buffer.data(), buffer.size());
        p << osc::BeginBundle(1);
        for (const auto& m : frame.messages) {
            // oscpack cannot size a message before writing it.
            const size_t size = pad4(m.address.size() + 1) + pad4(m.count + 2) + (m.is_bool ? 0 : 4 * m.count);
            if (p.Size() > 16 && p.Size() + 4 + size > kOscMaxPacket) {
                p << osc::EndBundle;
                bytes += p.Size();
                benchmark::DoNotOptimize(p.Data());
                p.Clear();
                p << osc::BeginBundle(1);
            }
            p << osc::BeginMessage(m.address.c_str());
            for (size_t i = 0; i < m.count; ++i) {
                if (m.is_bool)
                    p << (values[m.word] != 0);
                else
                    p << std::bit_cast<float>(values[m.word + i]);
            }
            p << osc::EndMessage;
        }
        p << osc::EndBundle;
        bytes += p.Size();
        benchmark::DoNotOptimize(p.Data());
        return bytes;
    }
};
#endif

// ---- a plain value compare: the least an unchanged frame can cost

[[gnu::noinline]] bool plain_compare(const uint32_t* now, const uint32_t* before, size_t n) {
    // Stops at the first difference, so equal arrays, as the benchmark passes, cost the full
    // length.
    for (size_t i = 0; i < n; ++i)
        if (now[i] != before[i]) return false;
    return true;
}

// ---- decoding the first bundle: every message's address and first value

float view_decode(std::span<const uint8_t> bytes) {
    // Sums address lengths and first values so that the parsing has a result to consume; the other
    // decoders add up the same quantities. A packet that fails to parse or isn't a bundle gives
    // -1. A false bool adds nothing, and a message without arguments only its address length.
    float sum = 0;
    const auto r = mv_formats::view_osc_packet(bytes);
    if (!r.ok() || !r.value().is_bundle()) return -1;
    for (const auto& element : r.value().bundle()) {
        const auto& m = element.message();
        sum += static_cast<float>(m.address().size());
        auto arg = m.begin();
        if (arg == m.end()) continue;
        if (arg->tag() == 'f') sum += arg->as_float();
        if (arg->tag() == 'T') sum += 1;
    }
    return sum;
}

float owning_decode(std::span<const uint8_t> bytes) {
    float sum = 0;
    const auto r = mv_formats::decode_osc_packet(bytes);
    if (!r.ok() || !r.value().packet.is_bundle()) return -1;
    for (const auto& element : r.value().packet.bundle().content) {
        const auto& m = element.message();
        sum += static_cast<float>(m.address.size());
        if (m.args.empty()) continue;
        if (auto* f = std::get_if<float>(&m.args[0].value)) sum += *f;
        if (auto* b = std::get_if<bool>(&m.args[0].value)) sum += *b ? 1 : 0;
    }
    return sum;
}

// The least a decoder can do and stay inside the datagram: bundle header,
// element sizes, address and type tags found by their NUL, first value.
float minimal_decode(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    const size_t end = bytes.size();
    // Comparing 8 bytes takes in the NUL after "#bundle". The length test must come first; it also
    // keeps end - at from wrapping below zero when the loop starts.
    if (end < 16 || std::memcmp(p, "#bundle", 8) != 0) return -1;
    float sum = 0;
    size_t at = 16;
    while (end - at >= 4) {
        const size_t size = be32(p + at);
        at += 4;
        // An element may not run past the datagram. This keeps at no greater than end, so the
        // unsigned subtraction in the loop condition stays valid.
        if (size > end - at) break;
        const uint8_t* e = p + at;
        const auto* nul = static_cast<const uint8_t*>(std::memchr(e, 0, size));
        // A size of 0 finds no NUL and stops before e[0] is read. A nested bundle begins with '#'
        // and also ends the loop, keeping the sum so far.
        if (!nul || e[0] != '/') break;
        const size_t address_length = static_cast<size_t>(nul - e);
        const size_t tags_at = pad4(address_length + 1);
        if (tags_at >= size) break;
        const auto* tags_nul = static_cast<const uint8_t*>(std::memchr(e + tags_at, 0, size - tags_at));
        if (!tags_nul) break;
        // Offsets count from the element's start. A 20-character address puts the tags at 24;
        // ",fff" with its NUL pads to 8, so the values begin at 32.
        const size_t values_at = tags_at + pad4(static_cast<size_t>(tags_nul - (e + tags_at)) + 1);
        sum += static_cast<float>(address_length);
        const uint8_t tag = e[tags_at + 1];
        if (tag == 'f' && values_at + 4 <= size) sum += std::bit_cast<float>(be32(e + values_at));
        if (tag == 'T') sum += 1;
        at += size;
    }
    return sum;
}

#ifdef MIRAVA_HAVE_LIBLO
// liblo calls this once per message. types has no leading comma, so types[0] is the first
// argument's tag, or the NUL when there is none, and argv[0] is read only after a match. The sum
// runs on across calls through user. Returning 0 marks the message as handled.
int liblo_handler(const char* path, const char* types, lo_arg** argv, int, lo_message, void* user) {
    float& sum = *static_cast<float*>(user);
    sum += static_cast<float>(std::strlen(path));
    if (types[0] == 'f') sum += argv[0]->f;
    if (types[0] == 'T') sum += 1;
    return 0;
}
#endif

#ifdef MIRAVA_HAVE_OSCPACK
// oscpack reports malformed input by throwing, so there is no -1 result here.
float oscpack_decode(std::span<const uint8_t> bytes) {
    float sum = 0;
    osc::ReceivedPacket packet(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
    osc::ReceivedBundle bundle(packet);
    for (auto e = bundle.ElementsBegin(); e != bundle.ElementsEnd(); ++e) {
        osc::ReceivedMessage m(*e);
        sum += static_cast<float>(std::strlen(m.AddressPattern()));
        auto arg = m.ArgumentsBegin();
        if (arg == m.ArgumentsEnd()) continue;
        if (arg->IsFloat()) sum += arg->AsFloat();
        if (arg->IsBool() && arg->AsBool()) sum += 1;
    }
    return sum;
}
#endif

// ---- the harness: interleaved batches, medians, allocations

struct Case {
    // op runs one operation and refers to objects in main, which must outlive it. batch stays 1
    // until the warm-up has timed the operation.
    std::string group;
    std::string name;
    std::function<void()> op;
    bool counts_allocations = true;
    size_t batch = 1;
    std::vector<double> samples;  // ns per operation, one per round
    double allocations = 0;       // per operation
    double median = 0;
};

// Takes a copy, so the samples keep their round order. 41 samples give index 20, the true middle;
// an even count gives the upper of the two middle values.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The clock is read around the batch rather than around each operation, so its cost is spread out.
// The std::function call is part of the time in every case.
double time_batch(Case& c) {
    const auto start = Clock::now();
    for (size_t i = 0; i < c.batch; ++i) c.op();
    const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / static_cast<double>(c.batch);
}

// Returns a reference into the vector, so call it only once all cases are added. An unknown name
// aborts, since there would be no base for the ratios.
const Case& find(const std::vector<Case>& cases, const std::string& group, const std::string& name) {
    for (const auto& c : cases)
        if (c.group == group && c.name == name) return c;
    std::fprintf(stderr, "no case %s / %s\n", group.c_str(), name.c_str());
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and so gives the minimum of 3 rounds.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    const auto frame = make_frame();
    const Frame& f = *frame;
    unsigned step = 0;
    // Steps before it reads, so set 1 comes first and each call gives other values than the one
    // before. The full-frame cases share step.
    auto next_set = [&]() -> const std::vector<uint32_t>& { return f.sets[++step % f.sets.size()]; };

    // Two planned writers, because the full case keeps changing its values and would otherwise
    // overwrite the state that the unchanged case relies on.
    OursPlanned planned_full{frame, {}, {}};
    OursPlanned planned_same{frame, {}, {}};
    OursPushed pushed{frame, {}, {}};
    MinimalEncoder minimal;
    size_t sink = 0;
    float fsink = 0;

    // The unchanged frame: the same values as last written.
    const std::vector<uint32_t>& same = f.sets[0];
    // Primes the slots, so the later Changes runs have a written frame to be unchanged from.
    planned_same.run(same, mv_formats::OscFrameKind::Forced);
    std::vector<uint32_t> before = same;
    std::vector<uint32_t> now = same;

    // The bundle decoded: the frame's first packet.
    planned_full.run(f.sets[0], mv_formats::OscFrameKind::Forced);
    // The packet is copied below because later runs write into the same buffers.
    const mv_formats::OscPacketBuffer& first = planned_full.packets.buffers[0];
    const std::vector<uint8_t> bundle(first.begin(), first.end());
    const size_t bundle_messages = mv_formats::decode_osc_packet(bundle).value().packet.bundle().content.size();
    const size_t packets = planned_full.packets.in_use;
    const size_t frame_bytes = planned_full.run(f.sets[0], mv_formats::OscFrameKind::Forced);

    std::vector<Case> cases;
    auto add = [&](const std::string& group, const char* name, std::function<void()> op, bool counted = true) {
        Case c;
        c.group = group;
        c.name = name;
        c.op = std::move(op);
        c.counts_allocations = counted;
        cases.push_back(std::move(c));
    };
    const std::string full = "full", unchanged = "unchanged", decode = "decode";
    add(full, "mirava (planned)", [&] {
                         sink += planned_full.run(next_set(), mv_formats::OscFrameKind::Forced);
                     });
    add(full, "minimal encoder", [&] { sink += minimal.run(f, next_set()); });
    add(full, "mirava (pushed)", [&] { sink += pushed.run(next_set()); });
#ifdef MIRAVA_HAVE_LIBLO
    LibloEncoder liblo;
    add(full, "liblo", [&] { sink += liblo.run(f, next_set()); }, false);
#endif
#ifdef MIRAVA_HAVE_OSCPACK
    OscpackEncoder oscpack;
    add(full, "oscpack", [&] { sink += oscpack.run(f, next_set()); });
#endif
    add(unchanged, "mirava (planned)", [&] {
                         sink += planned_same.run(same, mv_formats::OscFrameKind::Changes);
                     });
    add(unchanged, "plain value compare", [&] {
                         // Makes the compiler assume that the arrays may have changed, so the
                         // compare is done anew on each call.
                         benchmark::DoNotOptimize(now.data());
                         sink += plain_compare(now.data(), before.data(), now.size());
                     });
    add(decode, "mirava (view)", [&] { fsink += view_decode(bundle); });
    add(decode, "minimal decoder", [&] { fsink += minimal_decode(bundle); });
    add(decode, "mirava (OscPacket)", [&] { fsink += owning_decode(bundle); });
#ifdef MIRAVA_HAVE_LIBLO
    float liblo_sum = 0;
    // The null port lets liblo pick a free one; the bundle is dispatched directly and never goes
    // through the socket. If no server can be made, the case is left out of the table.
    lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (server) {
        lo_server_add_method(server, nullptr, nullptr, liblo_handler, &liblo_sum);
        add(decode, "liblo", [&] {
                             lo_server_dispatch_data(server, const_cast<uint8_t*>(bundle.data()), bundle.size());
                         }, false);
    }
#endif
#ifdef MIRAVA_HAVE_OSCPACK
    add(decode, "oscpack", [&] { fsink += oscpack_decode(bundle); });
#endif

    // Warm up, size each batch to about 50 µs, and count allocations.
    for (auto& c : cases) {
        // These calls also let plans and other first-use storage be set up before allocations are
        // counted.
        for (int i = 0; i < 200; ++i) c.op();
        const double ns = std::max(1.0, time_batch(c));
        // An operation of 800 ns gives 62 calls per batch; one slower than 50 µs still gets one.
        // The floor of 1 ns above rules out a division by zero.
        c.batch = std::max<size_t>(1, static_cast<size_t>(50'000.0 / ns));
        constexpr int kCounted = 1000;
        // Only the counter's difference is used, so earlier allocations don't show. One allocation
        // in every tenth call would come out as 0.1.
        const size_t before_count = g_allocations.load(std::memory_order_relaxed);
        for (int i = 0; i < kCounted; ++i) c.op();
        c.allocations = static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before_count) / kCounted;
    }
    for (int r = 0; r < rounds; ++r)
        for (auto& c : cases) c.samples.push_back(time_batch(c));
    for (auto& c : cases) c.median = median_of(c.samples);
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(fsink);

    auto print_group = [&](const std::string& group, const std::string& title, const Case& base) {
        std::printf("\n%s\n", title.c_str());
        for (const auto& c : cases) {
            if (c.group != group) continue;
            const std::string allocs =
                c.counts_allocations ? fmt::format("{:g}", c.allocations) : std::string("n/a (malloc)");
            std::printf("  %-22s %9.1f ns  %6.2fx %-20s allocations %s\n", c.name.c_str(), c.median,
                        c.median / base.median, base.name.c_str(), allocs.c_str());
        }
    };
    std::printf("OSC side by side: medians of %d interleaved rounds (batches of about 50 us), ns per operation\n",
                rounds);
    print_group(full,
                fmt::format("Full frame: the default layout's {} messages in {} bundles of at most {} bytes ({} bytes)",
                            f.messages.size(), packets, kOscMaxPacket, frame_bytes),
                find(cases, full, "minimal encoder"));
    print_group(unchanged, fmt::format("Unchanged frame: {} messages, {} value words", f.messages.size(), f.words),
                find(cases, unchanged, "plain value compare"));
    print_group(decode, fmt::format("Decoding a {}-message bundle ({} bytes)", bundle_messages, bundle.size()),
                find(cases, decode, "minimal decoder"));

    const Case& full_ours = find(cases, full, "mirava (planned)");
    const Case& full_min = find(cases, full, "minimal encoder");
    const Case& same_ours = find(cases, unchanged, "mirava (planned)");
    const Case& same_plain = find(cases, unchanged, "plain value compare");
    const Case& view = find(cases, decode, "mirava (view)");
    const Case& view_min = find(cases, decode, "minimal decoder");
    const double r_full = full_ours.median / full_min.median;
    const double r_same = same_ours.median / same_plain.median;
    const double r_decode = view.median / view_min.median;
    // Only a word in the report: a missed target doesn't change the exit status, which stays 0.
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::printf("\nTargets\n");
    std::printf("  full frame      %.2fx the minimal encoder (at most 1.0x), %g allocations (0): %s\n", r_full,
                full_ours.allocations, verdict(r_full <= 1.0 && full_ours.allocations == 0));
    std::printf("  unchanged frame %.2fx a plain value compare (at most 2x), %.1f ns (under 200 ns), %g allocations: %s\n",
                r_same, same_ours.median, same_ours.allocations,
                verdict(r_same <= 2.0 && same_ours.median < 200.0 && same_ours.allocations == 0));
    std::printf("  decoding        %.2fx the minimal decoder (at most 1.3x), %g allocations on the view path (0): %s\n",
                r_decode, view.allocations, verdict(r_decode <= 1.3 && view.allocations == 0));

    // For scale: the whole default-layout frame with its values computed.
    {
        auto layout = mv_consumers::OscSender{}.frame_layout();
        mv_core::TrackingSnapshot snapshot;
        mv_formats::OscPacketBuffers bufs;
        mv_formats::OscChangeSlots slots;
        auto once = [&](mv_formats::OscFrameKind kind) {
            mv_formats::OscBundleWriter w(bufs, slots, kind);
            mv_consumers::encode_frame(layout, snapshot, true, true, true, w);
            return w.finish().size();
        };
        // Fills the slots once, so the Changes timing meets the same snapshot again. These timings
        // run after the table's cases and aren't interleaved with them.
        once(mv_formats::OscFrameKind::Forced);
        auto time_it = [&](mv_formats::OscFrameKind kind) {
            std::vector<double> v;
            for (int r = 0; r < rounds; ++r) {
                const auto start = Clock::now();
                for (int i = 0; i < 200; ++i) sink += once(kind);
                v.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / 200);
            }
            return median_of(v);
        };
        const double forced = time_it(mv_formats::OscFrameKind::Forced);
        const double changes = time_it(mv_formats::OscFrameKind::Changes);
        std::printf("\nFor scale, encode_frame with its values computed (default layout): forced %.1f ns, "
                    "unchanged %.1f ns\n",
                    forced, changes);
    }
#ifdef MIRAVA_HAVE_LIBLO
    if (server) lo_server_free(server);
#endif
    // Needed again because the last timings added to sink after the first call.
    benchmark::DoNotOptimize(sink);
    return 0;
}
