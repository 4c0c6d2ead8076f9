// test-labels: peer tsan
// The session's UDP side against the fake headset (mv-link's
// tests/data/fake_headset_udp.py) streaming on loopback: eye values with a
// sweeping gaze and a blink every 4 s, face values, and 800×400 JPEG camera
// frames, read by the receive and decode threads into a provider harness and
// the camera watch; datagrams from another host or session are not counted,
// and datagrams longer than the receive buffer do not stall the stream.
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_formats/json.hpp"
#include "mv_link/wire.hpp"
#include "mv_providers/mvruntime/stream.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using namespace std::chrono_literals;
using mirava_testing::Child;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_platform::SocketEndpoint;
using Bytes = std::vector<uint8_t>;

const std::string kFake = std::string(MIRAVA_SOURCE_DIR) + "/mv-link/tests/data/fake_headset_udp.py";
constexpr uint32_t kSession = 77;

// JPEG fixtures at quality 80, written where the fake can read them.
class Fixtures {
public:
    Fixtures() {
        char folder[] = "/tmp/mirava-hsstream-XXXXXX";
        m_folder = ::mkdtemp(folder);
    }
    ~Fixtures() {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    std::string add(int width, int height) {
        std::vector<uint8_t> pixels(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels[size_t(y) * width + x] = uint8_t(((x / 16 + y / 16) % 2) * 80 + (x + 2 * y) % 150);
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(handle, pixels.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0);
        tjDestroy(handle);
        bytes = Bytes(jpeg, jpeg + size);
        tjFree(jpeg);
        const std::string path = fmt::format("{}/face-{}x{}.jpg", m_folder, width, height);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
        return path;
    }
    Bytes bytes;

private:
    std::string m_folder;
};

// TurboJPEG's own grey decode, for comparison.
std::vector<uint8_t> reference_decode(const Bytes& jpeg, int width, int height) {
    std::vector<uint8_t> out(size_t(width) * height);
    tjhandle handle = tjInitDecompress();
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, 0, height, TJPF_GRAY, 0);
    tjDestroy(handle);
    return out;
}

// The provider's socket on 127.0.0.1 and the two threads reading it.
struct Stream {
    explicit Stream(CapabilitySet caps = CapabilitySet::both()) : harness(caps) {
        auto bound = mv_platform::UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0));
        EXPECT_TRUE(bound.ok());
        socket.emplace(std::move(*bound));
        port = socket->local_endpoint()->port;
        EyeSettings eyes;
        eyes.smoothing = 0.0f;
        eyes.auto_range = false;
        auto second = socket->try_clone();
        EXPECT_TRUE(second.ok());
        StreamSetup setup{std::move(*second),
                          ReceiveConfig{kSession, SocketEndpoint::v4({127, 0, 0, 1}, 0), caps, eyes},
                          harness.context(), frames, std::nullopt};
        auto started = StreamThreads::start(std::move(setup));
        EXPECT_TRUE(started.ok());
        threads.emplace(std::move(*started));
    }
    std::string address() const { return fmt::format("127.0.0.1:{}", port); }
    LinkStats stats() { return threads->stats()->snapshot(); }

    ProviderHarness harness;
    mv_core::GrayFrameWatch frames{std::nullopt};
    std::optional<mv_platform::UdpSocket> socket;
    uint16_t port = 0;
    std::optional<StreamThreads> threads;
};

uint16_t fake_port(Child& fake) {
    const auto line = fake.line(20s);
    if (!line || !line->starts_with("port ")) return 0;
    return uint16_t(std::stoi(line->substr(5)));
}

// Eye samples whose openness dropped to 0 and came back: the times of the
// first 0 and of the first open sample after it.
std::optional<std::pair<mv_core::Instant, mv_core::Instant>> find_blink(
    const std::vector<ProviderHarness::Eye>& eyes) {
    for (size_t i = 1; i < eyes.size(); ++i) {
        if (eyes[i].sample.left.openness != 0.0f || eyes[i - 1].sample.left.openness == 0.0f) continue;
        for (size_t j = i + 1; j < eyes.size(); ++j)
            if (eyes[j].sample.left.openness != 0.0f) return std::make_pair(eyes[i].time, eyes[j].time);
        return std::nullopt;
    }
    return std::nullopt;
}

TEST(StreamPeer, EyesFaceAndCameraFramesFromTheFakeHeadset) {
    Fixtures fixtures;
    const std::string jpeg = fixtures.add(800, 400);
    Stream stream;
    Child fake({"/usr/bin/python3", kFake, "--stream-to", stream.address(), "--session-id",
                std::to_string(kSession), "--jpeg", jpeg, "--fps", "30"});
    const uint16_t fake_udp = fake_port(fake);
    ASSERT_NE(fake_udp, 0);

    // A blink comes every 4 s of the fake's clock; the gaze sweeps at 0.5 Hz.
    ASSERT_TRUE(stream.harness.wait_until([](ProviderHarness& h) {
        const auto eyes = h.eye_samples();
        return eyes.size() > 300 && find_blink(eyes) && !h.lip_samples().empty();
    }));
    // A Ping from the provider's socket is answered with a Pong the receive
    // thread measures.
    Bytes ping;
    const mv_link::FrameHeaderFields f{.sequence = 1, .timestamp_us = link_now_us(), .session_id = kSession,
                                       .kind = mv_link::PacketKind::Ping};
    ASSERT_TRUE(std::holds_alternative<size_t>(
        mv_link::encode_link_frame(f, mv_link::sub::Ping{link_now_us(), 0, 0}, {}, ping)));
    ASSERT_TRUE(stream.socket->send_to(ping, SocketEndpoint::v4({127, 0, 0, 1}, fake_udp)).ok());
    EXPECT_TRUE(mirava_testing::eventually([&] { return stream.stats().srtt_us.has_value(); }));

    const auto eyes = stream.harness.eye_samples();
    // Gaze x follows the sweep of ±0.4 at z −1: atan(0.4) = 21.8° of 45°.
    const float edge = std::atan2(0.4f, 1.0f) * 57.29578f / 45.0f;
    const float gaze_y = std::atan2(0.1f, 1.0f) * 57.29578f / 45.0f;
    float lowest = 1.0f, highest = -1.0f;
    // The fake blinks by the system's clock, so the stream may begin inside a
    // blink: until the first open sample no gaze has been seen, and none is
    // held.
    bool seen_open = false;
    for (size_t i = 0; i < eyes.size(); ++i) {
        const auto& e = eyes[i].sample;
        seen_open = seen_open || e.left.openness != 0.0f;
        if (!seen_open) {
            ASSERT_EQ(e.left.gaze_x, 0.0f) << i;
            ASSERT_EQ(e.left.gaze_y, 0.0f) << i;
            continue;
        }
        lowest = std::min(lowest, e.left.gaze_x);
        highest = std::max(highest, e.left.gaze_x);
        ASSERT_LE(std::fabs(e.left.gaze_x), edge + 1e-6f) << i;
        ASSERT_EQ(e.left.gaze_x, e.right.gaze_x) << i;
        ASSERT_EQ(e.left.gaze_y, gaze_y) << i;
        ASSERT_TRUE(e.left.openness == 0.8f || e.left.openness == 0.0f) << i << " " << e.left.openness;
        // 120 samples a second of a 0.5 Hz sweep move little from one to the
        // next (the gaze is held through a blink, so not across one).
        if (i > 0 && eyes[i - 1].sample.left.openness != 0.0f && eyes[i].time - eyes[i - 1].time < 20ms) {
            ASSERT_LT(std::fabs(e.left.gaze_x - eyes[i - 1].sample.left.gaze_x), 0.1f) << i;
        }
    }
    EXPECT_LT(lowest, -0.5f * edge);
    EXPECT_GT(highest, 0.5f * edge);
    // The fake closes the eyes for 150 ms; the blink holds 60 ms beyond.
    const auto blink = find_blink(eyes);
    ASSERT_TRUE(blink);
    EXPECT_GE(blink->second - blink->first, 180ms);

    // Face values: the fake's 0.5 + 0.5 sin(t + i / 10), in index order, so
    // neighbours satisfy sin(a − h) + sin(a + h) = 2 cos(h) sin(a).
    const auto lips = stream.harness.lip_samples();
    ASSERT_FALSE(lips.empty());
    for (const auto& lip : lips)
        for (size_t i = 1; i + 1 < 88; ++i) {
            const auto& w = lip.sample.expressions;
            ASSERT_NEAR((w[i - 1] - 0.5f) + (w[i + 1] - 0.5f), 2.0f * std::cos(0.1f) * (w[i] - 0.5f), 1e-5f) << i;
        }

    // Camera frames: 800×400 grey, pixel for pixel TurboJPEG's decode.
    ASSERT_TRUE(mirava_testing::eventually([&] { return stream.frames.version() >= 3; }));
    const auto frame = stream.frames.current().value;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 800u);
    EXPECT_EQ(frame->height, 400u);
    EXPECT_EQ(frame->pixels, reference_decode(fixtures.bytes, 800, 400));
    const LinkStats s = stream.stats();
    EXPECT_EQ(s.decode_failures, 0u);
    EXPECT_GT(s.reassembly.frames_completed, 0u);
    ASSERT_TRUE(s.last_rtt_us);
    EXPECT_LT(*s.last_rtt_us, 1'000'000u);
}

TEST(StreamPeer, DatagramsFromAnotherHostOrSessionAreNotCounted) {
    Fixtures fixtures;
    const std::string jpeg = fixtures.add(400, 400);
    const size_t per_frame = (fixtures.bytes.size() + 1351) / 1352;
    for (const char* fault : {"--second-source", "--foreign-session"}) {
        SCOPED_TRACE(fault);
        Stream stream;
        // Every other camera frame is the stranger's: ten frames, five count,
        // and the end marker.
        Child fake({"/usr/bin/python3", kFake, "--stream-to", stream.address(), "--session-id",
                    std::to_string(kSession), "--jpeg", jpeg, "--fps", "50", "--frames", "10", "--no-params", fault});
        ASSERT_NE(fake_port(fake), 0);
        const auto report = fake.line(20s);
        ASSERT_TRUE(report);
        const uint64_t want = 5 * per_frame + 1;
        EXPECT_TRUE(mirava_testing::eventually([&] { return stream.stats().datagrams_total >= want; }));
        std::this_thread::sleep_for(100ms);
        const LinkStats s = stream.stats();
        EXPECT_EQ(s.datagrams_total, want);
        EXPECT_EQ(s.reassembly.frames_completed, 5u);
        EXPECT_EQ(s.reassembly.fragments_received, 5 * per_frame);
    }
}

TEST(StreamPeer, DatagramsOverTheBufferDoNotStallTheStream) {
    Fixtures fixtures;
    const std::string jpeg = fixtures.add(400, 400);
    Stream stream;
    // 50 camera frames a second, each followed by a 3,000-byte datagram.
    Child fake({"/usr/bin/python3", kFake, "--stream-to", stream.address(), "--session-id", std::to_string(kSession),
                "--jpeg", jpeg, "--fps", "50", "--oversize", "--oversize-bytes", "3000"});
    ASSERT_NE(fake_port(fake), 0);
    ASSERT_TRUE(stream.harness.wait_until([](ProviderHarness& h) { return !h.eye_samples().empty(); }));
    const size_t eyes_before = stream.harness.eye_samples().size();
    const uint64_t frames_before = stream.frames.version();
    std::this_thread::sleep_for(1s);
    const LinkStats s = stream.stats();
    EXPECT_GE(s.oversize_datagrams, 25u);
    // 120 eye datagrams and 50 frames a second; a 100 ms pause per oversize
    // datagram would leave next to none.
    EXPECT_GT(stream.harness.eye_samples().size() - eyes_before, 60u);
    EXPECT_GT(stream.frames.version() - frames_before, 20u);
}

}  // namespace
}  // namespace mv_providers::mvruntime
