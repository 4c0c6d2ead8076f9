// CPU of an idle OSCQuery service: no VRChat anywhere, a pass every 100 ms
// (browse queries every 2 s, the announcements at start, interface refreshes
// every 30 s). The target is under 0.1 % of one core, measured over a minute
// (MIRAVA_IDLE_SECONDS shortens it). The service binds UDP 5353 and
// multicasts, so this runs only inside a network namespace:
//   scripts/netns-run build/bench/bench-oscquery_idle
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "mv_base/log.hpp"
#include "mv_consumers/oscquery/service.hpp"

namespace {

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_IdleService(benchmark::State& state) {
    if (!std::getenv("MIRAVA_NETNS")) {
        state.SkipWithError("run through scripts/netns-run: the service binds UDP 5353 and multicasts");
        return;
    }
    double seconds = 60;
    if (const char* s = std::getenv("MIRAVA_IDLE_SECONDS")) seconds = std::strtod(s, nullptr);
    mv_base::log::Settings quiet;
    quiet.filter = "warn";
    mv_base::log::init(quiet);
    for (auto _ : state) {
        auto handle = mv_consumers::oscquery::start_oscquery_service(mv_base::CancelToken());
        if (!handle) {
            state.SkipWithError(mv_base::format_error_chain(handle.error()).c_str());
            return;
        }
        // Start-up and the announcements are behind us after 3 s.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = process_cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_IdleService)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
