// test-labels: peer
// UDP frames against Python: frames packed with struct decode and re-encode
// byte for byte, and a fake headset's UDP side (tests/data/fake_headset_udp.py)
// streams JPEG camera frames that are reassembled here. Everything stays on
// 127.0.0.1; the query and announce run in frames_announce_netns_test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_headset_udp.hpp"
#include "mirava_testing/peers.hpp"
#include "mv_formats/json.hpp"
#include "mv_link/frames.hpp"
#include "mv_link/protocol.hpp"
#include "mv_link/wire.hpp"

namespace mv_link {
namespace {

using namespace std::chrono_literals;

// Takes two digits at a time, so "564d" gives 0x56 and 0x4D. A lone digit at the end is ignored,
// and text that is not hex makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A missing or non-numeric key gives the largest 64-bit value. Zero would not do, since many of
// the compared fields really are 0.
uint64_t number(const mv_formats::JsonValue& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && v->as_unsigned() ? *v->as_unsigned() : ~uint64_t{0};
}

TEST(FramesPeer, FramesPackedByPythonDecodeToTheirFieldsAndEncodeBackByteForByte) {
    // Each line: the datagram in hex, then its fields as JSON.
    const std::string script = R"(
import json, struct
H = '<2sBBBBHIQQHH'
def frame(kind, sub, payload, **f):
    hl = 32 + len(sub)
    head = struct.pack(H, b'VM', 1, kind, f['flags'], f['channel'], hl, f['session'], f['seq'], f['ts'], len(payload), 0)
    d = head + sub + payload
    print(d.hex(), json.dumps(dict(kind=kind, header_len=hl, payload=len(payload), **f)), flush=True)
frame(1, struct.pack('<IHHIBBH', 4294967295, 3, 7, 9000, 1, 2, 0), bytes(range(200)),
      flags=4, channel=1, session=3735928559, seq=2**64 - 1, ts=1234567890123)
frame(2, struct.pack('<HHI', 2, 20, 77), struct.pack('<20f', *range(20)), flags=0, channel=2, session=1, seq=5, ts=6)
frame(3, struct.pack('<QQQ', 111, 0, 0), b'', flags=0, channel=0, session=9, seq=1, ts=111)
frame(4, struct.pack('<QQQ', 111, 222, 333), b'', flags=0, channel=0, session=9, seq=2, ts=333)
frame(6, struct.pack('<IIHHI', 1, 2, 3, 4, 0), b'', flags=0, channel=0, session=0, seq=0, ts=0)
frame(8, b'', b'', flags=0, channel=0, session=0, seq=42, ts=43)
frame(9, b'', b'{"name":"x"}', flags=0, channel=0, session=0, seq=1, ts=2)
frame(42, b'', b'\xff', flags=255, channel=255, session=1, seq=2, ts=3)
print('done', flush=True)
)";
    // The child runs the script straight from the command line and prints one line per frame,
    // flushed so that it arrives at once. The fixed header packs to 32 bytes. The first frame adds
    // a 16 byte sub-header and 200 payload bytes, so its header_len is 48 and the datagram has 248
    // bytes.
    mirava_testing::Child python({"/usr/bin/python3", "-c", script});
    ASSERT_TRUE(python.started());
    int frames = 0;
    for (;;) {
        // A child that dies or stalls gives no line, which ends the test here instead of looping
        // on.
        const auto line = python.line(20s);
        ASSERT_TRUE(line) << "python stopped early";
        if (*line == "done") break;
        // Hex digits contain no space, so the first one ends the datagram even though the JSON
        // after it has spaces of its own.
        const auto space = line->find(' ');
        const Bytes bytes = from_hex(line->substr(0, space));
        auto fields = mv_formats::parse_json(line->substr(space + 1));
        ASSERT_TRUE(fields);
        const auto decoded = decode_frame_header(bytes);
        // Kind 42 must decode as well: an unknown kind is carried through with its byte, not
        // refused.
        ASSERT_TRUE(std::holds_alternative<FrameHeader>(decoded)) << std::get<FrameDecodeError>(decoded).text();
        const auto& h = std::get<FrameHeader>(decoded);
        EXPECT_EQ(h.kind.byte(), number(*fields, "kind"));
        EXPECT_EQ(h.flags, number(*fields, "flags"));
        EXPECT_EQ(h.channel, number(*fields, "channel"));
        EXPECT_EQ(h.header_len, number(*fields, "header_len"));
        EXPECT_EQ(h.session_id, number(*fields, "session"));
        EXPECT_EQ(h.sequence, number(*fields, "seq"));
        EXPECT_EQ(h.timestamp_us, number(*fields, "ts"));
        EXPECT_EQ(h.payload.size(), number(*fields, "payload"));
        Bytes again;
        // The header and payload lengths are not handed over. The encoder has to work them out
        // again from the sub-header and the payload, and the byte comparison below checks that it
        // did.
        const FrameHeaderFields f{.sequence = h.sequence,
                                  .timestamp_us = h.timestamp_us,
                                  .session_id = h.session_id,
                                  .flags = h.flags,
                                  .channel = h.channel,
                                  .kind = h.kind};
        ASSERT_TRUE(std::holds_alternative<size_t>(encode_link_frame(f, h.sub, h.payload, again)));
        EXPECT_EQ(again, bytes) << *line;
        ++frames;
    }
    // The script calls frame() 8 times. Without the count, a script that printed only "done" would
    // pass.
    EXPECT_EQ(frames, 8);
}

// JPEG fixtures: a grey pattern compressed at quality 80.
class Fixtures {
public:
    Fixtures() {
        // mkdtemp replaces the X's in place, so it needs a writable array and not a string
        // literal.
        char folder[] = "/tmp/mirava-frames-XXXXXX";
        m_folder = ::mkdtemp(folder);
    }
    ~Fixtures() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which matters inside
        // a destructor.
        std::filesystem::remove_all(m_folder, ec);
    }

    // Writes the pattern `seed` at width × height; returns the file's path.
    std::string add(int width, int height, int seed) {
        // One byte per grey pixel. The cast comes before the multiplication, so the product is not
        // computed in int.
        std::vector<uint8_t> pixels(size_t(width) * height);
        // The seed flips the 8 pixel checkerboard and shifts the gradient. At x = 0, y = 0, seed 1
        // gives 90 + 40 + 0 = 130 and seed 2 gives 0 + 80 + 0 = 80. The largest sum is 90 + 119 +
        // 6 = 215, so a byte does not overflow.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels[size_t(y) * width + x] =
                    uint8_t(((x / 8 + y / 8 + seed) % 2) * 90 + (x * 255 / width + y * 3 + seed * 40) % 120 + (x * y) % 7);
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // With a null buffer and flags 0 the library allocates the output itself, which is why
        // tjFree releases it below. The pitch of 0 means rows are packed without padding.
        const int rc = tjCompress2(handle, pixels.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0);
        tjDestroy(handle);
        // An empty path signals failure, and m_bytes gets no entry for it. Indices therefore count
        // successful calls only.
        if (rc != 0) return "";
        const std::string path = fmt::format("{}/pattern-{}x{}-{}.jpg", m_folder, width, height, seed);
        // The copy has to be made before tjFree, and it is what the received frames are compared
        // with later.
        m_bytes.emplace_back(jpeg, jpeg + size);
        tjFree(jpeg);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path reaches the fake.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_bytes.back().data()), std::streamsize(size));
        return path;
    }
    const Bytes& bytes(size_t i) const { return m_bytes.at(i); }
    size_t count() const { return m_bytes.size(); }

private:
    std::string m_folder;
    std::vector<Bytes> m_bytes;
};

// What one run leaves behind: the completed frames in the order they finished, the reassembler's
// counters, and the fake's own account to compare them with.
struct StreamResult {
    std::vector<ReassembledFrame> frames;
    ReassemblyCounters counters;
    // Stays empty when the fake prints no line in time or the line is not JSON.
    std::optional<mv_formats::JsonValue> report;
    // Fragments of another session, which are counted here and kept away from the reassembler.
    size_t foreign = 0;
};

// Reassembles what the fake sends to `rx` until its end marker. The time
// passed in stands still, so no frame expires while the test machine is
// slow; the partial frames left at the end are given up by one late sweep.
StreamResult reassemble_stream(Receiver& rx, mirava_testing::Child& fake, uint32_t session_id) {
    StreamResult out;
    Reassembler r;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
        const auto datagram = rx.receive();
        if (!datagram) continue;
        const auto decoded = decode_frame_header(*datagram);
        const auto* h = std::get_if<FrameHeader>(&decoded);
        if (!h) continue;
        // A Blob holding the text "end" closes the stream. UDP has no end of its own, so without
        // this marker the loop would run to its deadline.
        if (h->kind == PacketKind::Blob && std::string_view(reinterpret_cast<const char*>(h->payload.data()),
                                                            h->payload.size()) == "end") {
            ended = true;
            continue;
        }
        const auto* frag = std::get_if<sub::FrameFrag>(&h->sub);
        // Only fragments on channel 1 go further, so other packet kinds and channels do not reach
        // the counters.
        if (!frag || h->channel != 1) continue;
        if (h->session_id != session_id) {
            ++out.foreign;
            continue;
        }
        // A frame comes back only from the call that completes it. The other fragments return
        // nothing and stay inside the reassembler.
        if (auto frame = r.reassemble_frame(*h, *frag, 0, std::nullopt)) out.frames.push_back(std::move(*frame));
    }
    // The fragments were all given time 0, so one microsecond past the maximum age expires each
    // frame still open. The counters must be read after this, or frames with losses would not be
    // counted as dropped.
    r.expire(ReassemblerLimits{}.max_age_us + 1);
    out.counters = r.counters();
    // The port line has to be taken off by fake_port before this function runs, or it would be
    // read here in place of the report.
    if (const auto line = fake.line(20s)) {
        if (auto report = mv_formats::parse_json(*line)) out.report = std::move(*report);
    }
    return out;
}

TEST(FramesPeer, StreamedCameraFramesEqualTheirFixturesByteForByte) {
    Fixtures fixtures;
    // Two seeds give two different pictures, so a frame rebuilt from the wrong fixture does not
    // compare equal.
    const std::string a = fixtures.add(800, 400, 1);
    const std::string b = fixtures.add(800, 400, 2);
    ASSERT_FALSE(a.empty());
    // A picture that fitted into a few fragments would hardly put the reordering to the test.
    ASSERT_GT(fixtures.bytes(0).size(), 10 * kFragmentBytes) << "the fixture should take many fragments";
    Receiver rx;
    // Ids start just below the wrap, so the stream crosses it.
    mirava_testing::Child fake({"/usr/bin/python3", kFake, "--stream-to", rx.address(), "--session-id", "77",
                                "--jpeg", a, "--jpeg", b, "--frames", "12", "--fps", "100", "--first-id",
                                "4294967290", "--reorder"});
    ASSERT_NE(fake_port(fake), 0);
    const auto result = reassemble_stream(rx, fake, 77);
    ASSERT_EQ(result.frames.size(), 12u);
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const auto& frame = result.frames[i];
        // The id is computed wide and then cut to 32 bits: i = 5 gives 4294967295 and i = 6 gives
        // 0. It also checks that frames are handed out in order across the wrap.
        EXPECT_EQ(frame.frame_id, uint32_t(4294967290u + i));
        EXPECT_EQ(frame.codec, mv_core::FrameFormat::Jpeg);
        EXPECT_EQ(frame.channel, 1);
        // The fake alternates between its two pictures, so even positions hold the first fixture
        // and odd ones the second.
        EXPECT_TRUE(frame.data == fixtures.bytes(i % 2)) << "frame " << i;
    }
    // fragments_received is copied from the result, so it compares equal to itself. The other
    // counters are left at their defaults and must match them, which rules out drops, duplicates
    // and late fragments.
    EXPECT_EQ(result.counters, (ReassemblyCounters{.frames_completed = 12,
                                                   .fragments_received = result.counters.fragments_received}));
}

// Reads the datagrams directly, without the reassembler, to see that each fault option changes
// what arrives. Other tests can then rely on those options.
TEST(FramesPeer, TheFakesFaultSwitchesReachTheReceiver) {
    Fixtures fixtures;
    const std::string a = fixtures.add(400, 400, 6);
    Receiver rx;
    mirava_testing::Child fake({"/usr/bin/python3", kFake, "--stream-to", rx.address(), "--session-id", "5",
                                "--jpeg", a, "--frames", "8", "--fps", "100", "--foreign-session",
                                "--second-source", "--oversize", "--old-timestamps"});
    ASSERT_NE(fake_port(fake), 0);
    std::set<uint32_t> sources;
    size_t oversize = 0, foreign = 0, ours = 0;
    // Each holds the stamp last seen of its kind. The final check wants a gap above 900,000
    // microseconds, which leaves 100 ms of slack under the full second because the two packets are
    // not sent at the same instant.
    uint64_t fragment_ts = 0, params_ts = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
        sockaddr_in from{};
        const auto datagram = rx.receive(&from);
        if (!datagram) continue;
        sources.insert(ntohl(from.sin_addr.s_addr));
        const auto decoded = decode_frame_header(*datagram);
        const auto* h = std::get_if<FrameHeader>(&decoded);
        if (!h) {
            // Cut to the receive buffer, so its length field no longer fits.
            EXPECT_EQ(std::get<FrameDecodeError>(decoded).kind, FrameDecodeError::Kind::PayloadLengthMismatch);
            EXPECT_EQ(datagram->size(), 2048u);
            ++oversize;
            continue;
        }
        if (h->kind == PacketKind::Blob) {
            // Three bytes is the length of "end". A Blob of another size leaves the loop running.
            ended = h->payload.size() == 3;
        } else if (h->kind == PacketKind::Params) {
            params_ts = h->timestamp_us;
        } else if (h->kind == PacketKind::FrameFrag && h->session_id == 5) {
            ++ours;
            fragment_ts = h->timestamp_us;
        } else if (h->kind == PacketKind::FrameFrag) {
            // A fragment that is not of session 5, so it comes from the foreign session option.
            ++foreign;
        }
    }
    // One oversized datagram is expected for each of the 8 frames.
    EXPECT_EQ(oversize, 8u);
    EXPECT_GT(ours, 0u);
    EXPECT_GT(foreign, 0u);
    EXPECT_EQ(sources, (std::set<uint32_t>{0x7F000001, 0x7F000002}));
    // Camera frames stamped a second behind the fake's clock.
    EXPECT_GT(params_ts, fragment_ts + 900'000);
}

// Loss and duplication are made by the fake, which also reports how many of each it caused. The
// reassembler's counters must agree with that report.
TEST(FramesPeer, EveryTwentiethFragmentDroppedAndEverySeventhDuplicated) {
    Fixtures fixtures;
    const std::string a = fixtures.add(800, 400, 3);
    const std::string b = fixtures.add(800, 400, 4);
    Receiver rx;
    mirava_testing::Child fake({"/usr/bin/python3", kFake, "--stream-to", rx.address(), "--session-id", "5",
                                "--jpeg", a, "--jpeg", b, "--frames", "24", "--fps", "100", "--drop-every", "20",
                                "--dup-every", "7"});
    ASSERT_NE(fake_port(fake), 0);
    const auto result = reassemble_stream(rx, fake, 5);
    // Stops the test here, because the report is dereferenced next.
    ASSERT_TRUE(result.report) << "the fake reported nothing";
    const auto& report = *result.report;
    const auto& c = result.counters;
    // These two make sure the faults happened at all. Otherwise the equalities below could hold
    // with zeros on both sides.
    EXPECT_GT(number(report, "fragments_dropped"), 0u);
    EXPECT_GT(number(report, "duplicates"), 0u);
    // One lost fragment is enough to keep a frame from completing, so frames with a loss and
    // dropped frames must be the same number.
    EXPECT_EQ(c.frames_dropped, number(report, "frames_with_loss"));
    EXPECT_EQ(c.fragments_missing, number(report, "fragments_dropped"));
    // A repeated fragment counts as a duplicate while its frame is open and as late once the frame
    // is complete. With 10 duplicates reported, 3 of them after completion, the counters would
    // have to read 7 and 3.
    EXPECT_EQ(c.fragments_duplicate, number(report, "duplicates") - number(report, "duplicates_after_completion"));
    EXPECT_EQ(c.fragments_late, number(report, "duplicates_after_completion"));
    // Each of the 24 frames ends in exactly one of the two counters, so none vanishes without
    // being counted.
    EXPECT_EQ(c.frames_completed + c.frames_dropped, 24u);
    // The fixture is chosen by frame id, not by position, because dropped frames leave gaps. If
    // frame 1 is lost, position 1 holds frame 2, which is the first fixture.
    for (const auto& frame : result.frames) EXPECT_TRUE(frame.data == fixtures.bytes((frame.frame_id) % 2));
}

TEST(FramesPeer, AfterHelloUdpTheFakeStreamsEveryKindAndAnswersPings) {
    Fixtures fixtures;
    const std::string a = fixtures.add(400, 400, 5);
    // No --stream-to is given, so the fake can learn where to send only from the datagrams that
    // reach it.
    mirava_testing::Child fake({"/usr/bin/python3", kFake, "--session-id", "9", "--jpeg", a});
    const uint16_t port = fake_port(fake);
    ASSERT_NE(port, 0);
    Receiver rx;
    // A HelloUdp of another session starts nothing; ours does.
    rx.send_to(port, encode({.session_id = 8, .kind = PacketKind::HelloUdp}));
    // This must come from the same socket that receives below, as its source address is the one
    // the stream goes to.
    rx.send_to(port, encode({.session_id = 9, .kind = PacketKind::HelloUdp}));
    bool fragment = false, eyes = false, face = false, pong = false, pinged = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Runs until each of the four kinds has been seen once, in whatever order they come, or until
    // the deadline.
    while (!(fragment && eyes && face && pong) && std::chrono::steady_clock::now() < deadline) {
        const auto datagram = rx.receive();
        if (!datagram) continue;
        const auto decoded = decode_frame_header(*datagram);
        const auto* h = std::get_if<FrameHeader>(&decoded);
        // No fault option is on here, so a datagram that does not decode is a failure and not
        // something to skip.
        ASSERT_TRUE(h) << std::get<FrameDecodeError>(decoded).text();
        // This also proves that the greeting for session 8 did not start a stream under its own
        // id.
        EXPECT_EQ(h->session_id, 9u);
        // Sent once only, on the first datagram, so the reply shows that pings are answered while
        // streaming is under way.
        if (!pinged) {
            // The stream has started: now a clock exchange.
            rx.send_to(port, encode({.session_id = 9, .kind = PacketKind::Ping}, sub::Ping{.t1_us = 123456}));
            pinged = true;
        }
        if (const auto* f = std::get_if<sub::FrameFrag>(&h->sub)) {
            fragment = true;
            EXPECT_EQ(h->channel, 1);
            EXPECT_EQ(f->codec, mv_core::FrameFormat::Jpeg);
        } else if (const auto* p = std::get_if<sub::Params>(&h->sub)) {
            // The schema decides how many values the packet must carry: 20 for schema 2 and 88 for
            // schema 1.
            if (p->schema == 2) {
                eyes = true;
                EXPECT_EQ(p->value_count, 20);
            } else if (p->schema == 1) {
                face = true;
                EXPECT_EQ(p->value_count, 88);
            }
        } else if (const auto* t = std::get_if<sub::Pong>(&h->sub)) {
            pong = true;
            // The reply must echo the 123456 that was sent, which ties it to this ping.
            EXPECT_EQ(t->t1_us, 123456u);
            EXPECT_LE(t->t2_us, t->t3_us);
        }
    }
    // All four flags are printed together, so a time-out shows which kind never arrived.
    EXPECT_TRUE(fragment && eyes && face && pong)
        << "fragment " << fragment << " eyes " << eyes << " face " << face << " pong " << pong;
}

}  // namespace
}  // namespace mv_link
