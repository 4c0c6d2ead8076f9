/*
 * Runs a lip engine on a thread of its own. spawn_inference_thread moves the engine, the frame
 * watch and the context into the thread; the loop there waits for a newer frame, passes it to the
 * preview, infers, and sends a lip sample or a degraded status. Inference errors do not end the
 * loop, only its cancel token does.
 */
#include "mv_providers/engines/inference_thread.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "mv_base/log.hpp"
#include "mv_core/throttled_warning.hpp"
#include "mv_core/watch_reads.hpp"
#include "mv_base/thread.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_providers::engines";
// Bounds one wait for a frame, so that a silent camera cannot keep the loop from looking at its
// cancel token.
constexpr std::chrono::milliseconds kFrameWait{200};

// Seconds as a 32-bit float, whole seconds and the nanoseconds apart.
float seconds_between(std::chrono::steady_clock::time_point earlier, std::chrono::steady_clock::time_point later) {
    // A clock pair in the wrong order counts as no time passed, never as a negative step.
    if (later < earlier) return 0.0f;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
    // For example, 2.5 s splits into 2 and 500,000,000 ns, which gives 2.0f + 0.5f.
    return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

void run_inference(std::unique_ptr<Engine> engine, const GrayFrameWatch& frames, const ProviderContext& context) {
    log::info(kTarget, "{}: lip engine '{}' ready", context.instance_id, engine->name());

    uint64_t seen = 0;
    std::optional<std::chrono::steady_clock::time_point> previous;
    std::optional<ModuleStatus> last_status;
    // A model that fails on every frame would otherwise warn 30 times a second.
    ThrottledWarning failure_warning(kTarget);
    while (!context.stop_token.is_cancelled()) {
        FrameWaitResult got = wait_newer_frame(frames, seen, kFrameWait);
        if (got.kind == FrameWaitResult::Kind::TimedOut) continue;
        // Taken over before the Empty check, so that the next wait asks for something newer than
        // this version even when it held no frame.
        seen = got.version;
        if (got.kind == FrameWaitResult::Kind::Empty) continue;

        const auto now = std::chrono::steady_clock::now();
        // The first frame has no predecessor and gets a step of 0. Failed frames move `previous`
        // on as well, so the step runs from the last frame tried, not from the last good one.
        const float dt = previous ? seconds_between(*previous, now) : 0.0f;
        if (context.camera_preview && !preview_paused.load(std::memory_order_relaxed)) {
            context.camera_preview->send(got.frame);
        }

        Result<LipSample> sample = engine->infer(got.frame, dt);
        if (!sample) {
            const Error& error = sample.error();
            failure_warning.warn(now, "{}: lip inference: {}", context.instance_id, error);
            ModuleStatus status = ModuleStatus::degraded("inference error: " + error.message());
            // Only a change is sent: the same status for 100 frames in a row goes out once.
            // `last_status` starts empty and differs from any status, so the first frame always
            // reports.
            if (last_status != status) {
                context.send_status(TrackingCapability::Lip, status);
                last_status = std::move(status);
            }
        } else {
            ModuleStatus status = engine->status();
            if (last_status != status) {
                context.send_status(TrackingCapability::Lip, status);
                last_status = std::move(status);
            }
            context.send_lip_sample(*sample);
        }
        previous = now;
    }
    // The engine (and its ONNX Runtime session) goes first, on this thread.
    engine.reset();
}

}  // namespace

void InferenceThread::stop() { m_thread.stop_and_join(); }

Result<InferenceThread> spawn_inference_thread(std::unique_ptr<Engine> engine, GrayFrameWatch frames,
                                               ProviderContext context) {
    // The thread's own token is a child of the context's, so that stopping
    // the handle ends the inference and nothing else.
    CancelToken stop = context.stop_token.child();
    context.stop_token = stop;
    std::string name = context.instance_id + "-lip-inference";
    InferenceThread handle;
    handle.m_thread = MV_TRY_CONTEXT(spawn_thread(
                                         std::move(name),
                                         [engine = std::move(engine), frames = std::move(frames),
                                          context = std::move(context)]() mutable {
                                             // The lambda is mutable so that the engine can be
                                             // moved out of it; run_inference then owns the engine
                                             // and destroys it on this thread.
                                             run_inference(std::move(engine), frames, context);
                                         },
                                         std::move(stop)),
                                     "spawn inference thread");
    return handle;
}

}  // namespace mv_providers
