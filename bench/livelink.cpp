// Live Link Face: the per-datagram reading and mapping (target under 1 µs,
// no allocation), the added latency from a datagram sent to the provider to
// the OSC bundle the `vrchat` consumer sends for it on loopback at 100 Hz
// (targets: p50 under 170 µs, p99 under 440 µs) with the program's CPU at
// that rate, each beside a do-nothing pipeline of the same shape measured in
// the same run, before and after the program (target: CPU per datagram within
// 1.5× of their mean), and the time
// from a cancel to the run's return (a wake-up: the cancel ends the receive).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <tuple>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_runtime/config.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/log.hpp"
#include "mv_base/watch.hpp"
#include "mv_formats/osc_decode.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/livelink.hpp"

// Every heap allocation of this program is counted.
#include "bench_receive.hpp"
#include "counting_new.hpp"
#include "mirava_testing/osc_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mv_providers::LiveLinkValues;

constexpr size_t kJawOpenValue = 17;
constexpr size_t kSlots = 1000;
constexpr size_t kLeftEyeYawValue = 55;
constexpr std::string_view kJawOpen = "/avatar/parameters/FT/v2/JawOpen";
constexpr std::string_view kEyeLeftX = "/avatar/parameters/FT/v2/EyeLeftX";

std::vector<uint8_t> datagram(const LiveLinkValues& values, size_t header) {
    std::vector<uint8_t> out(header, 0x41);
    for (float v : values) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return out;
}

LiveLinkValues busy_face() {
    LiveLinkValues v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 101) / 100.0f;
    return v;
}

void BM_LiveLinkReadAndMap(benchmark::State& state) {
    const auto bytes = datagram(busy_face(), 3);
    const size_t before = g_allocations.load();
    for (auto _ : state) {
        auto values = mv_providers::read_livelink_values(bytes);
        auto samples = mv_providers::livelink_map_values(*values);
        benchmark::DoNotOptimize(samples);
    }
    const size_t allocations = g_allocations.load() - before;
    state.counters["allocs_per_datagram"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_LiveLinkReadAndMap)->Unit(benchmark::kNanosecond);

struct UdpPeer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    explicit UdpPeer(bool bound) {
        if (!bound) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd); }
    void send_to(uint16_t to_port, std::span<const uint8_t> bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(to_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

uint16_t free_port() {
    UdpPeer probe(true);
    return probe.port;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The JawOpen value that carries a sample's slot, exact in a float.
float value_of(size_t slot) { return static_cast<float>(slot + 1) / 1024.0f; }

// What the receiver saw in one datagram: the slots of JawOpen and EyeLeftX
// when present, and how many messages it held.
struct Arrival {
    int64_t at = 0;
    std::optional<size_t> jaw;
    std::optional<size_t> eye;
    size_t messages = 0;
};

std::optional<size_t> slot_of(const mv_formats::OscMessage& message) {
    const float* v = message.args.empty() ? nullptr : std::get_if<float>(&message.args.front().value);
    if (!v) return std::nullopt;
    const long slot = std::lround(*v * 1024.0f) - 1;
    if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return std::nullopt;
    return static_cast<size_t>(slot);
}

Arrival read_arrival(std::span<const uint8_t> bytes, int64_t at) {
    Arrival arrival;
    arrival.at = at;
    auto decoded = mv_formats::decode_osc_packet(bytes);
    if (!decoded.ok() || !decoded.value().packet.is_bundle()) return arrival;
    for (const auto& element : decoded.value().packet.bundle().content) {
        if (!element.is_message()) continue;
        ++arrival.messages;
        const auto& message = element.message();
        if (message.address == kJawOpen) arrival.jaw = slot_of(message);
        else if (message.address == kEyeLeftX) arrival.eye = slot_of(message);
    }
    return arrival;
}

// A frame with every value fills whole datagrams; a Live Link change frame
// here carries a handful of messages.
constexpr size_t kForcedFrameMessages = 12;

// Why a lip value came late, judged from the datagrams that reached the
// receiver between one interval before its Live Link datagram was sent and
// its own arrival. A frame sent there spends the interval the value then
// waits out.
enum class Cause { EyeAlone, Forced, PreviousLate, OtherFrame, WakeUps, Count };
constexpr std::array<const char*, static_cast<size_t>(Cause::Count)> kCauseNames{
    "eye sent without its lip", "forced full frame", "previous datagram's frame", "other frame (fusion tick)",
    "no frame before it (thread wake-ups)"};

struct LateSample {
    double latency_us = 0;
    Cause cause = Cause::WakeUps;
};

Cause cause_of(const std::vector<Arrival>& arrivals, size_t index, size_t slot, int64_t sent, int64_t interval_ns) {
    bool forced = false, previous = false, other = false;
    for (size_t j = index; j-- > 0;) {
        const Arrival& a = arrivals[j];
        if (a.at < sent - interval_ns) break;
        if (a.eye == slot && a.jaw != slot && a.at >= sent) return Cause::EyeAlone;
        if (a.messages >= kForcedFrameMessages) forced = true;
        else if ((a.jaw && (*a.jaw + 1) % kSlots == slot) || (a.eye && (*a.eye + 1) % kSlots == slot)) previous = true;
        else other = true;
    }
    if (forced) return Cause::Forced;
    if (previous) return Cause::PreviousLate;
    if (other) return Cause::OtherFrame;
    return Cause::WakeUps;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

// The floor: a do-nothing pipeline of the same shape as the program's, in
// the same process and on the same machine. A receiver thread reads the
// datagram from its socket (with the same 100 ms receive time-out) and sends
// an eye and a lip event together on a channel; a relay thread forwards the
// batch on a second channel; a fusion thread copies two values into a
// snapshot and publishes it on a watch; a consumer thread wakes on the watch
// and sends one ready-made OSC bundle with the two values patched in. No
// reading, mapping, rules, change detection or pacing: only the wake-ups,
// the hand-overs and the two loopback datagrams, which the program cannot
// do without.
struct FloorRun {
    std::vector<double> latencies_us;
    double cpu_percent = 0.0;
    double rate = 0.0;
};

FloorRun run_floor(size_t samples, std::chrono::milliseconds gap) {
    using mv_core::ProviderEvent;
    namespace osc = mirava_testing::osc_bytes;
    UdpPeer receiver(true);
    UdpPeer sender(false);
    UdpPeer listen(true);
    timeval tv{0, 100'000};
    ::setsockopt(listen.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    mv_base::CancelToken stop;
    auto [to_relay, relay_in] = mv_base::make_channel<ProviderEvent>();
    auto [to_fusion, fusion_in] = mv_base::make_channel<ProviderEvent>();
    mv_base::Watch<mv_core::TrackingSnapshot> snapshots{mv_core::TrackingSnapshot{}};

    std::thread provider([&, to_relay = std::move(to_relay)] {
        std::vector<uint8_t> buf(1024);
        while (!stop.is_cancelled()) {
            const ssize_t n = ::recv(listen.fd, buf.data(), buf.size(), 0);
            if (n < 4) continue;
            const auto values = mv_providers::read_livelink_values(std::span(buf.data(), static_cast<size_t>(n)));
            if (!values) continue;
            mv_core::EyeSample eye;
            mv_core::LipSample lip;
            eye.expressions[0] = (*values)[kLeftEyeYawValue];
            lip.expressions[mv_core::Expression::JawOpen.index()] = (*values)[kJawOpenValue];
            const auto now = mv_core::MonotonicClock::now();
            to_relay.send_together(ProviderEvent::Eye{"livelink", eye, now}, ProviderEvent::Lip{"livelink", now, lip});
        }
    });
    std::thread relay([&, relay_in = std::move(relay_in), to_fusion = std::move(to_fusion)]() mutable {
        const auto interrupt = stop.on_cancel(relay_in.nudge());
        std::vector<ProviderEvent> batch;
        while (!stop.is_cancelled())
            if (relay_in.recv_all_into(batch, std::chrono::nanoseconds::max()) == mv_base::RecvStatus::Value)
                to_fusion.send_all(batch);
    });
    std::thread fusion([&, fusion_in = std::move(fusion_in)]() mutable {
        const auto interrupt = stop.on_cancel(fusion_in.nudge());
        mv_core::TrackingSnapshot snapshot;
        while (!stop.is_cancelled()) {
            for (auto r = fusion_in.recv_timeout(std::chrono::nanoseconds::max()); r.has_value(); r = fusion_in.try_recv()) {
                if (const auto* eye = std::get_if<ProviderEvent::Eye>(&r.value->value))
                    snapshot.left.gaze_x = eye->sample.expressions[0];
                if (const auto* lip = std::get_if<ProviderEvent::Lip>(&r.value->value))
                    snapshot.expressions = lip->sample.expressions;
            }
            if (!stop.is_cancelled()) snapshots.send(snapshot);
        }
    });
    std::thread consumer([&] {
        // JawOpen's value is the last word of the first message, EyeLeftX's
        // the last of the datagram.
        auto bytes = osc::bundle({osc::msg(kJawOpen, {osc::f(0)}), osc::msg(kEyeLeftX, {osc::f(0)})});
        const size_t jaw_at = 16 + 4 + osc::msg(kJawOpen, {osc::f(0)}).size() - 4;
        const size_t eye_at = bytes.size() - 4;
        const auto put = [&](size_t at, float v) {
            const uint32_t w = std::bit_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (24 - 8 * i));
        };
        uint64_t seen = 0;
        while (!stop.is_cancelled()) {
            const auto got = snapshots.wait_newer_read(seen, 100ms, [](const mv_core::TrackingSnapshot& s, uint64_t v) {
                return std::tuple(v, s.expressions[mv_core::Expression::JawOpen.index()], s.left.gaze_x);
            });
            if (!got) continue;
            seen = std::get<0>(*got);
            put(jaw_at, std::get<1>(*got));
            put(eye_at, std::get<2>(*got));
            receiver.send_to(receiver.port, bytes);
        }
    });

    std::array<std::atomic<int64_t>, kSlots> sent_at{};
    std::array<std::atomic<bool>, kSlots> seen{};
    FloorRun out;
    std::atomic<bool> receiving{true};
    std::atomic<double> receiver_cpu{0.0};
    std::thread rx([&] {
        mirava_bench::receive_datagrams(receiver.fd, receiving, [&](std::span<const uint8_t> bytes, int64_t at) {
            const Arrival arrival = read_arrival(bytes, at);
            if (arrival.jaw && !seen[*arrival.jaw].exchange(true)) {
                const int64_t sent = sent_at[*arrival.jaw].load();
                if (sent > 0) out.latencies_us.push_back(static_cast<double>(at - sent) / 1000.0);
            }
        });
        receiver_cpu.store(thread_cpu_seconds());
    });

    LiveLinkValues face = busy_face();
    for (int i = 0; i < 20; ++i) {
        sender.send_to(listen.port, datagram(face, 3));
        std::this_thread::sleep_for(gap);
    }
    const double main_before = thread_cpu_seconds();
    const double process_before = process_cpu_seconds();
    const auto wall_before = Clock::now();
    for (size_t i = 0; i < samples; ++i) {
        const size_t slot = i % kSlots;
        face[kJawOpenValue] = value_of(slot);
        face[kLeftEyeYawValue] = value_of(slot);
        const auto bytes = datagram(face, 3);
        seen[slot].store(false);
        sent_at[slot].store(Clock::now().time_since_epoch().count());
        sender.send_to(listen.port, bytes);
        std::this_thread::sleep_for(gap);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double process = process_cpu_seconds() - process_before;
    const double main_cpu = thread_cpu_seconds() - main_before;
    std::this_thread::sleep_for(50ms);
    receiving.store(false);
    rx.join();
    stop.cancel();
    provider.join();
    relay.join();
    fusion.join();
    consumer.join();
    out.rate = static_cast<double>(samples) / wall;
    out.cpu_percent = 100.0 * std::max(0.0, process - main_cpu - receiver_cpu.load()) / wall;
    std::sort(out.latencies_us.begin(), out.latencies_us.end());
    return out;
}

// The headless program in-process: the registry, a configuration with the
// Live Link provider owning eyes and lips and one `vrchat` consumer sending
// to our receiver, the supervisor's threads. What bounds the figure:
// - the path itself: four thread wake-ups (provider, event relay, fusion,
//   consumer) and two loopback datagrams; on a busy machine each wake-up
//   waits for a core, which is most of p50;
// - the consumer sends at most once per 1/rate_hz, and a frame spends that
//   interval: the forced full frame once a second, and any frame sent just
//   before (a fusion tick whose values changed, or the previous datagram's
//   frame when it went out late), delay the next datagram by up to one
//   interval. At 240 Hz that is at most 4.2 ms for under 1% of datagrams
//   (the forced frame catches about 0.42 of them); at 100 Hz, with datagrams
//   exactly as often as the consumer may send, each one can land just
//   inside the interval of the send before it and wait out the rest of it,
//   which is what the 100 Hz row shows.
// Late lip values (over 1 ms) are put down to one cause each, from the
// frames that reached the receiver in the interval before them.
void BM_LiveLinkToVrchatLatency(benchmark::State& state) {
    const size_t samples = static_cast<size_t>(state.range(0));
    const int64_t rate_hz = state.range(1);
    const int64_t interval_ns = 1'000'000'000 / rate_hz;
    constexpr double kLateUs = 1000.0;
    mv_base::log::Settings quiet;
    quiet.filter = "warn";
    mv_base::log::init(quiet);
    std::vector<double> latencies_us;
    std::vector<double> eye_latencies_us;
    std::vector<LateSample> late;
    double program_cpu_percent = 0.0;
    double datagram_rate = 0.0;
    FloorRun floor;
    // CPU per datagram of each floor run; their mean is the floor.
    std::vector<double> floor_cpu_per_datagram;
    const auto add_floor = [&](const FloorRun& f) {
        floor.latencies_us.insert(floor.latencies_us.end(), f.latencies_us.begin(), f.latencies_us.end());
        if (f.rate > 0) floor_cpu_per_datagram.push_back(f.cpu_percent / f.rate);
    };
    for (auto _ : state) {
        // The floor before and after the program, in the same run, at the
        // same pace: on a machine whose load drifts, a floor taken only
        // before could fall in a quieter or a busier spell than the program.
        add_floor(run_floor(samples, 10ms));
        UdpPeer receiver(true);
        UdpPeer sender(false);
        const uint16_t listen_port = free_port();
        const std::string text = fmt::format(R"(
[fusion]
eye = "livelink"
lip = "livelink"
tick_hz = {}

[providers.livelink]
address = "127.0.0.1"
port = {}

[consumers.vrchat]
host = "127.0.0.1"
port = {}
rate_hz = {}
)",
                                             state.range(2), listen_port, receiver.port, rate_hz);
        auto registry = mv_runtime::build_module_registry();
        auto document = mv_formats::parse_toml_document(text);
        if (!document.ok()) {
            state.SkipWithError(mv_base::format_error_chain(document.error()).c_str());
            return;
        }
        auto started = mv_runtime::Runtime::start(registry, mv_runtime::Config::parse(document.value(), *registry), false);
        if (!started.ok()) {
            state.SkipWithError(mv_base::format_error_chain(started.error()).c_str());
            return;
        }
        mv_runtime::Runtime runtime = std::move(started).value();

        // The receiver marks a slot seen at its first value; the sender
        // clears the mark before stamping, and both are read after the send.
        std::array<std::atomic<int64_t>, kSlots> sent_at{};
        std::array<std::atomic<bool>, kSlots> seen{};
        std::array<std::atomic<bool>, kSlots> eye_seen{};
        struct Measured {
            size_t arrival;
            size_t slot;
            int64_t sent;
            double latency_us;
        };
        std::vector<Measured> measured;
        std::vector<double> eye_measured;
        std::vector<Arrival> arrivals;
        measured.reserve(samples);
        eye_measured.reserve(samples);
        arrivals.reserve(4 * samples + 1000);
        std::atomic<bool> receiving{true};
        std::atomic<double> receiver_cpu{0.0};
        std::thread rx([&] {
            mirava_bench::receive_datagrams(receiver.fd, receiving, [&](std::span<const uint8_t> bytes, int64_t at) {
                arrivals.push_back(read_arrival(bytes, at));
                const Arrival& arrival = arrivals.back();
                if (arrival.jaw && !seen[*arrival.jaw].exchange(true)) {
                    const int64_t sent = sent_at[*arrival.jaw].load();
                    if (sent > 0)
                        measured.push_back({arrivals.size() - 1, *arrival.jaw, sent,
                                            static_cast<double>(at - sent) / 1000.0});
                }
                if (arrival.eye && !eye_seen[*arrival.eye].exchange(true)) {
                    const int64_t sent = sent_at[*arrival.eye].load();
                    if (sent > 0) eye_measured.push_back(static_cast<double>(at - sent) / 1000.0);
                }
            });
            receiver_cpu.store(thread_cpu_seconds());
        });

        // Let the provider bind and the consumer send its first full frame.
        LiveLinkValues face = busy_face();
        for (int i = 0; i < 50; ++i) {
            face[kJawOpenValue] = 0.999f;
            face[kLeftEyeYawValue] = 0.999f;
            sender.send_to(listen_port, datagram(face, 3));
            std::this_thread::sleep_for(10ms);
        }

        const double main_cpu_before = thread_cpu_seconds();
        const double process_before = process_cpu_seconds();
        const auto wall_before = Clock::now();
        // Paced by sleeps rather than absolute deadlines: after a late
        // wake-up the next datagram would follow within the consumer's
        // interval and wait for it, which a steady sender never causes.
        for (size_t i = 0; i < samples; ++i) {
            const size_t slot = i % kSlots;
            face[kJawOpenValue] = value_of(slot);
            face[kLeftEyeYawValue] = value_of(slot);
            const auto bytes = datagram(face, 3);
            seen[slot].store(false);
            eye_seen[slot].store(false);
            sent_at[slot].store(Clock::now().time_since_epoch().count());
            sender.send_to(listen_port, bytes);
            std::this_thread::sleep_for(10ms);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        datagram_rate = static_cast<double>(samples) / wall;
        const double process = process_cpu_seconds() - process_before;
        const double main_cpu = thread_cpu_seconds() - main_cpu_before;
        std::this_thread::sleep_for(50ms);
        receiving.store(false);
        rx.join();
        // The receiver's whole CPU is taken off: it is the benchmark, not the program.
        program_cpu_percent = 100.0 * std::max(0.0, process - main_cpu - receiver_cpu.load()) / wall;
        std::move(runtime).stop();
        for (const Measured& m : measured) {
            latencies_us.push_back(m.latency_us);
            if (m.latency_us > kLateUs)
                late.push_back({m.latency_us, cause_of(arrivals, m.arrival, m.slot, m.sent, interval_ns)});
        }
        eye_latencies_us.insert(eye_latencies_us.end(), eye_measured.begin(), eye_measured.end());
        add_floor(run_floor(samples, 10ms));
    }
    mv_base::log::init(mv_base::log::Settings{});
    std::sort(latencies_us.begin(), latencies_us.end());
    std::sort(eye_latencies_us.begin(), eye_latencies_us.end());
    const double max_us = latencies_us.empty() ? 0.0 : latencies_us.back();
    state.counters["samples"] = static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = quantile(latencies_us, 0.50);
    state.counters["p99_us"] = quantile(latencies_us, 0.99);
    state.counters["max_us"] = max_us;
    state.counters["eye_p50_us"] = quantile(eye_latencies_us, 0.50);
    state.counters["eye_p99_us"] = quantile(eye_latencies_us, 0.99);
    state.counters["cpu_percent"] = program_cpu_percent;
    fmt::print("rate_hz {}, tick_hz {}:\n", rate_hz, state.range(2));
    fmt::print("  lip value (JawOpen) over {} of {} datagrams: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us "
               "(targets: p50 < 170 us, p99 < 440 us)\n",
               latencies_us.size(), samples, quantile(latencies_us, 0.50), quantile(latencies_us, 0.99), max_us);
    fmt::print("  eye value (EyeLeftX) over {} datagrams: p50 {:.1f} us, p99 {:.1f} us\n", eye_latencies_us.size(),
               quantile(eye_latencies_us, 0.50), quantile(eye_latencies_us, 0.99));
    fmt::print("  program CPU at {:.1f} datagrams a second: {:.2f}% of one core\n", datagram_rate, program_cpu_percent);
    std::sort(floor.latencies_us.begin(), floor.latencies_us.end());
    const double floor_p50 = quantile(floor.latencies_us, 0.50);
    const double floor_p99 = quantile(floor.latencies_us, 0.99);
    const auto per_datagram = [](double percent, double rate) { return rate > 0 ? percent / rate : 0.0; };
    double floor_cpu = 0.0;
    for (double c : floor_cpu_per_datagram) floor_cpu += c;
    if (!floor_cpu_per_datagram.empty()) floor_cpu /= static_cast<double>(floor_cpu_per_datagram.size());
    const double cpu_ratio = floor_cpu > 0 ? per_datagram(program_cpu_percent, datagram_rate) / floor_cpu : 0.0;
    // Percent of a core divided by datagrams a second, as microseconds.
    constexpr double kMicroseconds = 1e4;
    fmt::print("  do-nothing pipeline of the same shape, run before and after the program: p50 {:.1f} us, p99 "
               "{:.1f} us, CPU {:.1f} us per datagram ({:.1f} us before, {:.1f} us after); the program: {:.1f} us\n",
               floor_p50, floor_p99, floor_cpu * kMicroseconds,
               floor_cpu_per_datagram.empty() ? 0.0 : floor_cpu_per_datagram.front() * kMicroseconds,
               floor_cpu_per_datagram.empty() ? 0.0 : floor_cpu_per_datagram.back() * kMicroseconds,
               per_datagram(program_cpu_percent, datagram_rate) * kMicroseconds);
    fmt::print("  ratio to it: p50 {:.2f}x, p99 {:.2f}x, CPU per datagram {:.2f}x (target: CPU per datagram "
               "within 1.5x: {})\n",
               floor_p50 > 0 ? quantile(latencies_us, 0.50) / floor_p50 : 0.0,
               floor_p99 > 0 ? quantile(latencies_us, 0.99) / floor_p99 : 0.0, cpu_ratio,
               cpu_ratio <= 1.5 ? "holds" : "does not hold");
    state.counters["floor_p50_us"] = floor_p50;
    state.counters["floor_p99_us"] = floor_p99;
    state.counters["cpu_per_datagram_ratio"] = cpu_ratio;
    fmt::print("  lip values over {:.0f} us: {}\n", kLateUs, late.size());
    for (size_t c = 0; c < kCauseNames.size(); ++c) {
        size_t count = 0;
        double worst = 0.0;
        for (const LateSample& l : late) {
            if (static_cast<size_t>(l.cause) != c) continue;
            ++count;
            worst = std::max(worst, l.latency_us);
        }
        if (count > 0) fmt::print("    {}: {}, worst {:.1f} us\n", kCauseNames[c], count, worst);
    }
}
// Arguments: datagrams, the consumer's rate_hz, fusion's tick_hz. The
// second row ticks fusion only once a second, which takes its timed ticks
// out of the way.
BENCHMARK(BM_LiveLinkToVrchatLatency)
    ->Args({2000, 240, 100})
    ->Args({2000, 240, 1})
    ->Args({1000, 100, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From a cancel to the run's return. The cancel lands at a random point of
// a 100 ms receive wait and wakes it at once, so the figure is a wake-up of
// the provider's thread and its return; the floor beside it is a thread
// woken from a wait on the same token.
void BM_LiveLinkCancelToReturn(benchmark::State& state) {
    mv_base::log::Settings quiet;
    quiet.filter = "warn";
    mv_base::log::init(quiet);
    std::vector<double> ms;
    std::vector<double> floor_ms;
    for (auto _ : state) {
        {
            mv_base::CancelToken token;
            std::thread waiter([&] {
                while (!token.wait_for(1h)) {
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(floor_ms.size() * 7 % 100));
            const auto cancelled = Clock::now();
            token.cancel();
            waiter.join();
            floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count());
        }
        auto [events, received] = mv_base::make_channel<mv_core::ProviderEvent>();
        mv_core::ProviderContext context;
        context.events = events;
        context.instance_id = "livelink";
        context.capabilities = mv_core::CapabilitySet::both();
        mv_base::CancelToken token = context.stop_token;
        mv_providers::LiveLinkRun run;
        run.listen = mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, free_port());
        std::thread thread([&] { (void)mv_providers::livelink_run(run, context); });
        // Into the loop: wait for Active after one datagram.
        UdpPeer sender(false);
        const auto bytes = datagram(busy_face(), 0);
        bool active = false;
        for (int i = 0; i < 200 && !active; ++i) {
            sender.send_to(run.listen.port, bytes);
            for (auto r = received.recv_timeout(10ms); r.has_value(); r = received.try_recv()) {
                const auto* s = std::get_if<mv_core::ProviderEvent::Status>(&r.value->value);
                if (s && s->status.kind == mv_core::ModuleStatus::Kind::Active) active = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms.size() * 7 % 100));
        const auto cancelled = Clock::now();
        token.cancel();
        thread.join();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count());
    }
    mv_base::log::init(mv_base::log::Settings{});
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    state.counters["mean_ms"] = ms.empty() ? 0.0 : sum / static_cast<double>(ms.size());
    state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
    std::sort(floor_ms.begin(), floor_ms.end());
    const double floor_max = floor_ms.empty() ? 0.0 : floor_ms.back();
    const double max_ms = ms.empty() ? 0.0 : ms.back();
    // A wake-up on this machine is the floor's worst; the claim is the
    // run's worst within 100 ms plus that.
    const bool holds = max_ms <= 100.0 + floor_max;
    fmt::print("livelink cancel to return over {} runs: mean {:.2f} ms, max {:.2f} ms; floor (a thread woken by the "
               "same cancel): max {:.2f} ms; bound: 100 ms plus a wake-up: {}\n",
               ms.size(), ms.empty() ? 0.0 : sum / static_cast<double>(ms.size()), max_ms, floor_max,
               holds ? "holds" : "does not hold");
    state.counters["floor_max_ms"] = floor_max;
}
BENCHMARK(BM_LiveLinkCancelToReturn)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
