// The headset runtime provider's run against the fake headset
// (mv-providers/tests/data/fake_mvruntime.py --udp) on loopback; run it
// through scripts/netns-run, since probing broadcasts:
//   scripts/netns-run build/bench/bench-mvruntime_run
//  - CPU of the whole process while probing with no headset (target: under
//    0.1 % of a core);
//  - CPU of the provider's own thread while streaming eyes and face values,
//    about 50 passes and one report a second (target: under 0.5 %);
//  - from the run's start with a stored pairing to the first eye sample
//    (target: the first configured stream within 20 ms);
//  - from the stop to the run's return while streaming (target: under 200 ms).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_base/channel.hpp"
#include "mv_providers/mvruntime/discovery.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_providers;
using namespace mv_providers::mvruntime;
using Clock = std::chrono::steady_clock;

const std::string kFake = std::string(MIRAVA_SOURCE_DIR) + "/mv-providers/tests/data/fake_mvruntime.py";

// Seconds and nanoseconds are joined into one figure, so 2 s and 500,000,000 ns give 2.5. Callers
// subtract two readings of the same clock, since a single reading means nothing by itself.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One run on a thread, with its events counted.
struct Run {
    // finish() cancels this token, and the run learns of it through the one assigned to
    // context.stop_token in the constructor.
    mv_base::CancelToken stop;
    mv_core::ProviderContext context;
    mv_base::Receiver<mv_core::ProviderEvent> events;
    MvruntimeProvider provider;
    // The thread works on provider and context through this, so the Run must stay where it is
    // until the thread has been joined.
    std::thread thread;
    std::atomic<bool> returned{false};

    // The channel arrives as a pair because its ends go to different places: the initializer list
    // moves out only the receiver, which leaves the sender intact for the constructor's body.
    explicit Run(MvruntimeProvider p,
                 std::pair<mv_base::Sender<mv_core::ProviderEvent>, mv_base::Receiver<mv_core::ProviderEvent>> channel =
                     mv_base::make_channel<mv_core::ProviderEvent>())
        : events(std::move(channel.second)), provider(std::move(p)) {
        context.events = std::move(channel.first);
        context.stop_token = stop;
        context.instance_id = "bench";
        context.capabilities = mv_core::CapabilitySet::both();
    }
    // Call it once per Run, after any change to context: assigning over a thread that is still
    // joinable would terminate the process.
    void start() {
        thread = std::thread([this] {
            (void)mvruntime_run(provider, context);
            returned = true;
        });
    }
    // Waits (bounded) for the first eye sample.
    bool first_eye(std::chrono::milliseconds timeout) {
        // The wait is cut into slices of 10 ms, so it can overrun the timeout by about one slice.
        // Events other than eye samples are taken off the channel and dropped on the way.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto e = events.recv_timeout(10ms);
            if (e.has_value() && std::holds_alternative<mv_core::ProviderEvent::Eye>(e.value->value)) return true;
        }
        return false;
    }
    void drain() {
        while (events.try_recv().has_value()) {
        }
    }
    // Measures from the cancel to the end of the join. A second call finds nothing to join and
    // returns almost zero, so the destructor may follow an explicit finish().
    std::chrono::nanoseconds finish() {
        const auto t0 = Clock::now();
        stop.cancel();
        if (thread.joinable()) thread.join();
        return Clock::now() - t0;
    }
    // Covers the early returns of the benchmarks too: destroying a joinable std::thread would
    // terminate the process.
    ~Run() { (void)finish(); }
};

// The pairing file's path depends only on dir, so runs given the same directory share one stored
// pairing, and a fresh directory starts without any.
MvruntimeProvider provider(const std::filesystem::path& dir, uint16_t port) {
    MvruntimeProvider p;
    p.address = "127.0.0.1";
    p.port = port;
    p.source = FaceSource::Params;
    p.pairing_file = dir / "mvruntime-pairing.toml";
    return p;
}

// Only the variable's presence counts, even if it is empty. On false the benchmark is already
// marked as skipped and the caller has to return.
bool in_namespace(benchmark::State& state) {
    if (std::getenv("MIRAVA_NETNS")) return true;
    state.SkipWithError("run through scripts/netns-run: probing broadcasts");
    return false;
}

void BM_ProbingWithoutHeadset(benchmark::State& state) {
    if (!in_namespace(state)) return;
    mirava_testing::TempDir dir;
    for (auto _ : state) {
        Run run(provider(dir.path(), mirava_testing::unused_udp_port()));
        run.start();
        // Keeps the start of the run out of the measured window.
        std::this_thread::sleep_for(500ms);
        const double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const double busy = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        // For example, 5 ms of CPU over a 5 s window is 0.1 %.
        state.counters["cpu_percent"] = 100.0 * busy / wall;
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_ProbingWithoutHeadset)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

struct Fake {
    std::optional<mirava_testing::Child> child;
    uint16_t port = 0;
    Fake() {
        child.emplace(std::vector<std::string>{"/usr/bin/python3", kFake, "--udp", "--code", "123456", "--caps",
                                               "eyes,face,face_params"});
        // Reads at most ten lines, waiting up to 2 s for one, and stops at the first that fails to
        // come. The port then stays 0, which paired() treats as failure.
        for (int i = 0; i < 10 && port == 0; ++i) {
            auto line = child->line(2s);
            if (!line) break;
            // The number is read from behind the line's first colon; std::stoi skips leading
            // spaces and stops at the first character that is not a digit.
            if (line->find("\"listening\"") != std::string::npos)
                port = uint16_t(std::stoi(line->substr(line->find(':') + 1)));
        }
    }
};

// Pairs once so that the measured runs authenticate with the stored token.
bool pair(const std::filesystem::path& dir, uint16_t port) {
    Run run(provider(dir, port));
    mv_formats::TomlTable t;
    t["pair_code"] = mv_formats::TomlValue(std::string("123456"));
    // Sent before start(), so the code is already waiting when the run begins. It has to match the
    // --code given to the fake.
    run.context.settings.send(std::move(t));
    run.start();
    return run.first_eye(10s);
}

bool paired(benchmark::State& state, const std::filesystem::path& dir, const Fake& fake) {
    // A port of 0 short-circuits, which avoids a 10 s wait for a fake that never came up.
    if (fake.port && pair(dir, fake.port)) return true;
    state.SkipWithError("the fake headset did not stream");
    return false;
}

void BM_StreamingDriverThread(benchmark::State& state) {
    if (!in_namespace(state)) return;
    mirava_testing::TempDir dir;
    Fake fake;
    if (!paired(state, dir.path(), fake)) return;
    for (auto _ : state) {
        Run run(provider(dir.path(), fake.port));
        run.start();
        if (!run.first_eye(10s)) {
            state.SkipWithError("no eye sample");
            return;
        }
        clockid_t clock{};
        // The clock belongs to the provider's thread alone, so the draining done here and the
        // fake's own process are not counted. It has to be read while that thread still runs,
        // before finish() joins it.
        pthread_getcpuclockid(run.thread.native_handle(), &clock);
        // Lets the connection's setup pass, then the drain clears the backlog before the first
        // reading.
        std::this_thread::sleep_for(1s);
        run.drain();
        const double c0 = cpu_seconds(clock);
        const auto w0 = Clock::now();
        const auto until = w0 + std::chrono::seconds(state.range(0));
        while (Clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            // Regular draining keeps samples from piling up in the channel during the window.
            run.drain();
        }
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        state.counters["driver_cpu_percent"] = 100.0 * (cpu_seconds(clock) - c0) / wall;
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_StreamingDriverThread)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_StoredPairingToFirstEyeSample(benchmark::State& state) {
    if (!in_namespace(state)) return;
    mirava_testing::TempDir dir;
    Fake fake;
    if (!paired(state, dir.path(), fake)) return;
    for (auto _ : state) {
        Run run(provider(dir.path(), fake.port));
        // Taken before start(), so creating the thread is part of the figure.
        const auto t0 = Clock::now();
        run.start();
        if (!run.first_eye(10s)) {
            state.SkipWithError("no eye sample");
            return;
        }
        // Recorded before finish(), so the stop does not count towards the iteration's time.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        const auto stopped = run.finish();
        // Assigned anew in each iteration, so the reported value is that of the last one.
        state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(stopped).count();
        // The fake serves one connection at a time: let it see the bye.
        std::this_thread::sleep_for(100ms);
    }
}
BENCHMARK(BM_StoredPairingToFirstEyeSample)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
