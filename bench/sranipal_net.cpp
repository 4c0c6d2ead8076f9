// The SRanipal-net engine per 800 × 400 tracker frame: `prepare_input` with
// the fast kernels beside the portable scalar ones (targets: fast under 2 ms,
// bit-identical), one pipeline step (under 5 µs, no allocation), the network
// run of the converter's synthetic fixture install on one CPU thread (under
// 10 ms) and the whole `infer`, whose difference to the network run is the
// engine's own work (under 3 ms).

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "counting_new.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/engines/sranipal_net.hpp"
#include "sranipal_convert/convert.hpp"
#include "support/tvm_fixture.hpp"

namespace {

using namespace mv_providers;

// Measures the engine's stages apart and then together: preparing the input, one pipeline step on
// made-up outputs, the network run and the full inference. The frame is noise from a fixed seed,
// so each benchmark that takes one gets the same pixels and their times can be compared. The
// fixture model is converted on first use and its path is shared, while each engine benchmark
// loads an engine of its own before its timed loop.
mv_core::GrayFrame tracker_frame() {
    std::mt19937 rng(400);
    mv_core::GrayFrame f{std::vector<uint8_t>(800 * 400), 800, 400};
    for (auto& b : f.pixels) b = static_cast<uint8_t>(rng());
    return f;
}

// Both kernel sets run once on the same frame before timing starts, which checks the result and
// also uses the scratch storage once. For the portable set this compares the scalar code with
// itself.
void prepare(benchmark::State& state, SranipalKernels kernels) {
    const mv_core::GrayFrame frame = tracker_frame();
    SranipalScratch scratch;
    std::array<float, kSranipalInputValues> out{};
    std::array<float, kSranipalInputValues> portable{};
    prepare_input(frame, SranipalInput::Auto, false, portable, scratch, SranipalKernels::Portable);
    prepare_input(frame, SranipalInput::Auto, false, out, scratch, kernels);
    // The comparison is exact, with no tolerance. A mismatch marks the run as failed, and the
    // timed loop below then does no iterations.
    if (out != portable) state.SkipWithError("fast kernels differ from the scalar ones");
    for (auto _ : state) {
        prepare_input(frame, SranipalInput::Auto, false, out, scratch, kernels);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kernels == SranipalKernels::Fast ? std::string(sranipal_fast_kernels()) : "portable scalar");
}
void BM_PrepareInputFast(benchmark::State& state) { prepare(state, SranipalKernels::Fast); }
void BM_PrepareInputScalar(benchmark::State& state) { prepare(state, SranipalKernels::Portable); }
BENCHMARK(BM_PrepareInputFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareInputScalar)->Unit(benchmark::kMillisecond);

void BM_PipelineStep(benchmark::State& state) {
    SranipalPipeline pipeline;
    std::array<float, kSranipalRawOutputs> raw{};
    raw[0] = 0.9f;
    // The values climb in steps of 0.03 from 0 to 0.48 and start over at every multiple of 17: k =
    // 16 gives 0.48, k = 17 gives 0.
    for (size_t k = 1; k < raw.size(); ++k) raw[k] = 0.03f * static_cast<float>(k % 17);
    for (int i = 0; i < 30; ++i) pipeline.step(raw);  // past the warm-up
    // Taken after the 30 steps above, so anything they allocate is not counted.
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        // Element 3 starts at 0.09, goes to 0.6 and then alternates between 0.2 and 0.6, so no two
        // steps in a row get the same input.
        raw[3] = raw[3] > 0.5f ? 0.2f : 0.6f;
        auto r = pipeline.step(raw);
        auto w = shapes_to_expressions(r.shapes);
        benchmark::DoNotOptimize(w.data());
    }
    // A total over all iterations, not an average, so even a single allocation shows.
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_PipelineStep);

// The fixture install converted once into a temporary folder.
const std::string& fixture_model() {
    // A function-local static runs its initializer once, so later calls return the same path
    // without converting again.
    static const std::string path = [] {
        char tmpl[] = "/tmp/mirava-bench-XXXXXX";
        // mkdtemp fills in the name inside tmpl and returns a pointer to it, so the name is copied
        // into root before the array goes out of scope. A null result falls back to /tmp.
        const char* dir = ::mkdtemp(tmpl);
        const std::filesystem::path root = dir ? dir : "/tmp";
        sranipal_testing::write_install(root / "install", sranipal_testing::make_lip_fixture(39));
        const std::filesystem::path out = root / "sranipal_lip.onnx";
        auto done = sranipal_convert::convert_sranipal_model(root / "install", out);
        // A failed conversion is only printed here and the path is returned all the same; the
        // benchmark is skipped when fixture_engine cannot load a model from it.
        if (!done) std::fprintf(stderr, "conversion: %s\n", mv_base::format_error_chain(done.error()).c_str());
        return out.string();
    }();
    return path;
}

// A null result means that the error is already recorded in the state, so callers just return.
std::unique_ptr<SranipalNetEngine> fixture_engine(benchmark::State& state) {
    auto engine = load_sranipal_net_engine(fixture_model(), SranipalInput::Auto, false,
                                           BackendOptions{std::nullopt, 1, Backend::Cpu});
    if (!engine) {
        state.SkipWithError(mv_base::format_error_chain(engine.error()).c_str());
        return nullptr;
    }
    return engine.release_value();
}

// prepare_input plus the ONNX Runtime run: the network alone is this minus
// BM_PrepareInputFast.
void BM_RunNetwork(benchmark::State& state) {
    // Loading, and on first use the conversion, happens before the loop and is not timed.
    auto engine = fixture_engine(state);
    if (!engine) return;
    const mv_core::GrayFrame frame = tracker_frame();
    for (auto _ : state) {
        auto raw = engine->run_network(frame);
        if (!raw) state.SkipWithError(mv_base::format_error_chain(raw.error()).c_str());
        benchmark::DoNotOptimize(raw);
    }
}
BENCHMARK(BM_RunNetwork)->Unit(benchmark::kMillisecond);

void BM_Infer(benchmark::State& state) {
    auto engine = fixture_engine(state);
    if (!engine) return;
    // The same frame as in BM_RunNetwork, so subtracting that time leaves the engine's own work.
    const mv_core::GrayFrame frame = tracker_frame();
    for (auto _ : state) {
        auto sample = engine->infer(frame, 0.016f);
        if (!sample) state.SkipWithError(mv_base::format_error_chain(sample.error()).c_str());
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_Infer)->Unit(benchmark::kMillisecond);

}  // namespace
