// Text with the real fonts: a frame's 300 runs measured from the cache, a
// first measurement of a 40-character run, and the atlas build at start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mv_ui/fonts.hpp"

namespace {

// Built on the first call and then shared by the measuring benchmarks, so neither times the atlas
// build. A failure ends the program, since there is nothing to measure without fonts.
mv_ui::FontRegistry& fonts() {
    static std::unique_ptr<mv_ui::FontRegistry> r = [] {
        auto made = mv_ui::FontRegistry::create({});
        if (!made) {
            std::fprintf(stderr, "fonts: %s\n", made.error().message().c_str());
            std::abort();
        }
        std::printf("atlas build at start (sizes 9-22 px, three weights, two families): %.1f ms\n",
                    double(made.value()->build_time().count()) / 1e6);
        return std::move(made).value();
    }();
    return *r;
}

std::vector<std::string> frame_runs() {
    std::vector<std::string> runs;
    // The index makes every run different, so 300 separate texts are measured; the last is
    // "MouthCornerPull299 0.93", from 2093 % 1000.
    for (int i = 0; i < 300; ++i) runs.push_back("MouthCornerPull" + std::to_string(i) + " 0." + std::to_string(i * 7 % 1000));
    return runs;
}

void BM_Measure300RunsFromCache(benchmark::State& state) {
    mv_ui::FontMeasurer m(fonts());
    const auto runs = frame_runs();
    mv_ui::TextStyle s;
    s.size = 13;
    // Fills the cache before timing starts. The timed loop has to use the same texts, style and
    // width to find these entries.
    for (const auto& r : runs) m.measure(r, s, INFINITY);
    for (auto _ : state) {
        float total = 0;
        for (const auto& r : runs) total += m.measure(r, s, INFINITY).width;
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_Measure300RunsFromCache)->Unit(benchmark::kMicrosecond);

void BM_FirstMeasure40Chars(benchmark::State& state) {
    mv_ui::FontMeasurer m(fonts());
    mv_ui::TextStyle s;
    s.size = 13;
    s.tabular_figures = true;
    std::string run = "Eye Left Openness 0.8125 (smoothed) xyz.";
    // Counts in base 26 through the letters at 36 to 38, with 37 changing fastest; n = 27 gives
    // "abb". The length stays at 40, and 17,576 different runs pass before the first comes round
    // again.
    std::uint64_t n = 0;
    for (auto _ : state) {
        // A run the cache has not seen: its last characters change every time.
        run[37] = char('a' + n % 26);
        run[38] = char('a' + (n / 26) % 26);
        run[36] = char('a' + (n / 676) % 26);
        ++n;
        benchmark::DoNotOptimize(m.measure(run, s, INFINITY).width);
    }
}
BENCHMARK(BM_FirstMeasure40Chars)->Unit(benchmark::kNanosecond);

// Creates and destroys its own registry each time instead of using the shared one, which is built
// only once.
void BM_AtlasBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto r = mv_ui::FontRegistry::create({});
        benchmark::DoNotOptimize(r.ok());
    }
}
BENCHMARK(BM_AtlasBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
