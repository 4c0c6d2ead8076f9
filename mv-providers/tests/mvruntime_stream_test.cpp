// test-labels: unit tsan
// The headset session's UDP side: what one datagram does to the session's
// figures, samples and camera frames (the receive thread's handling, driven
// directly), the clock offset from Pongs, and the two threads over a
// loopback socket: decoding, failures logged at powers of two, and stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_link/wire.hpp"
#include "mv_providers/mvruntime/stream.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using namespace std::chrono_literals;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_link::FrameHeaderFields;
using mv_link::PacketKind;
using mv_platform::SocketEndpoint;
using Bytes = std::vector<uint8_t>;

// The session id that the frame helpers stamp by default and that the handlers are set up with. A
// frame carrying kSession + 1 is therefore one the handler must ignore.
constexpr uint32_t kSession = 0xC0FFEE;
const SocketEndpoint kHeadset = SocketEndpoint::v4({127, 0, 0, 1}, 6868);
// Differs from kHeadset in the address and not in the port, so a refused datagram from here shows
// that the sender's address is what counts.
const SocketEndpoint kStranger = SocketEndpoint::v4({127, 0, 0, 2}, 6868);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Encodes header, sub-header and payload into one datagram as it would arrive from the socket. The
// defaults describe a frame the handler accepts, so a test names just the field it wants to
// differ. A failed encoding marks the test as failed but still returns whatever is in out.
Bytes frame(PacketKind kind, const mv_link::SubHeader& sub, const Bytes& payload = {}, uint64_t sequence = 1,
            uint32_t session = kSession, uint8_t channel = 0, uint64_t timestamp = 0) {
    Bytes out;
    const FrameHeaderFields f{.sequence = sequence,
                              .timestamp_us = timestamp,
                              .session_id = session,
                              .flags = 0,
                              .channel = channel,
                              .kind = kind};
    EXPECT_TRUE(std::holds_alternative<size_t>(mv_link::encode_link_frame(f, sub, payload, out)));
    return out;
}

// Lays the floats out as raw bytes in the machine's own byte order, four per value. The check on
// empty input keeps memcpy from being called with a pointer that may be null.
Bytes floats(const std::vector<float>& values) {
    Bytes out(values.size() * 4);
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A Params datagram whose value count comes from the vector, so count and payload agree. In the
// tests below schema 1 carries face values, 2 carries eye values, and 3 stands for one the handler
// does not use.
Bytes params(uint16_t schema, const std::vector<float>& values, uint64_t sequence = 1) {
    return frame(PacketKind::Params, mv_link::sub::Params{schema, uint16_t(values.size()), 0}, floats(values),
                 sequence);
}

// t1 is the local time the Ping left, t2 and t3 are the headset's times for receiving it and
// answering. The local arrival time is not in the datagram; it is the now_us given to feed.
Bytes pong(uint64_t t1, uint64_t t2, uint64_t t3) {
    return frame(PacketKind::Pong, mv_link::sub::Pong{t1, t2, t3});
}

// The fragments of one camera frame on the face channel.
std::vector<Bytes> fragments(uint32_t frame_id, const Bytes& data, uint64_t timestamp, uint8_t codec = 1) {
    // Payload bytes per fragment. The count rounds up: 3000 bytes give (3000 + 1351) / 1352 = 3
    // fragments of 1352, 1352 and 296 bytes, and exactly 1352 bytes give one. The max keeps an
    // empty frame at one empty fragment instead of none.
    const size_t per = 1352;
    const uint16_t count = uint16_t(std::max<size_t>(1, (data.size() + per - 1) / per));
    std::vector<Bytes> out;
    for (uint16_t i = 0; i < count; ++i) {
        // Both ends are clamped to the data's size, so the last piece is short instead of running
        // past the end: for 3000 bytes the third one covers 2704 to 3000.
        const Bytes piece(data.begin() + std::min(data.size(), i * per),
                          data.begin() + std::min(data.size(), (i + 1) * per));
        // Each fragment repeats the frame's id, fragment count and total size. The sequence is
        // frame_id * 100 + i, so frame 1 uses 100, 101 and 102, and frames of under 100 fragments
        // do not share a number.
        out.push_back(frame(PacketKind::FrameFrag,
                            mv_link::sub::FrameFrag{frame_id, i, count, uint32_t(data.size()),
                                                    mv_core::FrameFormat::from_byte(codec), 0},
                            piece, frame_id * 100 + i, kSession, kFaceFrameChannel, timestamp));
    }
    return out;
}

// One handler with its shared state, fed datagrams by hand.
struct StreamRig {
    explicit StreamRig(CapabilitySet caps = CapabilitySet::both(), EyeSettings eyes = {})
        : harness(caps),
          handler(ReceiveConfig{kSession, kHeadset, caps, eyes}, shared.stats, shared.mailbox, harness.context()) {}

    void feed(const Bytes& d, uint64_t now_us = 1'000'000, const SocketEndpoint& from = kHeadset) {
        // The length goes in apart from the buffer because the two can differ: the oversize test
        // passes a length larger than the bytes it holds.
        handler.handle(d, d.size(), from, now_us);
    }
    LinkStats stats() { return shared.stats->snapshot(); }

    // shared and harness have to stay above handler. Members are constructed in the order they are
    // declared, and the handler's constructor takes the stats, the mailbox and the context from
    // these two.
    StreamShared shared;
    ProviderHarness harness;
    DatagramHandler handler;
};

// A datagram is counted when it decodes, carries the session's id and comes from the headset's
// address. The port is left out of the comparison, as the second row shows, and a refused datagram
// leaves every figure checked here untouched.
TEST(Receive, OnlyTheSessionsDatagramsFromTheHeadsetAreCounted) {
    const Bytes good = frame(PacketKind::Ping, mv_link::sub::Ping{}, {}, 7);
    const struct {
        const char* name;
        Bytes datagram;
        SocketEndpoint from;
        uint64_t want_total;
    } rows[] = {
        {"the session's datagram from the headset", good, kHeadset, 1},
        {"from the headset's address on another port", good, SocketEndpoint::v4({127, 0, 0, 1}, 9), 1},
        {"another session id", frame(PacketKind::Ping, mv_link::sub::Ping{}, {}, 7, kSession + 1), kHeadset, 0},
        {"another host", good, kStranger, 0},
        {"not a frame", Bytes(40, 0xAB), kHeadset, 0},
    };
    for (const auto& r : rows) {
        // A new rig for each row, so the totals start at zero and a row cannot pass on what an
        // earlier one left behind.
        StreamRig rig;
        rig.feed(r.datagram, 1'000'000, r.from);
        const LinkStats s = rig.stats();
        EXPECT_EQ(s.datagrams_total, r.want_total) << r.name;
        EXPECT_EQ(s.datagrams_since_report, r.want_total) << r.name;
        // want_total is 0 or 1, so the product is either the full datagram size, headers included,
        // or nothing.
        EXPECT_EQ(s.bytes_since_report, r.want_total * r.datagram.size()) << r.name;
        EXPECT_EQ(s.last_datagram_at.has_value(), r.want_total == 1) << r.name;
        if (r.want_total) {
            EXPECT_EQ(s.last_header.sequence, 7u) << r.name;
        }
    }
}

TEST(Receive, TheFirstSequenceSetsTheBaseAndOnlyLargerOnesMoveTheHighest) {
    StreamRig rig;
    rig.feed(frame(PacketKind::Stats, mv_link::sub::Stats{}, {}, 0));
    // The first sequence is 0, and the base expected for it is the largest 64-bit value, which is
    // what 0 − 1 wraps to in unsigned arithmetic. Code that subtracts the base has to rely on the
    // same wrap-around.
    EXPECT_EQ(rig.stats().base_sequence, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(rig.stats().highest_sequence, 0u);
    rig.feed(frame(PacketKind::HelloUdp, mv_link::sub::None{}, {}, 9));
    // Sequence 4 arrives after 9, out of order. It counts in the total and becomes the last
    // header, but the highest sequence stays at 9.
    rig.feed(frame(PacketKind::Query, mv_link::sub::None{}, {}, 4));
    EXPECT_EQ(rig.stats().base_sequence, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(rig.stats().highest_sequence, 9u);
    EXPECT_EQ(rig.stats().datagrams_total, 3u);
    EXPECT_EQ(rig.stats().last_header.sequence, 4u);
}

TEST(Receive, OversizeDatagramsAreDroppedCountedAndLoggedAtPowersOfTwo) {
    mirava_testing::LogCapture logs("warn");
    StreamRig rig;
    // The handler is told 3000 bytes while the buffer holds kReceiveBufferBytes, as when a receive
    // call reports the true length of a datagram it had to cut. The handler must judge by the
    // length before it reads any content.
    const Bytes kept(kReceiveBufferBytes, 0);
    for (int i = 0; i < 5; ++i) rig.handler.handle(kept, 3000, kHeadset, 1'000'000);
    rig.handler.handle(kept, 3000, kStranger, 1'000'000);  // not the headset: not even counted
    const LinkStats s = rig.stats();
    EXPECT_EQ(s.oversize_datagrams, 5u);
    EXPECT_EQ(s.datagrams_total, 0u);
    const std::string text = logs.text();
    // Five drops log at counts 1, 2 and 4, so a steady flood of large datagrams adds ever fewer
    // lines while the counter stays exact.
    for (const char* n : {"(1 so far)", "(2 so far)", "(4 so far)"})
        EXPECT_NE(text.find(n), std::string::npos) << n << "\n" << text;
    EXPECT_EQ(text.find("(3 so far)"), std::string::npos);
    EXPECT_EQ(text.find("(5 so far)"), std::string::npos);
    EXPECT_NE(text.find("mvruntime: dropped a datagram of 3000 bytes, over 2048"), std::string::npos);
}

TEST(Receive, FaceValuesBecomeLipSamplesOfTheFirst88) {
    std::vector<float> hundred(100);
    for (size_t i = 0; i < 100; ++i) hundred[i] = float(i) / 100.0f;
    std::vector<float> ten(10, 0.25f);
    // Two values that are not finite, then two that are finite but large or negative. The first
    // two must come out as 0, and 3.5 and −2 must pass through unclamped.
    ten[3] = kNaN;
    ten[4] = std::numeric_limits<float>::infinity();
    ten[5] = 3.5f;
    ten[6] = -2.0f;
    const struct {
        const char* name;
        std::vector<float> values;
        CapabilitySet caps;
        bool want_sample;
    } rows[] = {
        {"100 values", hundred, CapabilitySet::both(), true},
        {"10 values with NaN, infinity and values out of range", ten, CapabilitySet::lip(), true},
        {"the face was not asked for", ten, CapabilitySet::eye(), false},
        {"no values", {}, CapabilitySet::lip(), true},
    };
    for (const auto& r : rows) {
        StreamRig rig(r.caps);
        rig.feed(params(1, r.values), 5'000'000);
        const LinkStats s = rig.stats();
        // The figures move in every row, even where the face was not asked for: counting what
        // arrived is separate from publishing a sample.
        EXPECT_EQ(s.face_params_since_report, 1u) << r.name;
        EXPECT_EQ(s.last_face_us, 5'000'000u) << r.name;
        const auto lips = rig.harness.lip_samples();
        ASSERT_EQ(lips.size(), r.want_sample ? 1u : 0u) << r.name;
        if (!r.want_sample) continue;
        for (size_t i = 0; i < 88; ++i) {
            // Weights the packet does not reach are 0, and so are those that are not finite. For
            // the row of 10 values that means 0 at weights 3 and 4, 3.5 at 5, −2 at 6, and 0 from
            // 10 to 87. Of the 100 values, the last 12 are not compared.
            float want = i < r.values.size() ? r.values[i] : 0.0f;
            if (!std::isfinite(want)) want = 0.0f;
            EXPECT_EQ(lips[0].sample.expressions[i], want) << r.name << " weight " << i;
        }
    }
}

// Builds an eye payload: the tracked flag at index 0, four directions of three floats starting at
// 2, 5, 8 and 11, and the two openness values at 17 and 18. Below 20 values the vector stays all
// zero, which keeps the writes within bounds.
std::vector<float> eye_values(size_t count, float tracked, float openness, float gaze_x) {
    std::vector<float> v(count, 0.0f);
    if (count >= 20) {
        v[0] = tracked;
        // Sets the first and third component of each direction and leaves the second at 0, so the
        // gaze turns sideways only.
        for (size_t e = 0; e < 4; ++e) v[2 + 3 * e] = gaze_x, v[4 + 3 * e] = -1.0f;
        v[17] = v[18] = openness;
    }
    return v;
}

TEST(Receive, EyeValuesOfAtLeast20BecomeEyeSamples) {
    const struct {
        const char* name;
        std::vector<float> values;
        CapabilitySet caps;
        uint64_t want_counted;
        bool want_sample;
        bool want_tracked;
    } rows[] = {
        {"20 values, tracked", eye_values(20, 1.0f, 0.8f, 0.5f), CapabilitySet::both(), 1, true, true},
        {"24 values, untracked", eye_values(24, 0.0f, 0.8f, 0.5f), CapabilitySet::eye(), 1, true, false},
        {"19 values", eye_values(19, 1.0f, 0.8f, 0.5f), CapabilitySet::both(), 0, false, false},
        {"the eyes were not asked for", eye_values(20, 1.0f, 0.8f, 0.5f), CapabilitySet::lip(), 1, false, true},
    };
    for (const auto& r : rows) {
        EyeSettings eyes;
        // With smoothing and auto range off, a single packet shows its result directly in the
        // first sample instead of blended with earlier state.
        eyes.smoothing = 0.0f;
        eyes.auto_range = false;
        StreamRig rig(r.caps, eyes);
        rig.feed(params(2, r.values), 7'000'000);
        const LinkStats s = rig.stats();
        EXPECT_EQ(s.eye_params_since_report, r.want_counted) << r.name;
        // With 19 values neither the count nor the time moves, though the datagram still counts in
        // the total. When the eyes were not asked for, both move and the tracked state is kept,
        // but no sample is published.
        EXPECT_EQ(s.last_eye_us, r.want_counted ? 7'000'000u : 0u) << r.name;
        EXPECT_EQ(s.eye_tracked, r.want_tracked) << r.name;
        EXPECT_EQ(s.last_tracked_us, r.want_tracked ? 7'000'000u : 0u) << r.name;
        EXPECT_EQ(s.datagrams_total, 1u) << r.name;
        const auto samples = rig.harness.eye_samples();
        ASSERT_EQ(samples.size(), r.want_sample ? 1u : 0u) << r.name;
        if (r.want_sample) {
            EXPECT_EQ(samples[0].sample.left.openness, 0.8f) << r.name;
            // The expected 0.5903345 equals atan(0.5 / 1) ÷ (π / 4), from a first component of 0.5
            // against a third of −1. An untracked packet gives a gaze of 0 while its openness is
            // still used.
            EXPECT_EQ(samples[0].sample.left.gaze_x, r.want_tracked ? 0.5903345f : 0.0f) << r.name;
        }
    }
    // Other schemas only count as datagrams.
    StreamRig rig;
    rig.feed(params(3, eye_values(20, 1, 1, 0)));
    EXPECT_EQ(rig.stats().datagrams_total, 1u);
    EXPECT_EQ(rig.stats().eye_params_since_report + rig.stats().face_params_since_report, 0u);
    EXPECT_TRUE(rig.harness.eye_samples().empty());
}

TEST(Pong, RoundTripsSmoothAndTheShortestGivesTheOffset) {
    LinkStats s;
    // Headset clock 1,000,000 µs ahead; each answer held 50 µs.
    const uint64_t ahead = 1'000'000;
    // Builds the answer to a Ping sent at the given time. The local wait is rtt + 50 and the
    // headset held it for 50, so the round trip comes out as rtt. With equal halves each way, the
    // offset comes out as ahead + skew.
    auto answer = [&](uint64_t sent, uint64_t rtt, int64_t skew) {
        const uint64_t t2 = sent + rtt / 2 + ahead + uint64_t(skew);
        apply_pong(s, {sent, t2, t2 + 50}, sent + rtt + 50);
    };
    answer(10'000'000, 800, 100);
    // The first round trip is taken as it is, without averaging against zero.
    EXPECT_EQ(s.srtt_us, 800.0);
    EXPECT_EQ(s.clock->offset_us, int64_t(ahead) + 100);
    answer(10'100'000, 600, 0);
    // Later round trips weigh one eighth: 800 × 7/8 + 600 / 8 = 775, and the next one gives 775 ×
    // 7/8 + 900 / 8 = 790.625. These values are exact in binary, so they can be compared for
    // equality.
    EXPECT_EQ(s.srtt_us, 775.0);
    EXPECT_EQ(s.clock->best_rtt_us, 600u);
    answer(10'200'000, 900, 300);
    EXPECT_EQ(s.srtt_us, 790.625);
    EXPECT_EQ(s.last_rtt_us, 900u);
    EXPECT_EQ(s.clock->best_rtt_us, 600u);  // the 600 µs estimate stays
    EXPECT_EQ(s.clock->offset_us, int64_t(ahead));
    // Two whole seconds later a round trip up to 600 + 2 × 100 replaces it.
    answer(12'100'000, 801, 7);
    EXPECT_EQ(s.clock->best_rtt_us, 600u);
    answer(12'100'050, 800, 9);
    EXPECT_EQ(s.clock->best_rtt_us, 800u);
    EXPECT_EQ(s.clock->offset_us, int64_t(ahead) + 9);

    // Times that do not add up change nothing.
    const LinkStats before = s;
    // In the first row the headset answers before it received, in the second the Ping leaves after
    // the answer arrives, and in the third the headset holds it for 1,000 µs while only 400 passed
    // here. With unsigned times each would wrap to a huge round trip.
    const struct {
        uint64_t t1, t2, t3, now;
    } bad[] = {{100, 500, 400, 1'000}, {2'000, 0, 0, 1'000}, {100, 0, 1'000, 500}};
    for (const auto& b : bad) {
        apply_pong(s, {b.t1, b.t2, b.t3}, b.now);
        EXPECT_EQ(s.srtt_us, before.srtt_us);
        EXPECT_EQ(s.last_rtt_us, before.last_rtt_us);
        EXPECT_EQ(s.clock, before.clock);
    }
    // Extreme times: the offset is exact, then clamped to 64 bits.
    LinkStats e;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The two differences are max each, so their sum needs more than 64 bits before it is halved.
    // The result, max, is still above the signed range and is clamped; the next case mirrors it at
    // the negative end.
    apply_pong(e, {0, max, max}, 0);
    EXPECT_EQ(e.clock->offset_us, std::numeric_limits<int64_t>::max());
    LinkStats f;
    apply_pong(f, {max, 0, 0}, max);
    EXPECT_EQ(f.clock->offset_us, std::numeric_limits<int64_t>::min());
    // The sum here is −1. A right shift in place of the division would round down and give −1
    // rather than 0.
    LinkStats g;
    apply_pong(g, {0, 3, 4}, 8);  // (3 + 4 − 0 − 8) ÷ 2 truncates toward zero
    EXPECT_EQ(g.clock->offset_us, 0);
}

TEST(Receive, APongThroughTheHandlerUpdatesTheClock) {
    StreamRig rig;
    // 850 µs pass locally and the headset holds the Ping for 50, so the round trip is 800 and the
    // offset 4,999,000.
    rig.feed(pong(1'000, 5'000'400, 5'000'450), 1'850);
    const LinkStats s = rig.stats();
    EXPECT_EQ(s.last_rtt_us, 800u);
    ASSERT_TRUE(s.clock);
    EXPECT_EQ(s.clock->offset_us, (5'000'400 + 5'000'450 - 1'000 - 1'850) / 2);
}

TEST(Receive, CompletedFramesGoToTheMailboxAndANewerOneReplacesAWaitingOne) {
    StreamRig rig;
    // Three sizes for the reassembly: a takes three fragments, b fits in one with room to spare,
    // and c fills one fragment exactly.
    const Bytes a(3000, 1), b(100, 2), c(1352, 3);
    for (const Bytes& d : fragments(1, a, 900'000)) rig.feed(d, 1'000'000);
    // Fragments on another channel are counted but not reassembled.
    rig.feed(frame(PacketKind::FrameFrag,
                   mv_link::sub::FrameFrag{9, 0, 1, 1, mv_core::FrameFormat::Jpeg, 0}, Bytes{1}, 50, kSession, 4));
    EXPECT_EQ(rig.stats().reassembly.frames_completed, 1u);
    EXPECT_EQ(rig.stats().frames_replaced, 0u);
    // No clock yet: no capture time.
    rig.feed(pong(1'000'000, 1'500'000, 1'500'000), 1'000'200);  // offset 499,900
    for (const Bytes& d : fragments(2, b, 1'500'000)) rig.feed(d, 1'000'300);
    LinkStats s = rig.stats();
    EXPECT_EQ(s.frames_replaced, 1u);
    EXPECT_EQ(s.reassembly.frames_completed, 2u);
    // Three fragments of a, the fragment on the other channel, the Pong, and the one fragment of
    // b.
    EXPECT_EQ(s.datagrams_total, 3u + 1u + 1u + 1u);
    EXPECT_EQ(rig.handler.reassembler().pool_size(), 1u);  // the displaced frame's buffer
    auto entry = rig.shared.mailbox->take(0ms);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->frame.data, b);
    EXPECT_EQ(entry->frame.frame_id, 2u);
    // The headset's timestamp minus the offset gives the capture time on the local clock,
    // 1,000,100. It can be compared with local times only in this form.
    EXPECT_EQ(entry->capture_us, 1'500'000u - 499'900u);
    EXPECT_FALSE(rig.shared.mailbox->take(0ms));
    for (const Bytes& d : fragments(3, c, 1'500'000)) rig.feed(d, 1'000'400);
    // The mailbox was emptied above, so the third frame displaces nothing and the count stays at
    // 1.
    EXPECT_EQ(rig.stats().frames_replaced, 1u);
    // A partial frame is given up by the sweep after a quiet receive.
    const auto partial = fragments(4, Bytes(3000, 4), 1'500'000);
    rig.feed(partial[0], 1'000'500);
    // The lone fragment arrived at 1,000,500, so it is 59,500 µs old at this sweep. The remaining
    // fragments never come, and without the sweep the frame would wait until other traffic
    // arrived.
    rig.handler.quiet(1'060'000);
    EXPECT_EQ(rig.stats().reassembly.frames_dropped, 1u);
}

// Compresses a pattern into a small grey JPEG, so the tests need no image files. The seed shifts
// the pattern, and the remainder by 251 keeps each value within a byte.
Bytes gray_jpeg(int width, int height, int seed) {
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + seed * 31) % 251);
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null jpeg pointer TurboJPEG allocates the output itself, so the buffer is copied into
    // out and then released with tjFree. A pitch of 0 means rows without padding.
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0);
    tjDestroy(handle);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

// A frame as the reassembler would hand it over, which lets the decode test fill the mailbox
// without sending fragments. Codec 0 makes the decoder treat the data as raw pixels.
mv_link::ReassembledFrame camera_frame(uint32_t id, Bytes data, uint8_t codec = 1) {
    mv_link::ReassembledFrame f;
    f.data = std::move(data);
    f.frame_id = id;
    f.codec = mv_core::FrameFormat::from_byte(codec);
    f.channel = kFaceFrameChannel;
    return f;
}

TEST(Decode, FramesArePublishedAndFailuresLoggedAtPowersOfTwo) {
    mirava_testing::LogCapture logs("warn");
    StreamShared shared;
    mv_core::GrayFrameWatch frames(std::nullopt);
    mv_base::CancelToken stop;
    // std::thread copies its arguments, yet the test sees the loop's work because the copies refer
    // to the same stats, mailbox, watch and token. The 4×2 size makes a raw frame 8 bytes, so the
    // 5-byte ones below are refused.
    std::thread decode(mvruntime_decode_loop, shared, frames, std::optional<FrameSize>{FrameSize{4, 2}}, stop);

    auto settle = [&](auto done) { EXPECT_TRUE(mirava_testing::eventually(done)); };
    // Nine frames the decoder refuses, one at a time.
    for (uint32_t i = 1; i <= 9; ++i) {
        shared.mailbox->put({camera_frame(i, Bytes(5, 0), 0), std::nullopt});
        // The next frame goes in only after this failure is counted. Put in faster, a waiting
        // frame would be replaced by a newer one, and the count would fall short of nine.
        settle([&] { return shared.stats->snapshot().decode_failures == i; });
    }
    const std::string text = logs.text();
    // The ids start at 1 and each frame fails, so the frame number and the running count in a
    // message are the same n.
    for (int n : {1, 2, 4, 8})
        EXPECT_NE(text.find(fmt::format("mvruntime: frame {} ({} so far): raw frame of 5 bytes, expected 4×2", n, n)),
                  std::string::npos)
            << n << "\n" << text;
    for (int n : {3, 5, 6, 7, 9}) EXPECT_EQ(text.find(fmt::format("({} so far)", n)), std::string::npos) << n;

    // A good frame is published; its age is the latency.
    const Bytes jpeg = gray_jpeg(32, 16, 1);
    // Captured 20 ms ago (the clock may have started just now).
    const uint64_t captured = link_now_us();
    std::this_thread::sleep_for(20ms);
    shared.mailbox->put({camera_frame(10, jpeg), captured});
    // Version 1 means this is the first publication: the nine refused frames did not touch the
    // watch.
    settle([&] { return frames.version() == 1; });
    const auto published = frames.current().value;
    ASSERT_TRUE(published);
    EXPECT_EQ(published->width, 32u);
    EXPECT_EQ(published->height, 16u);
    // The publication and the count are seen through different objects, so the test waits for the
    // count as well before it takes the snapshot.
    settle([&] { return shared.stats->snapshot().frames_decoded_since_report == 1; });
    const LinkStats s = shared.stats->snapshot();
    ASSERT_TRUE(s.latency_ms);
    EXPECT_GE(*s.latency_ms, 20.0f);
    EXPECT_GT(s.last_frame_us, captured);
    // The frame buffers came back for the reassembler.
    std::vector<Bytes> back;
    shared.returned->take_all(back);
    // Nine refused frames and the good one: a failed decode gives its buffer back too, otherwise
    // the reassembler would lose one with each bad frame.
    EXPECT_EQ(back.size(), 10u);
    EXPECT_EQ(back.back(), jpeg);

    const auto before = std::chrono::steady_clock::now();
    // Cancel comes before wake. The loop may be asleep in the mailbox, and if it were woken first
    // it could find the token still clear and go back to waiting.
    stop.cancel();
    shared.mailbox->wake();
    decode.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(StreamThreads, ReceiveOverLoopbackAndStopPromptly) {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the real
    // number is read back for the sender.
    auto bound = mv_platform::UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(bound.ok());
    const uint16_t port = bound->local_endpoint()->port;
    // A second handle on the same socket. It is moved into the setup and goes to the threads,
    // while bound keeps the port open until the test ends.
    auto second = bound->try_clone();
    ASSERT_TRUE(second.ok());
    ProviderHarness harness(CapabilitySet::both());
    EyeSettings eyes;
    eyes.smoothing = 0.0f;
    eyes.auto_range = false;
    StreamSetup setup{std::move(*second), ReceiveConfig{kSession, kHeadset, CapabilitySet::both(), eyes},
                      harness.context(), mv_core::GrayFrameWatch(std::nullopt), std::nullopt};
    // Copied before setup is moved away. The copy shares its state with the threads' watch, which
    // is how the test sees the decoded picture.
    mv_core::GrayFrameWatch frames = setup.frames;
    auto threads = StreamThreads::start(std::move(setup));
    ASSERT_TRUE(threads.ok()) << mv_base::format_error_chain(threads.error());

    mirava_testing::LoopbackSender sender;
    // A datagram over the buffer, then one of the session: the second is
    // taken at once, with no pause after the first.
    sender.send(port, Bytes(3000, 0));
    sender.send(port, params(2, eye_values(20, 1.0f, 0.6f, 0.5f), 2));
    // The picture travels the whole way: fragments to the receive thread, through the mailbox to
    // the decode thread, and out by the watch.
    for (const Bytes& d : fragments(1, gray_jpeg(40, 20, 2), 0)) sender.send(port, d);
    EXPECT_TRUE(harness.wait_until([](ProviderHarness& h) { return h.eye_samples().size() == 1; }));
    EXPECT_TRUE(mirava_testing::eventually([&] { return frames.version() == 1; }));
    const LinkStats s = threads->stats()->snapshot();
    // The large datagram was counted and dropped, and the eye sample awaited above shows that the
    // loop went on after it.
    EXPECT_EQ(s.oversize_datagrams, 1u);
    EXPECT_EQ(s.eye_params_since_report, 1u);
    EXPECT_EQ(frames.current().value->width, 40u);

    const auto before = std::chrono::steady_clock::now();
    // The receive thread may be blocked on a quiet socket and the decode thread on an empty
    // mailbox; stop has to end both within the second allowed.
    threads->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace mv_providers::mvruntime
