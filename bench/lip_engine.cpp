// Lip inference: the Babble engine's own work per frame (resize, tensor,
// output search, filters, table; target under 1 ms over the model run) shown
// beside a raw ONNX Runtime run of the same Babble-shaped model, which the
// program writes itself; and the inference thread's reaction time, from a
// frame published to `infer` called (target p50 under 100 µs).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include "mirava_testing/onnx_model.hpp"
#include "mv_core/module.hpp"
#include "mv_providers/engines/babble.hpp"
#include "mv_providers/engines/inference_thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// "x.1" [1, 1, 224, 224] flattened into "1210": the model's own cost is a
// copy, so the engine's figure is almost all its own work.
const std::string& model_path() {
    // The static's initialiser runs once, on the first call, so both users of the model share one
    // file and writing it happens before their loops. mkdtemp fills in the array in place and
    // returns a pointer into it, so the path is copied into a string before the array goes away.
    // If no directory can be made, the model goes straight into /tmp.
    static const std::string path = [] {
        char tmpl[] = "/tmp/mirava-bench-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        const std::string p = std::string(dir ? dir : "/tmp") + "/face.onnx";
        mirava_testing::onnx::flatten_model("x.1", {1, 1, 224, 224}, "1210").write(p);
        return p;
    }();
    return path;
}

// A camera view as the VIVE tracker gives it, so the resize does real work.
mv_core::GrayFrame camera_frame(uint8_t seed) {
    mv_core::GrayFrame f{std::vector<uint8_t>(400 * 400), 400, 400};
    // The sum wraps at 256: seed 3 gives 3, 10, 17 and so on. Two different seeds below 256 give
    // frames that differ in each pixel.
    for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint8_t>(i * 7 + seed);
    return f;
}

// Marks the benchmark as failed on a non-null status and frees it; null means success. The caller
// carries on afterwards, but an error noted before the loop makes the loop run zero times.
void check(const OrtApi* api, OrtStatus* status, benchmark::State& state) {
    if (!status) return;
    // The text belongs to the status, so it has to be read before the release.
    state.SkipWithError(api->GetErrorMessage(status));
    api->ReleaseStatus(status);
}

void BM_RawOnnxRuntimeRun(benchmark::State& state) {
    const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    OrtValue* input = nullptr;
    check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env), state);
    check(api, api->CreateSessionOptions(&options), state);
    // One thread keeps the hand-off to a worker pool out of the baseline.
    check(api, api->SetIntraOpNumThreads(options, 1), state);
    check(api, api->CreateSession(env, model_path().c_str(), options, &session), state);
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), state);
    std::vector<float> values(224 * 224, 0.5f);
    const int64_t shape[] = {1, 1, 224, 224};
    // The tensor borrows the buffer of `values` rather than copying it, so `values` must outlive
    // `input` and must not be resized. The length is in bytes: 224 * 224 floats of 4 bytes make
    // 200,704, which matches the shape.
    check(api,
          api->CreateTensorWithDataAsOrtValue(memory, values.data(), values.size() * sizeof(float), shape, 4,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input),
          state);
    const char* in_names[] = {"x.1"};
    const char* out_names[] = {"1210"};
    for (auto _ : state) {
        // A null output asks the runtime to allocate the result, so each iteration owns a new
        // value and must release it. That allocation and release are part of the measured time.
        OrtValue* output = nullptr;
        check(api, api->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output), state);
        float* data = nullptr;
        if (output) check(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)), state);
        benchmark::DoNotOptimize(data);
        if (output) api->ReleaseValue(output);
    }
    // The handles start as null, so those that were not created are skipped. The environment goes
    // last because the session was made from it.
    if (input) api->ReleaseValue(input);
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
    if (options) api->ReleaseSessionOptions(options);
    if (env) api->ReleaseEnv(env);
}
BENCHMARK(BM_RawOnnxRuntimeRun)->Unit(benchmark::kMicrosecond);

void BM_BabbleEngineInfer(benchmark::State& state) {
    auto engine = mv_providers::load_babble_engine(model_path(), false, {std::nullopt, 1, mv_providers::Backend::Cpu});
    if (!engine) {
        static std::string message;
        message = mv_base::format_error_chain(engine.error());
        state.SkipWithError(message.c_str());
        return;
    }
    const mv_core::GrayFrame frames[] = {camera_frame(0), camera_frame(1)};
    size_t n = 0;
    for (auto _ : state) {
        // The low bit of the counter alternates the two frames (0, 1, 0, ...), so consecutive
        // calls don't see the same picture.
        auto sample = (*engine)->infer(frames[n++ & 1], 0.01f);
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_BabbleEngineInfer)->Unit(benchmark::kMicrosecond);

// Notes when `infer` is called and lets the publisher go on.
class ProbeEngine final : public mv_core::Engine {
public:
    std::string_view name() const override { return "probe"; }
    mv_base::Result<mv_core::LipSample> infer(const mv_core::GrayFrame&, float) override {
        std::lock_guard lock(m_lock);
        // The time and the count change under one lock, so a waiter sees a matching pair.
        m_called = Clock::now();
        ++m_calls;
        m_wake.notify_all();
        return mv_core::LipSample{};
    }
    mv_core::ModuleStatus status() const override { return mv_core::ModuleStatus::active(); }

    // The time of call number `calls`, waiting up to a second for it.
    std::optional<Clock::time_point> wait_call(uint64_t calls) {
        std::unique_lock lock(m_lock);
        // The condition is on the count, so a call made before the wait began is found at once and
        // no wake-up is lost. Just the latest call's time is kept, so the publisher must wait for
        // one call before it sends the next frame.
        if (!m_wake.wait_for(lock, std::chrono::seconds(1), [&] { return m_calls >= calls; })) return std::nullopt;
        return m_called;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_calls = 0;
    Clock::time_point m_called;
};

void BM_FramePublishedToInfer(benchmark::State& state) {
    auto owned = std::make_unique<ProbeEngine>();
    // Taken before ownership moves to the inference thread; it is used in the loop alone, before
    // the thread is stopped.
    ProbeEngine* probe = owned.get();
    auto [sender, receiver] = mv_base::make_channel<mv_core::ProviderEvent>();
    mv_core::ProviderContext context;
    context.events = std::move(sender);
    context.instance_id = "bench";
    context.capabilities = mv_core::CapabilitySet::lip();
    // Starts without a frame, so there is nothing to infer from until the first send.
    mv_core::GrayFrameWatch frames(std::nullopt);
    auto thread = mv_providers::spawn_inference_thread(std::move(owned), frames, context);
    if (!thread) {
        state.SkipWithError("spawn inference thread");
        return;
    }
    const mv_core::GrayFrame frame = camera_frame(3);
    std::vector<double> latencies;
    uint64_t calls = 0;
    for (auto _ : state) {
        // Taken before the send, so the cost of publishing counts towards the latency.
        const auto published = Clock::now();
        frames.send(frame);
        const auto called = probe->wait_call(++calls);
        if (!called) {
            state.SkipWithError("infer was not called within a second");
            break;
        }
        const std::chrono::duration<double> took = *called - published;
        // Manual timing takes seconds, while the samples are kept in microseconds: 0.00005 s is
        // stored as 50.
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1e6);
        // Empties the event queue so that it doesn't grow over the run; this comes after the
        // iteration's time is fixed and adds nothing to it.
        while (receiver.try_recv().has_value()) {
        }
    }
    thread->stop();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        // The index stays below the size for any non-empty list: 200 samples give index 198, a
        // single one gives 0.
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(BM_FramePublishedToInfer)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
