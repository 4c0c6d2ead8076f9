// The whole session set-up (probe, handshake, both data sockets) against an
// in-process fake runtime on loopback: tens of milliseconds are expected.
#include <benchmark/benchmark.h>

#include "../omnicept/tests/fake_runtime.hpp"
#include "omnicept/connection.hpp"

namespace {

void run_sessions(benchmark::State& state, bool probe_first) {
    omnicept::testing::FakeRuntime fake(omnicept::testing::accepting_script());
    omnicept::ProtocolConfig settings;
    settings.host = "127.0.0.1";
    settings.port = fake.port;
    settings.probe_first = probe_first;
    for (auto _ : state) {
        auto connection = omnicept::connect_session(settings, "mirava");
        if (!connection.ok()) {
            state.SkipWithError(connection.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(connection);
    }
}

void BM_SessionWithProbe(benchmark::State& state) { run_sessions(state, true); }
void BM_SessionWithoutProbe(benchmark::State& state) { run_sessions(state, false); }

BENCHMARK(BM_SessionWithProbe)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SessionWithoutProbe)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
