// The window's controller on the UI thread. Targets: the effective
// configuration from the cache and the per-frame pending check on a 200-key
// configuration under 20 µs each without a parse; `poll_file` inside its
// second under 100 ns without an allocation; one edit through apply and save
// of a 300-line file that restarts the `vrchat` consumer, p50 and p95
// reported (a module stuck in its stop would add up to its 2 s stop wait).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "counting_new.hpp"
#include "mv_gui/controller.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using mv_runtime::ApplyReport;
using mv_runtime::Config;
using mv_runtime::ConfigStore;
using mv_gui::Controller;
using mv_gui::RuntimeControl;

// A folder that lives as long as the object. The benchmarks declare it first, so it is destroyed
// last, after the controller whose file lies in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mirava-bench-ctl-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // With the error_code overload a failed removal is ignored and cannot throw from the
        // destructor.
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A runtime that takes every configuration and counts the parses made for
// the controller (each parse asks for the registry).
class CountingRuntime final : public RuntimeControl {
public:
    CountingRuntime() : m_registry(mv_runtime::build_module_registry()) {}
    // Mutable because registry() is const and still has to count.
    mutable int registry_reads = 0;
    // Keeps the configuration and reports success without starting or stopping a module, so
    // config() returns whatever was applied last.
    mv_base::Result<ApplyReport> apply(Config config) override {
        m_config = std::move(config);
        return ApplyReport{};
    }
    mv_base::Result<ApplyReport> apply_provider_override(ConfigStore&, std::string_view, std::string_view,
                                                         mv_formats::TomlValue) override {
        return ApplyReport{};
    }
    // The count rises on every call, so a benchmark takes the difference between two readings
    // rather than the total.
    const mv_core::ModuleRegistry& registry() const override {
        ++registry_reads;
        return *m_registry;
    }
    const Config& config() const override { return m_config; }
    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const override { return m_snapshots; }
    const mv_core::GrayFrameWatch& camera_watch() const override { return m_camera; }
    const mv_base::CancelToken& stop_token() const override { return m_stop; }
    mv_runtime::ModuleStates module_states() const override { return {}; }
    std::optional<mv_runtime::ProviderStatusEntry> provider_statuses(std::string_view) const override { return {}; }
    void stop() override {}

private:
    std::shared_ptr<const mv_core::ModuleRegistry> m_registry;
    Config m_config;
    mv_base::Watch<mv_core::TrackingSnapshot> m_snapshots{mv_core::TrackingSnapshot::initial({})};
    mv_core::GrayFrameWatch m_camera{std::nullopt};
    mv_base::CancelToken m_stop;
};

// 40 rules of five keys each: 200 keys.
std::string rules_file() {
    std::string text = "[providers.demo]\ntype = \"demo\"\n";
    for (int i = 0; i < 40; ++i)
        text += fmt::format("\n# rule {}\n[adjustments.rule{}]\ntargets = [\"JawOpen\"]\nmultiplier = 1.5\n"
                            "bias = 0.0\nrange = \"observed\"\nenabled = true\n",
                            i, i);
    return text;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before load
// reads it. The clock is passed in so that a benchmark can decide what time the controller sees.
Controller open(const fs::path& path, const std::string& text, Controller::Clock clock) {
    std::ofstream(path, std::ios::binary) << text;
    return Controller(ConfigStore::load(path, {}).value(), std::move(clock));
}

void BM_EffectiveConfigCacheHit(benchmark::State& state) {
    TempFolder folder;
    CountingRuntime runtime;
    Controller controller = open(folder.path() / "mirava.toml", rules_file(), std::chrono::steady_clock::now);
    // The first call has to parse, and doing it here fills the cache before the loop.
    benchmark::DoNotOptimize(&controller.effective_config(runtime));
    // Read after the warming call, so the counter below covers the loop alone and is 0 when every
    // call is a hit.
    const int parses = runtime.registry_reads;
    for (auto _ : state) benchmark::DoNotOptimize(&controller.effective_config(runtime));
    state.counters["parses"] = runtime.registry_reads - parses;
}
BENCHMARK(BM_EffectiveConfigCacheHit)->Unit(benchmark::kMicrosecond);

// No runtime is involved, since the check takes none, and nothing is edited between calls, so each
// iteration asks about the same state.
void BM_PendingCheck(benchmark::State& state) {
    TempFolder folder;
    Controller controller = open(folder.path() / "mirava.toml", rules_file(), std::chrono::steady_clock::now);
    for (auto _ : state) benchmark::DoNotOptimize(controller.change_pending());
}
BENCHMARK(BM_PendingCheck)->Unit(benchmark::kMicrosecond);

void BM_PollFileInsideItsSecond(benchmark::State& state) {
    TempFolder folder;
    CountingRuntime runtime;
    // The clock stands still, so every call falls inside the second.
    const auto now = std::chrono::steady_clock::now();
    Controller controller = open(folder.path() / "mirava.toml", rules_file(), [now] { return now; });
    // Read after the file has been written and loaded, so that work is not counted. The counter
    // reported is the total over all iterations, not a figure per call.
    const uint64_t allocations = g_allocations.load();
    for (auto _ : state) controller.poll_file(runtime);
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - allocations);
}
BENCHMARK(BM_PollFileInsideItsSecond);

// 30 commented sections of ten lines each around the two live modules.
std::string three_hundred_lines(uint16_t port) {
    std::string text = fmt::format(
        "# mirava settings\n[providers.demo]\ntype = \"demo\"\n\n[consumers.vrchat]\nhost = \"127.0.0.1\"\n"
        "port = {}  # a port nobody listens on\n",
        port);
    // Each pass adds ten lines, counting the blank one, so 29 passes and the seven lines above
    // make 297. The comments and the array spread over several lines give the edit more to work
    // through than bare keys would.
    for (int i = 0; i < 29; ++i)
        text += fmt::format("\n# rule number {}\n[adjustments.r{}]\ntargets = [\n  \"JawOpen\", # jaw\n]\n"
                            "multiplier = 1.5\nbias = 0.0\nenabled = true\n# end of rule {}\n",
                            i, i, i);
    return text;
}

void BM_EditApplyAndSaveRestartingVrchat(benchmark::State& state) {
    TempFolder folder;
    const fs::path path = folder.path() / "mirava.toml";
    // The starting port, 39001, is neither of the two the loop switches between, so the first edit
    // is already a real change.
    std::ofstream(path, std::ios::binary) << three_hundred_lines(39001);
    auto store = ConfigStore::load(path, {}).value();
    auto registry = mv_runtime::build_module_registry();
    auto runtime = mv_runtime::Runtime::start(registry, store.current_config(*registry).value(), false).value();
    // The running modules already match the file at this point, so the first edit starts from a
    // state with nothing left to apply.
    store.mark_applied();
    // The runtime itself stays owned by this function, which stops it at the end. The controller
    // is handed this wrapper on each edit.
    mv_gui::LiveRuntime live(runtime);
    Controller controller(std::move(store));
    std::vector<double> micros;
    int64_t port = 39002;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed call covers the whole path of an edit: the key is changed, the configuration
        // is applied to the live runtime and the file is saved.
        controller.set_setting(live, "Changed port", {"consumers", "vrchat", "port"}, port);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // The port alternates between 39002 and 39003, because setting the same value again would
        // leave the consumer with nothing to restart for.
        port = port == 39002 ? 39003 : 39002;
    }
    // A missing status counts as a failure too. Only the state after the last edit is looked at.
    if (!controller.status() || controller.status()->error) state.SkipWithError("the edit was not applied");
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With the 50 iterations set below, p50 is micros[25] and p95 is micros[47], the third slowest
    // edit.
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
    std::move(runtime).stop();
}
// The iteration count is fixed because each pass restarts a real consumer and may wait for it to
// stop. It also keeps the number of samples behind the percentiles the same from run to run.
BENCHMARK(BM_EditApplyAndSaveRestartingVrchat)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
