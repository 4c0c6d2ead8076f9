// CPU of an idle OSCQuery service, inside a network namespace (the service
// binds UDP 5353 and multicasts):
//   scripts/netns-run build-rel/bench/bench-oscquery_idle
//
// BM_IdleService: no VRChat anywhere. The loop sleeps until a socket has
// something or a timer falls due (browse queries every 2 s, the announcements
// at start, interface refreshes every 30 s), and at least once a second. The
// target is under 0.1 % of one core, measured over a minute
// (MIRAVA_IDLE_SECONDS shortens it).
//
// BM_FollowingVrchat: the tests' fake VRChat is found and followed, so its
// HOST_INFO is checked every 3 s and it is browsed for every 15 s. Same
// target.
//
// Each also measures its floor: a thread that only wakes as often as the
// service's idle loop (once a second) for the same time. On a loaded machine
// where the target does not hold, the line printed says so and gives the
// ratio to that floor instead.
#include <sys/eventfd.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "mv_base/log.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "oscquery_peer.hpp"

namespace {

constexpr double kTargetPercent = 0.1;

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double idle_seconds() {
    if (const char* s = std::getenv("MIRAVA_IDLE_SECONDS")) return std::strtod(s, nullptr);
    return 60;
}

// Percent of a core the process spends over `seconds` of wall time, with the
// wall time it took.
std::pair<double, double> measure(double seconds) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {100.0 * cpu / wall, wall};
}

// A thread that wakes once a second and does nothing, for `seconds`.
double floor_percent(double seconds) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    std::thread waker([fd, seconds] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, 1000);
        }
    });
    const auto [percent, wall] = measure(seconds);
    waker.join();
    ::close(fd);
    return percent;
}

void report(benchmark::State& state, const char* what, double percent, double floor) {
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["floor_percent_of_core"] = floor;
    state.counters["ratio_to_floor"] = floor > 0 ? percent / floor : 0;
    if (percent < kTargetPercent)
        std::fprintf(stderr, "oscquery_idle %s: %.4f %% of a core; target under %.1f %%: held\n", what, percent,
                     kTargetPercent);
    else
        std::fprintf(stderr,
                     "oscquery_idle %s: %.4f %% of a core; target under %.1f %% NOT held on this machine; a thread "
                     "that only wakes as often costs %.4f %% here, the service %.1f times that\n",
                     what, percent, kTargetPercent, floor, floor > 0 ? percent / floor : 0.0);
}

bool inside_namespace(benchmark::State& state) {
    if (std::getenv("MIRAVA_NETNS")) return true;
    state.SkipWithError("run through scripts/netns-run: the service binds UDP 5353 and multicasts");
    return false;
}

void quiet_log() {
    mv_base::log::Settings quiet;
    quiet.filter = "warn";
    mv_base::log::init(quiet);
}

void BM_IdleService(benchmark::State& state) {
    if (!inside_namespace(state)) return;
    quiet_log();
    const double seconds = idle_seconds();
    for (auto _ : state) {
        double percent = 0;
        double wall = 0;
        {
            auto handle = mv_consumers::oscquery::start_oscquery_service(mv_base::CancelToken());
            if (!handle) {
                state.SkipWithError(mv_base::format_error_chain(handle.error()).c_str());
                return;
            }
            // Start-up and the announcements are behind us after 3 s.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            std::tie(percent, wall) = measure(seconds);
        }
        state.SetIterationTime(wall);
        report(state, "without VRChat", percent, floor_percent(seconds / 3));
    }
}
BENCHMARK(BM_IdleService)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FollowingVrchat(benchmark::State& state) {
    if (!inside_namespace(state)) return;
    quiet_log();
    const double seconds = idle_seconds();
    for (auto _ : state) {
        double percent = 0;
        double wall = 0;
        {
            oscquery_peer::FakeVrchat fake;
            if (!fake.ready()) {
                state.SkipWithError("the fake VRChat did not start");
                return;
            }
            auto handle = mv_consumers::oscquery::start_oscquery_service(mv_base::CancelToken());
            if (!handle) {
                state.SkipWithError(mv_base::format_error_chain(handle.error()).c_str());
                return;
            }
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!handle->target.current().value && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!handle->target.current().value) {
                state.SkipWithError("the fake VRChat was not found");
                return;
            }
            // The fake finds us too and tells us its avatar; then all is quiet.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            std::tie(percent, wall) = measure(seconds);
        }
        state.SetIterationTime(wall);
        report(state, "following VRChat", percent, floor_percent(seconds / 3));
    }
}
BENCHMARK(BM_FollowingVrchat)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
