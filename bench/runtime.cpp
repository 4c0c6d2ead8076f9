#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "mv_runtime/config.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/log.hpp"
#include "mv_formats/toml_read.hpp"

// The window parses and applies the configuration on every slider step, so a
// no-op parse + apply of a typical configuration must stay well under a
// frame: the target is 2 ms.

namespace {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

// Ten provider instances: two demos that fusion takes from, the rest enabled
// but owning nothing, so they are planned and marked off without hardware.
constexpr const char* kConfig = R"(
[fusion]
eye = "demo"
lip = "demo_2"
stale_ms = 500
tick_hz = 100

[providers.demo]
type = "demo"

[providers.demo_2]
type = "demo"

[providers.omnicept]
[providers.sranipal]
[providers.varjo]
[providers.livelink]
[providers.baballonia]
[providers.babble_frame]
[providers.mvruntime]
[providers.steamlink_eyes]

[adjustments.jaw]
targets = ["JawOpen"]
multiplier = 1.2

[adjustments.smile]
targets = ["MouthCornerPullLeft", "MouthCornerPullRight"]
bias = 0.05
range = "observed"
)";

void BM_NoOpParseAndApply(benchmark::State& state) {
    log::Settings quiet;
    quiet.filter = "warn";
    log::init(quiet);
    auto registry = mv_runtime::build_module_registry();
    auto document = parse_toml_document(kConfig);
    if (!document.ok()) {
        state.SkipWithError(format_error_chain(document.error()).c_str());
        return;
    }
    auto started = mv_runtime::Runtime::start(registry, mv_runtime::Config::parse(document.value(), *registry), false);
    if (!started.ok()) {
        state.SkipWithError(format_error_chain(started.error()).c_str());
        return;
    }
    mv_runtime::Runtime runtime = std::move(started).value();
    const size_t instances = runtime.config().providers.size() + runtime.config().consumers.size();

    bool all_empty = true;
    for (auto _ : state) {
        mv_runtime::Config config = mv_runtime::Config::parse(document.value(), *registry);
        auto report = runtime.apply(std::move(config));
        all_empty = all_empty && report.ok() && report->empty();
        benchmark::DoNotOptimize(report);
    }
    if (!all_empty) state.SkipWithError("an apply of the same configuration planned a change");
    state.counters["instances"] = static_cast<double>(instances);
    state.counters["running"] = static_cast<double>(runtime.running().size());
    std::move(runtime).stop();
    log::init(log::Settings{});
}
BENCHMARK(BM_NoOpParseAndApply)->Unit(benchmark::kMicrosecond);

}  // namespace
