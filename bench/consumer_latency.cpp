// End-to-end latency of the VRChat consumer on loopback: a snapshot is
// stamped as it is published on the Watch, the datagram that carries it is
// stamped as a receiver on 127.0.0.1 gets it. The rate is at its maximum
// (1000 a second) and snapshots come 2 ms apart, so every one goes out as
// soon as the loop wakes; what is measured is the wake-up, the frame encode,
// the send and the loopback delivery, beside a do-nothing consumer (the
// floor: the wake-up, one send, the delivery) in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <cmath>
#include <optional>
#include <span>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_consumers/vrchat.hpp"
#include "mirava_testing/osc_bytes.hpp"
#include "mv_formats/osc_decode.hpp"

#include "bench_receive.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mv_consumers::SocketAddress;

constexpr size_t kSlots = 1000;
constexpr const char* kJawOpen = "/avatar/parameters/FT/v2/JawOpen";

// JawOpen carries the sample's slot, exactly representable.
float value_of(size_t slot) { return static_cast<float>(slot + 1) / 1024.0f; }

struct Receiver {
    int fd = -1;
    uint16_t port = 0;

    Receiver() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        const int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Receiver() { ::close(fd); }
};

std::optional<size_t> slot_in(std::span<const uint8_t> datagram) {
    auto decoded = mv_formats::decode_osc_packet(datagram);
    if (!decoded.ok() || !decoded.value().packet.is_bundle()) return std::nullopt;
    for (const auto& element : decoded.value().packet.bundle().content) {
        if (!element.is_message() || element.message().address != kJawOpen) continue;
        const float* v = std::get_if<float>(&element.message().args.at(0).value);
        if (!v) return std::nullopt;
        const long slot = std::lround(*v * 1024.0f) - 1;
        if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return std::nullopt;
        return static_cast<size_t>(slot);
    }
    return std::nullopt;
}

// A do-nothing consumer: wakes on the watch and sends one ready-made bundle
// with JawOpen's value patched in. No layout, no encoding, no pacing: the
// floor of the wake-up, the send and the loopback delivery on this machine.
void floor_consumer(const mv_core::ConsumerContext& context, int fd, uint16_t port) {
    namespace osc = mirava_testing::osc_bytes;
    auto bytes = osc::bundle({osc::msg(kJawOpen, {osc::f(0)})});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t seen = 0;
    while (!context.stop_token.is_cancelled()) {
        const auto got = context.snapshot.wait_newer_read(seen, 100ms, [](const mv_core::TrackingSnapshot& s, uint64_t v) {
            return std::pair(v, s.expressions[mv_core::Expression::JawOpen.index()]);
        });
        if (!got) continue;
        seen = got->first;
        const uint32_t w = std::bit_cast<uint32_t>(got->second);
        for (size_t i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// Latencies in microseconds of `samples` snapshots, through the real
// consumer or through the floor.
std::vector<double> measure(size_t samples, bool floor) {
    Receiver receiver;
    const auto target = mv_consumers::parse_socket_address(fmt::format("127.0.0.1:{}", receiver.port));
    mv_core::TrackingSnapshot snapshot;
    snapshot.eye_status = mv_core::ModuleStatus::active();
    snapshot.lip_status = mv_core::ModuleStatus::active();
    mv_core::ConsumerContext context{"vrchat", mv_base::Watch<mv_core::TrackingSnapshot>(snapshot), {},
                                     mv_core::SettingsWatch(mv_formats::TomlTable{})};

    std::array<std::atomic<int64_t>, kSlots> published{};
    std::array<std::atomic<bool>, kSlots> seen{};
    std::atomic<bool> receiving{true};
    std::vector<double> measured;
    measured.reserve(samples);
    std::thread rx([&] {
        mirava_bench::receive_datagrams(receiver.fd, receiving, [&](std::span<const uint8_t> bytes, int64_t at) {
            const auto slot = slot_in(bytes);
            if (!slot || seen[*slot].exchange(true)) return;
            const int64_t sent = published[*slot].load();
            if (sent > 0) measured.push_back(static_cast<double>(at - sent) / 1000.0);
        });
    });
    const int floor_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::thread consumer([&] {
        if (floor) {
            floor_consumer(context, floor_fd, receiver.port);
            return;
        }
        (void)mv_core::run_consumer(
            std::make_unique<mv_consumers::VrchatConsumer>(mv_consumers::OscSender{}, *target, 1000.0f), context);
    });

    std::this_thread::sleep_for(200ms);  // past the first full frame
    for (size_t i = 0; i < samples; ++i) {
        const size_t slot = i % kSlots;
        snapshot.expressions[mv_core::Expression::JawOpen.index()] = value_of(slot);
        // Marked unseen before the stamp: the receiver reads both after the send.
        seen[slot].store(false);
        published[slot].store(Clock::now().time_since_epoch().count());
        context.snapshot.send(snapshot);
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    context.stop_token.cancel();
    consumer.join();
    receiving.store(false);
    rx.join();
    ::close(floor_fd);
    return measured;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

// The claim is p99 under 1 ms. Where the floor's own p99 on this machine
// (its scheduler delays) leaves no room for that, the benchmark says so and
// gives the ratio to the floor instead.
void BM_ConsumerLatency(benchmark::State& state) {
    const size_t samples = static_cast<size_t>(state.range(0));
    std::vector<double> latencies_us;
    std::vector<double> floor_us;
    for (auto _ : state) {
        const auto f = measure(samples, true);
        floor_us.insert(floor_us.end(), f.begin(), f.end());
        const auto m = measure(samples, false);
        latencies_us.insert(latencies_us.end(), m.begin(), m.end());
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    std::sort(floor_us.begin(), floor_us.end());
    const double p50 = quantile(latencies_us, 0.50), p99 = quantile(latencies_us, 0.99);
    const double f50 = quantile(floor_us, 0.50), f99 = quantile(floor_us, 0.99);
    state.counters["samples"] = static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["max_us"] = latencies_us.empty() ? 0.0 : latencies_us.back();
    state.counters["floor_p50_us"] = f50;
    state.counters["floor_p99_us"] = f99;
    fmt::print("consumer latency over {} samples: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us "
               "(targets: p50 < 200 us, p99 < 1000 us)\n",
               latencies_us.size(), p50, p99, latencies_us.empty() ? 0.0 : latencies_us.back());
    fmt::print("do-nothing consumer (the floor) over {} samples: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us; "
               "ratio p50 {:.2f}x, p99 {:.2f}x\n",
               floor_us.size(), f50, f99, floor_us.empty() ? 0.0 : floor_us.back(), f50 > 0 ? p50 / f50 : 0.0,
               f99 > 0 ? p99 / f99 : 0.0);
    if (p99 < 1000.0)
        fmt::print("p99 under 1000 us: holds\n");
    else if (f99 >= 1000.0 / 1.5)
        fmt::print("p99 under 1000 us: cannot hold on this machine now (the floor's own p99 is {:.1f} us); "
                   "ratio to the floor {:.2f}x\n", f99, f99 > 0 ? p99 / f99 : 0.0);
    else
        fmt::print("p99 under 1000 us: does not hold (the floor's p99 is {:.1f} us)\n", f99);
}

}  // namespace

BENCHMARK(BM_ConsumerLatency)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
