/*
 * Measures motion at two levels, and the hand-over between threads. The first benchmark drives an
 * Animator directly, and the second runs the same kind of motion through a headless driver's
 * frames; both advance a simulated clock by 1/144 s per frame, so the motion does not depend on
 * the machine's speed. The third uses real threads and the real clock, passing one task at a time
 * from a pool to the UI executor.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_ui/driver.hpp"
#include "mv_ui/executor.hpp"

#include "counting_new.hpp"

namespace {

using namespace mv_ui;
using namespace std::chrono_literals;

constexpr int kAnimated = 200;

// 200 springs and 200 colour transitions, all moving, stepped once per
// frame at 144 frames a second (targets change every 300 and 150 ms).
void BM_AnimatorFrame(benchmark::State& state) {
    Animator animator;
    const SpringConfig config;
    std::uint64_t frame = 0;
    Instant now{0};
    std::uint64_t allocations = 0, frames = 0;
    for (auto _ : state) {
        ++frame;
        now += std::chrono::nanoseconds(1'000'000'000 / 144);
        const auto before = g_allocations.load(std::memory_order_relaxed);
        animator.begin_frame(frame, now);
        // Whole periods elapsed, odd or even, pick the target. At 450 ms the springs are in period
        // 1 and the colours in period 3, so they head for 1 and white; at 650 ms, in periods 2 and
        // 4, for 0 and black.
        const bool far = (now / 300ms) % 2 == 1;
        const bool light = (now / 150ms) % 2 == 1;
        float sum = 0;
        for (int i = 0; i < kAnimated; ++i) {
            // Springs use keys 1 to 200 and transitions 100000 to 100199, so the two never share a
            // key in the one animator.
            sum += animator.spring(std::uint64_t(i) + 1, config, far ? 1.0f : 0.0f);
            sum += animator.transition(std::uint64_t(i) + 100000, light ? kWhite : kBlack, 100ms, false).r;
        }
        animator.end_frame();
        benchmark::DoNotOptimize(sum);
        // The first two frames are not counted, which keeps storage grown at the start out of the
        // figure.
        if (frame > 2) {
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
            ++frames;
        }
    }
    // A run of one or two iterations counts no frames, hence the guard against dividing by zero.
    state.counters["allocs_per_frame"] = frames ? double(allocations) / double(frames) : 0;
}
BENCHMARK(BM_AnimatorFrame)->Unit(benchmark::kMicrosecond);

// The same motion through whole frames of the headless driver: 200 switch
// knobs on springs and 200 buttons with fill transitions, built, animated
// and laid out.
void BM_AnimatedTreeFrame(benchmark::State& state) {
    App app;
    HeadlessDriver d(app, {1200, 800});
    bool on = false;
    d.set_root([&](FrameContext&) -> Element& {
        Element& root = div().flex_row().flex_wrap();
        for (int i = 0; i < kAnimated; ++i) {
            Element& knob = div().id("knob").absolute().top(px(2)).size(px(16));
            // The knob travels from 2 px to 18 px, leaving 2 px at either end of the 36 px switch;
            // v = 0.5 puts it at 10 px.
            with_spring(knob, "knob", SpringConfig{}, on ? 1.0f : 0.0f, [](Element& k, float v) { k.left(px(2 + 16 * v)); });
            root.child(div().id("sw", std::uint32_t(i)).w(px(36)).h(px(20)).relative().child(knob));
            root.child(div().id("btn", std::uint32_t(i)).w(px(20)).h(px(20)).transition_colors(100ms).bg(on ? kWhite : kBlack));
        }
        return root;
    });
    d.frame();
    int n = 0;
    for (auto _ : state) {
        // Flips the targets every 40 frames, about 278 ms of simulated time.
        if (++n % 40 == 0) on = !on;
        d.clock().advance(std::chrono::nanoseconds(1'000'000'000 / 144));
        d.frame();
    }
}
BENCHMARK(BM_AnimatedTreeFrame)->Unit(benchmark::kMicrosecond);

// A post from a pool thread to its run on the UI thread, which sleeps on a
// condition variable between posts, as the headless loop does.
void BM_PoolPostToUiRun(benchmark::State& state) {
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    BackgroundExecutor pool(2);
    std::vector<double> latencies_us;
    latencies_us.reserve(100000);
    for (auto _ : state) {
        // The posted task refers to this local, so the iteration must not end before the task has
        // set it.
        std::atomic<bool> ran{false};
        pool.spawn([poster = ui.poster(), &ran, &latencies_us](const mv_base::CancelToken&) {
            // Taken on the pool thread just before the post, so the percentiles leave out the time
            // spawn takes.
            const auto t0 = std::chrono::steady_clock::now();
            poster.post([t0, &ran, &latencies_us] {
                latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                ran = true;
            });
        });
        while (!ran) {
            // The wait may end without the task having arrived; the loop then checks ran again.
            waker->wait(100ms);
            ui.run_pending();
        }
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    // Needs the sorted order. The index is rounded down: with 1000 samples, 0.99 picks index 989.
    auto at = [&](double q) { return latencies_us.empty() ? 0.0 : latencies_us[std::size_t(q * double(latencies_us.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}
// Real time is used because the CPU time of a sleeping thread would miss the wait.
BENCHMARK(BM_PoolPostToUiRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
