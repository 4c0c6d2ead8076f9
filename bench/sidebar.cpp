// The sidebar as the root view draws it every repaint: 12 instance rows (ten
// running providers that report three to five metrics each, two consumers),
// both tracking lines with an owner, built and laid out in the headless
// driver at 1600 × 1000.
//
// Target: build and layout together under 0.5 ms a frame. Reported: heap
// allocations per frame, which stay flat from the first thousand frames to
// the last of 10,000.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "counting_new.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_gui/sidebar.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_ui/driver.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;

// Draws the sidebar headlessly from a runtime whose answers stay fixed, so every frame has the
// same rows to show. The fixture writes a configuration, loads it, gives the parsed result to
// StillRuntime and the store to Root, then draws through the driver. Both benchmarks call frame()
// and compare g_allocations around it. This count shapes both the configuration text and the
// runtime's states, which must name the same providers, demo_0 to demo_9.
constexpr int kProviders = 10;
// One sixtieth of a second, rounded to whole nanoseconds; it moves the driver's clock and is not
// waited for.
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);

// The running system as the sidebar reads it; nothing is ever applied.
class StillRuntime final : public RuntimeControl {
public:
    // The names made here must match the sections that the Sidebar fixture writes, since states
    // and statuses are looked up by name.
    explicit StillRuntime(Config config)
        : m_registry(build_module_registry()), m_config(std::move(config)) {
        for (int i = 0; i < kProviders; ++i) {
            const std::string name = fmt::format("demo_{}", i);
            m_states[mv_runtime::ModuleKey::provider(name)] = mv_core::ModuleState::running();
            ProviderStatusEntry entry{mv_core::ModuleStatus::active(), mv_core::ModuleStatus::degraded("noisy"), {}};
            std::vector<mv_core::Metric> metrics = {{"fps", mv_core::MetricValue::of_number(60)},
                                                    {"rtt", mv_core::MetricValue::of_milliseconds(12.5)},
                                                    {"drops", mv_core::MetricValue::of_number(i)}};
            // The two conditions vary the row length: demo_0 and demo_6 keep three metrics,
            // demo_1, demo_5 and demo_7 get both extras for five, and the other five providers
            // have four.
            if (i % 2) metrics.push_back({"link", mv_core::MetricValue::of_text("wifi 6 (5 GHz)")});
            if (i % 3) metrics.push_back({"load", mv_core::MetricValue::of_percent(4.2)});
            entry.metrics = MetricsReport{{}, std::move(metrics)};
            m_statuses.emplace(name, std::move(entry));
        }
        m_states[mv_runtime::ModuleKey::consumer("vrchat")] = mv_core::ModuleState::running();
        // A failed consumer puts an error text among the running rows.
        m_states[mv_runtime::ModuleKey::consumer("vrchat_2")] = mv_core::ModuleState::failed("osc: sending: network unreachable", {});
    }

    // The configuration passed in is dropped and an empty report is returned as success, so
    // config() keeps answering with the one from construction.
    mv_base::Result<ApplyReport> apply(Config) override { return ApplyReport{}; }
    mv_base::Result<ApplyReport> apply_provider_override(ConfigStore&, std::string_view, std::string_view,
                                                         mv_formats::TomlValue) override {
        return ApplyReport{};
    }
    const mv_core::ModuleRegistry& registry() const override { return *m_registry; }
    const Config& config() const override { return m_config; }
    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const override { return m_snapshots; }
    const mv_core::GrayFrameWatch& camera_watch() const override { return m_camera; }
    const mv_base::CancelToken& stop_token() const override { return m_stop; }
    FusionOwners owners() const override { return {std::string("demo_0"), std::string("demo_1")}; }
    // Returned by value, so a call copies the states; whatever that copy allocates during a frame
    // is part of the frame's count.
    ModuleStates module_states() const override { return m_states; }
    std::optional<ProviderStatusEntry> provider_statuses(std::string_view name) const override {
        auto found = m_statuses.find(name);
        // A name without an entry, such as a consumer's, gives no value instead of an error.
        if (found == m_statuses.end()) return std::nullopt;
        return found->second;
    }
    void stop() override {}

private:
    std::shared_ptr<const mv_core::ModuleRegistry> m_registry;
    Config m_config;
    ModuleStates m_states;
    // The transparent comparator lets find() take a string_view directly; with the default one the
    // lookup would need a std::string built first.
    std::map<std::string, ProviderStatusEntry, std::less<>> m_statuses;
    mv_base::Watch<mv_core::TrackingSnapshot> m_snapshots{mv_core::TrackingSnapshot::initial(mv_core::Instant{})};
    mv_core::GrayFrameWatch m_camera{std::nullopt};
    mv_base::CancelToken m_stop;
};

struct Sidebar {
    Sidebar() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-bench-sidebar-XXXXXX").string();
        // A constructor has no benchmark state to report to, so a failed setup step ends the
        // process.
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::string text;
        for (int i = 0; i < kProviders; ++i) text += fmt::format("[providers.demo_{}]\ntype = \"demo\"\n\n", i);
        text += "[consumers.vrchat]\ntype = \"vrchat\"\n\n[consumers.vrchat_2]\ntype = \"vrchat\"\nport = 9100\n\n";
        text += "[adjustments.JawOpen]\ntargets = [\"JawOpen\"]\nmultiplier = 1.5\n";
        std::ofstream(dir / "mirava.toml", std::ios::binary) << text;
        auto store = ConfigStore::load(dir / "mirava.toml", {});
        if (!store.ok()) std::abort();
        // The configuration is read from the store before release_value() hands the store to Root.
        auto config = store->current_config(*build_module_registry());
        if (!config.ok()) std::abort();
        auto runtime = std::make_unique<StillRuntime>(std::move(*config));
        root = app.new_view<Root>(std::move(runtime), store.release_value());
        // These repeat the pair of statuses that StillRuntime gives each provider, set by hand so
        // that they are in place before the first frame.
        root->get().shown_status[0].shown = mv_core::ModuleStatus::active();
        root->get().shown_status[1].shown = mv_core::ModuleStatus::degraded("noisy");
        // Selects a provider that exists in the configuration, so one row is drawn as selected.
        root->get().selection = Selection::instance(mv_core::SectionKind::Provider, "demo_3");
        // The callback keeps this and reads root on each frame, so the fixture must stay at one
        // address, and no frame may be drawn once root is reset.
        driver.set_root([this](mv_ui::FrameContext&) -> mv_ui::Element& {
            return mv_ui::div().id("root").w_full().h_full().flex_row().child(
                render_sidebar(root->get(), root->downgrade()));
        });
        // Three frames run before any counting, so the cost of the first builds stays out of the
        // figures.
        for (int i = 0; i < 3; ++i) frame();
    }
    ~Sidebar() {
        // The view is released before its folder is removed, and while app and driver still exist.
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void frame() {
        // The clock moves first, so each frame is drawn at a later time than the one before.
        driver.clock().advance(kFrame);
        driver.frame();
    }

    std::filesystem::path dir;
    mv_ui::App app;
    // Declared after app because it is constructed with it; members are destroyed in reverse, so
    // the driver also goes first.
    mv_ui::HeadlessDriver driver{app, {1600, 1000}};
    // Optional because the view can only be made in the constructor body, once the store has
    // loaded.
    std::optional<mv_ui::View<Root>> root;
};

void BM_SidebarFrame(benchmark::State& state) {
    Sidebar sidebar;
    // Read after the fixture is built, so only the frames of the timed loop are counted.
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) sidebar.frame();
    state.counters["allocs_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
}
BENCHMARK(BM_SidebarFrame)->Unit(benchmark::kMicrosecond);

void BM_SidebarAllocationsOverTenThousandFrames(benchmark::State& state) {
    for (auto _ : state) {
        Sidebar sidebar;
        std::uint64_t first = 0, last = 0;
        for (int i = 0; i < 10'000; ++i) {
            const std::uint64_t before = g_allocations.load();
            sidebar.frame();
            const std::uint64_t n = g_allocations.load() - before;
            // Two windows of 1,000 frames each, 0 to 999 and 9,000 to 9,999. If 50,000 allocations
            // fall in the first, it reports 50 per frame; a higher figure for the last window
            // means that allocations grow with time.
            if (i < 1000) first += n;
            if (i >= 9000) last += n;
        }
        state.counters["allocs_per_frame_first_1000"] = double(first) / 1000;
        state.counters["allocs_per_frame_last_1000"] = double(last) / 1000;
    }
}
// A single iteration already draws 10,000 frames. Its time includes building and removing the
// fixture, so the counters are the result to read.
BENCHMARK(BM_SidebarAllocationsOverTenThousandFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
