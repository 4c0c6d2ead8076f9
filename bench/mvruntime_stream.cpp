// The headset session's frame path, measured against a sender thread on
// loopback at the headset's rate: camera frames (JPEG, quality 80) at 60 a
// second in fragments, eye values at 120 Hz, face values at 60 Hz.
//  - latency from the last fragment's arrival (and, printed too, its send) to
//    the grey frame in the camera watch, beside TurboJPEG's own decode of the
//    same frame (targets: p50 at most 100 µs and p99 at most 300 µs above it).
//    TurboJPEG is timed twice: in a tight loop (caches and branch predictors
//    warm from the same picture over and over) and once per frame period on a
//    thread beside the path, as cold as the decode thread is. A scheduler
//    trace (bench/wakeup_hops.py) shows the two thread wake-ups of the path
//    (receive to decode, decode to the reader) at about 10 µs each; the rest
//    of the difference to the tight loop is the decode itself running cold;
//  - heap allocations per frame and per datagram once warm (targets: none on
//    the receive thread, one per frame on the decode thread);
//  - CPU of each thread over a few seconds (targets: under 6 % of a core at
//    800×400 with eyes at 120 Hz; under 1 % with face values only);
//  - one eye step (under 1 µs; under 50 µs when the auto-range recomputes).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_link/wire.hpp"
#include "mv_providers/mvruntime/eyes.hpp"
#include "mv_providers/mvruntime/stream.hpp"

// Every heap allocation of this program is counted.
#include "counting_new.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_providers::mvruntime;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSession = 4242;

Bytes fixture(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * width + x] =
                uint8_t(128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + ((x / 20 + y / 20) % 2) * 30);
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0);
    tjDestroy(handle);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU time of this process's thread named `name`, from the scheduler.
uint64_t thread_cpu_ns(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    uint64_t total = 0;
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream(base + "/schedstat") >> total;
    }
    if (dir) ::closedir(dir);
    return total;
}

// Sends the headset's streams to 127.0.0.1:port until stopped. Datagrams are
// written into buffers kept from one send to the next.
class Headset {
public:
    Headset(uint16_t port, Bytes jpeg, bool frames, bool eyes) : m_jpeg(std::move(jpeg)), m_frames(frames), m_eyes(eyes) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        m_thread = std::thread([this] { run(); });
    }
    ~Headset() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    // Send time and sequence of each frame's last fragment, by frame id.
    std::pair<Clock::time_point, uint64_t> last_fragment(uint32_t frame_id) {
        std::lock_guard lock(m_lock);
        return m_sent[frame_id % m_sent.size()];
    }

private:
    void send(mv_link::PacketKind kind, uint8_t channel, const mv_link::SubHeader& sub, std::span<const uint8_t> payload,
              uint64_t ts) {
        (void)mv_link::encode_link_frame({.sequence = ++m_seq, .timestamp_us = ts, .session_id = kSession,
                                          .channel = channel, .kind = kind},
                                         sub, payload, m_out);
        ::sendto(m_fd, m_out.data(), m_out.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
    }
    void run() {
        const size_t per = 1352;
        const uint16_t count = uint16_t((m_jpeg.size() + per - 1) / per);
        std::vector<float> eye(20, 0.0f), face(88, 0.3f);
        eye[0] = 1, eye[4] = eye[7] = eye[10] = eye[13] = -1, eye[17] = eye[18] = 0.8f;
        auto next = Clock::now();
        for (uint64_t tick = 0; !m_stop; ++tick) {  // 240 ticks a second
            next += std::chrono::microseconds(4167);
            std::this_thread::sleep_until(next);
            const uint64_t ts = link_now_us();
            if (m_eyes && tick % 2 == 0) {
                eye[2] = eye[5] = eye[8] = eye[11] = 0.3f * std::sin(double(tick) * 0.01);
                send(mv_link::PacketKind::Params, 2, mv_link::sub::Params{2, 20, 0},
                     {reinterpret_cast<const uint8_t*>(eye.data()), eye.size() * 4}, ts);
            }
            if (tick % 4 == 1)
                send(mv_link::PacketKind::Params, 3, mv_link::sub::Params{1, 88, 0},
                     {reinterpret_cast<const uint8_t*>(face.data()), face.size() * 4}, ts);
            if (m_frames && tick % 4 == 3) {
                for (uint16_t i = 0; i < count; ++i) {
                    const size_t start = size_t(i) * per;
                    send(mv_link::PacketKind::FrameFrag, kFaceFrameChannel,
                         mv_link::sub::FrameFrag{m_frame_id, i, count, uint32_t(m_jpeg.size()),
                                                 mv_core::FrameFormat::Jpeg, 0},
                         std::span(m_jpeg).subspan(start, std::min(per, m_jpeg.size() - start)), ts);
                }
                std::lock_guard lock(m_lock);
                m_sent[m_frame_id % m_sent.size()] = {Clock::now(), m_seq};
                ++m_frame_id;
            }
        }
    }

    Bytes m_jpeg;
    bool m_frames, m_eyes;
    int m_fd = -1;
    sockaddr_in m_to{};
    Bytes m_out = Bytes(2048);
    uint64_t m_seq = 0;
    uint32_t m_frame_id = 0;
    std::mutex m_lock;
    // By frame id modulo its size; no allocation per frame.
    std::array<std::pair<Clock::time_point, uint64_t>, 64> m_sent{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct PathFigures {
    std::vector<double> from_arrival_us, from_send_us;
    double recv_cpu = 0, decode_cpu = 0;
    double allocations_per_frame = 0;
    double recv_allocations_per_frame = 0, decode_allocations_per_frame = 0;
    uint64_t frames = 0;
};

// The two threads on a loopback socket fed by the headset thread. Samples
// go into a context without a receiver, as the cheapest fusion could be.
PathFigures run_path(const Bytes& jpeg, bool frames, bool eyes, std::chrono::seconds window) {
    auto socket = mv_platform::UdpSocket::bind(mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, 0));
    const uint16_t port = socket->local_endpoint()->port;
    int size = 4 << 20;
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    mv_core::ProviderContext context;
    context.instance_id = "bench";
    context.capabilities = mv_core::CapabilitySet::both();
    EyeSettings eye_settings;
    auto second = socket->try_clone();
    StreamSetup setup{std::move(*second),
                      ReceiveConfig{kSession, mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, 0),
                                    mv_core::CapabilitySet::both(), eye_settings},
                      context, mv_core::GrayFrameWatch(std::nullopt), std::nullopt};
    mv_core::GrayFrameWatch watch = setup.frames;
    auto threads = StreamThreads::start(std::move(setup));
    Headset headset(port, jpeg, frames, eyes);

    PathFigures f;
    // Room for every figure up front: the measuring thread's own vectors
    // growing would count as allocations of the path.
    f.from_arrival_us.reserve(size_t(window.count()) * 100);
    f.from_send_us.reserve(size_t(window.count()) * 100);
    // Warm up: pools fill, the decoder sets up, the sample list grows.
    std::this_thread::sleep_for(500ms);
    const uint64_t recv0 = thread_cpu_ns("mvruntime-recv"), decode0 = thread_cpu_ns("mvruntime-decod");
    const uint64_t alloc0 = g_allocations.load();
    const uint64_t recv_alloc0 = thread_allocations("mvruntime-recv");
    const uint64_t decode_alloc0 = thread_allocations("mvruntime-decod");
    const uint64_t frames0 = threads->stats()->snapshot().frames_decoded_since_report;
    const auto start = Clock::now();
    uint64_t seen = watch.version();
    while (Clock::now() - start < window) {
        if (!frames) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        // Only the version and width are read: no copy of the frame.
        const auto got = watch.wait_newer_read(seen, 200ms, [](const auto& v, uint64_t version) {
            return std::pair{version, v ? v->width : 0u};
        });
        const auto published = Clock::now();
        if (!got) continue;
        seen = got->first;
        const LinkStats s = threads->stats()->snapshot();
        const uint32_t frame_id = uint32_t(s.reassembly.frames_completed - 1);
        const auto [sent_at, last_seq] = headset.last_fragment(frame_id);
        // Only when the last datagram taken was that frame's last fragment is
        // its arrival time known.
        if (s.last_header.sequence != last_seq || !s.last_datagram_at) continue;
        f.from_arrival_us.push_back(std::chrono::duration<double, std::micro>(published - *s.last_datagram_at).count());
        f.from_send_us.push_back(std::chrono::duration<double, std::micro>(published - sent_at).count());
    }
    const double elapsed_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    const uint64_t allocs = g_allocations.load() - alloc0;
    const uint64_t recv_allocs = thread_allocations("mvruntime-recv") - recv_alloc0;
    const uint64_t decode_allocs = thread_allocations("mvruntime-decod") - decode_alloc0;
    f.recv_cpu = 100.0 * double(thread_cpu_ns("mvruntime-recv") - recv0) / elapsed_ns;
    f.decode_cpu = 100.0 * double(thread_cpu_ns("mvruntime-decod") - decode0) / elapsed_ns;
    f.frames = threads->stats()->snapshot().frames_decoded_since_report - frames0;
    const double per = double(std::max<uint64_t>(f.frames, 1));
    f.allocations_per_frame = double(allocs) / per;
    f.recv_allocations_per_frame = double(recv_allocs) / per;
    f.decode_allocations_per_frame = double(decode_allocs) / per;
    threads->stop();
    return f;
}

std::vector<double> turbojpeg_decode_us(const Bytes& jpeg, int width, int height) {
    std::vector<uint8_t> out(size_t(width) * height);
    tjhandle handle = tjInitDecompress();
    std::vector<double> times;
    for (int i = 0; i < 300; ++i) {
        const auto t0 = Clock::now();
        tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, 0, height, TJPF_GRAY, 0);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    tjDestroy(handle);
    return times;
}

// TurboJPEG's own decode of the frame once per frame period, on a thread of
// its own while the path runs: the same cadence and the same neighbours as
// the decode thread, so caches and branch predictors are as cold as there.
class CadencedDecode {
public:
    CadencedDecode(const Bytes& jpeg, int width, int height)
        : m_thread([this, &jpeg, width, height] {
              std::vector<uint8_t> out(size_t(width) * height);
              tjhandle handle = tjInitDecompress();
              // Half a period after the frames start, so the two decodes
              // seldom meet.
              auto next = Clock::now() + 8ms;
              while (!m_stop) {
                  std::this_thread::sleep_until(next);
                  next += std::chrono::microseconds(16'667);
                  const auto t0 = Clock::now();
                  tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, 0, height, TJPF_GRAY, 0);
                  if (m_times.size() < m_times.capacity())
                      m_times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
              }
              tjDestroy(handle);
          }) {}
    std::vector<double> finish() {
        m_stop = true;
        m_thread.join();
        return m_times;
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<double> m_times = [] {
        std::vector<double> v;
        v.reserve(1000);
        return v;
    }();
    std::thread m_thread;
};

void BM_FramePath(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const Bytes jpeg = fixture(width, height);
    for (auto _ : state) {
        const auto decode = turbojpeg_decode_us(jpeg, width, height);
        CadencedDecode cadenced(jpeg, width, height);
        const PathFigures f = run_path(jpeg, true, true, 3s);
        const auto alongside = cadenced.finish();
        const double d50 = percentile(decode, 0.5), d99 = percentile(decode, 0.99);
        const double c50 = percentile(alongside, 0.5), c99 = percentile(alongside, 0.99);
        const double a50 = percentile(f.from_arrival_us, 0.5), a99 = percentile(f.from_arrival_us, 0.99);
        std::printf("%dx%d: TurboJPEG alone at the frame rate alongside p50 %.0f p99 %.0f us; last fragment's "
                    "arrival to the watch over that p50 +%.0f p99 +%.0f us\n",
                    width, height, c50, c99, a50 - c50, a99 - c99);
        state.counters["over_alongside_p50_us"] = a50 - c50;
        state.counters["over_alongside_p99_us"] = a99 - c99;
        std::printf(
            "%dx%d JPEG %zu bytes, %llu frames: TurboJPEG decode in a loop p50 %.0f p99 %.0f us; last fragment's "
            "arrival to the watch p50 %.0f (+%.0f) p99 %.0f (+%.0f) us over %zu frames; from its send p50 %.0f p99 "
            "%.0f us; "
            "CPU recv %.2f%% decode %.2f%% of a core; allocations per frame: recv %.2f, decode %.2f, whole "
            "process %.2f\n",
            width, height, jpeg.size(), (unsigned long long)f.frames, d50, d99, a50, a50 - d50, a99, a99 - d99,
            f.from_arrival_us.size(), percentile(f.from_send_us, 0.5), percentile(f.from_send_us, 0.99), f.recv_cpu,
            f.decode_cpu, f.recv_allocations_per_frame, f.decode_allocations_per_frame, f.allocations_per_frame);
        state.counters["over_decode_p50_us"] = a50 - d50;
        state.counters["over_decode_p99_us"] = a99 - d99;
        state.counters["cpu_recv_pct"] = f.recv_cpu;
        state.counters["cpu_decode_pct"] = f.decode_cpu;
        state.counters["recv_allocs_per_frame"] = f.recv_allocations_per_frame;
        state.counters["decode_allocs_per_frame"] = f.decode_allocations_per_frame;
    }
}
BENCHMARK(BM_FramePath)->Args({400, 400})->Args({800, 400})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FaceValuesOnly(benchmark::State& state) {
    for (auto _ : state) {
        const PathFigures f = run_path({}, false, false, 3s);
        std::printf("face values only at 60 Hz: CPU recv %.2f%% decode %.2f%% of a core\n", f.recv_cpu, f.decode_cpu);
        state.counters["cpu_recv_pct"] = f.recv_cpu;
        state.counters["cpu_decode_pct"] = f.decode_cpu;
    }
}
BENCHMARK(BM_FaceValuesOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

// The receive thread's handling of datagrams without the socket, warm:
// allocations per datagram with samples sent into a disconnected channel.
void BM_HandleDatagrams(benchmark::State& state) {
    StreamShared shared;
    mv_core::ProviderContext context;
    context.instance_id = "bench";
    const auto headset = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, 6868);
    DatagramHandler handler(ReceiveConfig{kSession, headset, mv_core::CapabilitySet::both(), {}}, shared.stats,
                            shared.mailbox, context);
    const Bytes jpeg = fixture(800, 400);
    std::vector<Bytes> datagrams;
    std::vector<float> eye(20, 0.5f), face(88, 0.3f);
    eye[0] = 1, eye[4] = eye[7] = eye[10] = eye[13] = -1;
    uint64_t seq = 0;
    auto add = [&](mv_link::PacketKind kind, uint8_t channel, const mv_link::SubHeader& sub,
                   std::span<const uint8_t> payload) {
        Bytes out;
        (void)mv_link::encode_link_frame(
            {.sequence = ++seq, .timestamp_us = 0, .session_id = kSession, .channel = channel, .kind = kind}, sub,
            payload, out);
        datagrams.push_back(std::move(out));
    };
    add(mv_link::PacketKind::Params, 2, mv_link::sub::Params{2, 20, 0},
        {reinterpret_cast<const uint8_t*>(eye.data()), 80});
    add(mv_link::PacketKind::Params, 3, mv_link::sub::Params{1, 88, 0},
        {reinterpret_cast<const uint8_t*>(face.data()), 352});
    const uint16_t count = uint16_t((jpeg.size() + 1351) / 1352);
    uint64_t now = 1'000'000;
    uint64_t allocations = 0, handled = 0;
    uint32_t frame_id = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        for (const Bytes& d : datagrams) handler.handle(d, d.size(), headset, now += 100);
        // One frame's fragments, encoded outside the count.
        state.PauseTiming();
        std::vector<Bytes> frags;
        for (uint16_t i = 0; i < count; ++i) {
            const size_t start = size_t(i) * 1352;
            Bytes out;
            (void)mv_link::encode_link_frame(
                {.sequence = ++seq, .timestamp_us = 0, .session_id = kSession, .channel = 1,
                 .kind = mv_link::PacketKind::FrameFrag},
                mv_link::sub::FrameFrag{frame_id, i, count, uint32_t(jpeg.size()), mv_core::FrameFormat::Jpeg, 0},
                std::span(jpeg).subspan(start, std::min<size_t>(1352, jpeg.size() - start)), out);
            frags.push_back(std::move(out));
        }
        ++frame_id;
        const uint64_t paused = g_allocations.load();
        state.ResumeTiming();
        for (const Bytes& d : frags) handler.handle(d, d.size(), headset, now += 10);
        // The decode side gives the buffer back.
        if (auto entry = shared.mailbox->take(0ms)) handler.recycle(std::move(entry->frame.data));
        const uint64_t after = g_allocations.load();
        if (state.iterations() > 10) allocations += (paused - before) + (after - paused);
        handled += 2 + count;
        state.PauseTiming();
        frags.clear();
        frags.shrink_to_fit();
        state.ResumeTiming();
    }
    state.counters["allocations_per_datagram"] =
        benchmark::Counter(double(allocations) / double(std::max<uint64_t>(handled, 1)));
}
BENCHMARK(BM_HandleDatagrams);

EyeParams open_eyes(float openness, float x) {
    EyeParams p;
    p.tracked = true;
    p.fused_left = p.fused_right = {x, 0.05f, -1.0f};
    p.openness_left = p.openness_right = openness;
    return p;
}

void BM_EyeStep(benchmark::State& state) {
    EyeProcessor eyes;
    const EyeSettings s{.widen = true};
    uint64_t now = 0;
    // Calibrated first, then only steps that do not recompute: a blink
    // every so often keeps the openness under the sampling level.
    for (int i = 0; i < 200; ++i) eyes.step(open_eyes(0.8f, 0.1f), s, now += 8'333);
    uint64_t i = 0;
    for (auto _ : state) {
        const auto out = eyes.step(open_eyes((++i % 2) ? 0.05f : 0.3f, 0.1f), s, now += 8'333);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EyeStep);

// 46 open-eyed steps, one of which recomputes the auto-range over a full
// ring of 1350 samples: an upper bound for the recomputing step.
void BM_EyeStep46WithRecompute(benchmark::State& state) {
    EyeProcessor eyes;
    const EyeSettings s{.widen = true};
    uint64_t now = 0;
    // A full sample ring; from here every 46th open datagram recomputes.
    for (int i = 0; i < 2 * int(EyelidRange::kMaxSamples) + 90; ++i)
        eyes.step(open_eyes(0.7f + 0.0001f * float(i % 300), 0.1f), s, now += 8'333);
    for (auto _ : state) {
        for (int i = 0; i < 46; ++i) {
            const auto out = eyes.step(open_eyes(0.75f, 0.1f), s, now += 8'333);
            benchmark::DoNotOptimize(out);
        }
    }
}
BENCHMARK(BM_EyeStep46WithRecompute);

}  // namespace
