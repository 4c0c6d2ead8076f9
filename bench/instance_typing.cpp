// Typing into the address field of a headset provider's instance page in a
// real window under Xvfb: one character pushed as the window system's text
// event, timed until the window has shown (swapped) the frame with it.
// Reported: p50 and p99 over the samples, and the process's CPU time from
// the push to that frame (the rasteriser's threads included).
//
// The loop waits as the program's own run loop does (blocking until input or
// a due frame), so the rasteriser's threads get the cores; a busy poll here
// would take one of the two from them.
//
// Two cadences:
// - typing: characters 60 to 140 ms apart, as a fast typist's are. Target:
//   p99 under one frame interval (33.3 ms).
// - after_frame: each character pushed the moment a frame has been shown
//   (here the caret's blink). The window shows at most one frame per 33.3 ms
//   interval, so this waits out the rest of that interval: the figure is the
//   interval plus the frame, by design, and is shown for what it bounds.
#include <time.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../mv-gui/controller/tests/fake_runtime.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/script.hpp"
#include "mv_gui/script_runner.hpp"
#include "bench_display.hpp"
#include "mirava_testing/peers.hpp"
#include "mv_ui/application.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mv_runtime;
using namespace mv_gui;

constexpr std::string_view kConfig = R"([providers.headset]
type = "mvruntime"
address = "192.168.1.40"
)";
constexpr std::string_view kAddressField = "tfw:providers.headset.address";


enum class Cadence { Typing, AfterFrame };

void BM_TypeIntoTheAddressField(benchmark::State& state, Cadence cadence) {
    static BenchDisplay display("1600x1000x24", true);
    if (!display.ok) {
        state.SkipWithError("no display and no Xvfb");
        return;
    }
    std::string pattern = "/tmp/mirava-bench-typing-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "mirava.toml") << kConfig;
    auto store = ConfigStore::load(dir / "mirava.toml", {});
    if (!store.ok()) std::abort();
    auto fake = std::make_unique<testing::FakeRuntime>();
    if (!fake->start_from(*store)) std::abort();
    fake->states[mv_runtime::ModuleKey::provider("headset")] = mv_core::ModuleState::running();

    std::vector<double> samples;
    {
        mv_ui::Application app;
        if (!app.start().ok() || !install_key_bindings(app.app()).ok()) {
            state.SkipWithError("the window system did not start");
            return;
        }
        app.app().set_global(WindowServices{&app.ui_executor(), &app.background(), nullptr, [&app] { app.quit(); }});
        RootStart start{false, std::nullopt, mv_ui::Instant{}, [&app] { app.app().request_repaint(); }};
        auto view = app.app().new_view<Root>(app.app(), std::move(fake), store.release_value(), std::move(start));
        view->selection = Selection::instance(mv_core::SectionKind::Provider, "headset");
        SdlRootWindow surface(app);
        mv_ui::WindowOptions options;
        options.size = {1240, 840};
        options.scale = 1;
        const auto weak = view.downgrade();
        auto handle = app.open_window(
            options, [&](mv_ui::FrameContext& cx) -> mv_ui::Element& { return render_root(view.get(), weak, surface, cx); });
        if (!handle.ok()) {
            state.SkipWithError("the window did not open");
            return;
        }
        surface.attach(*handle);
        if (auto* services = app.app().global<WindowServices>()) services->dispatcher = &app.window(*handle)->dispatcher();
        app.app().update(view, [](Root& root, mv_ui::Context<Root>& cx) { start_refresh(root, cx); });

        // No window manager runs under Xvfb: the window takes the input focus
        // itself, as it has it when the user types.
        SDL_SetWindowInputFocus(app.window(*handle)->sdl_window());
        ScriptRunner runner(app, *handle);
        runner.settle(2s);
        auto focus = parse_script_step("click " + std::string(kAddressField));
        if (!focus.ok() || !runner.run_step(*focus).ok()) {
            state.SkipWithError("the page has no address field");
            app.quit();
            return;
        }
        mv_ui::Window& window = *app.window(*handle);
        state.counters["window_active"] = surface.active() ? 1 : 0;
        int typed = 0;
        std::uint32_t rng = 12345;  // fixed seed: the same gaps each run
        std::vector<double> frame_cpu;
        auto wait_for_frame_after = [&](uint64_t shown) {
            const auto limit = std::chrono::steady_clock::now() + 2s;
            while (window.frames_shown() == shown && std::chrono::steady_clock::now() < limit) app.step(100ms);
            return window.frames_shown() != shown;
        };
        auto idle_until = [&](std::chrono::steady_clock::time_point until) {
            for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
                app.step(std::chrono::duration_cast<std::chrono::nanoseconds>(until - now));
        };
        for (auto _ : state) {
            state.PauseTiming();
            if (++typed % 40 == 0) {
                // Keep the text short: select it all and type over it.
                auto select = parse_script_step("key ctrl-a");
                if (select.ok()) (void)runner.run_step(*select);
            }
            if (cadence == Cadence::Typing) {
                rng = rng * 1664525u + 1013904223u;
                idle_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(60 + (rng >> 8) % 81));
            } else {
                wait_for_frame_after(window.frames_shown());
            }
            state.ResumeTiming();
            const uint64_t shown = window.frames_shown();
            SDL_Event e{};
            e.type = SDL_TEXTINPUT;
            e.text.windowID = window.id();
            e.text.text[0] = 'a' + char(typed % 26);
            timespec c0{}, c1{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
            const auto t0 = std::chrono::steady_clock::now();
            SDL_PushEvent(&e);
            if (!wait_for_frame_after(shown)) {
                state.SkipWithError("the typed character was never shown");
                break;
            }
            samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
            frame_cpu.push_back(double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6);
        }
        std::sort(frame_cpu.begin(), frame_cpu.end());
        if (!frame_cpu.empty()) state.counters["frame_cpu_p50_ms"] = frame_cpu[frame_cpu.size() / 2];
        app.quit();
        view->runtime.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK_CAPTURE(BM_TypeIntoTheAddressField, typing, Cadence::Typing)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TypeIntoTheAddressField, after_frame, Cadence::AfterFrame)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
