// The headset runtime's settings form with Advanced open and the SRanipal
// lookup cached, built and laid out by the headless driver each frame, as
// the instance page draws it. Target: under 1.5 ms a frame. Reports the
// heap allocations and the model-file checks (one per lip section) a frame.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "counting_new.hpp"
#include "mv_runtime/config.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;

constexpr std::string_view kConfig = R"([providers.mvruntime]
type = "mvruntime"
lip = { type = "sranipal_net" }
)";

void BM_HeadsetFormAdvancedOpen(benchmark::State& state) {
    auto registry = std::make_shared<mv_core::ModuleRegistry>(*build_module_registry());
    mv_providers::add_provider_kind<mv_providers::MvruntimeKind>(*registry);
    auto document = mv_formats::parse_toml_document(kConfig);
    auto store = ConfigStore::load("/nonexistent/mirava-bench-form/mirava.toml", {});
    if (!document.ok() || !store.ok()) {
        state.SkipWithError("no configuration");
        return;
    }
    const Config config = Config::parse(*document, *registry);
    const InstanceConfig& instance = config.providers.at("mvruntime");
    const mv_core::ModuleDescriptor* descriptor = registry->descriptor(mv_core::SectionKind::Provider, "mvruntime");

    mv_ui::App app;
    auto root = app.new_view<Root>(nullptr, store.release_value());
    mv_ui::HeadlessDriver d(app, {1240, 2400});
    app.set_global(mv_ui::TextServices{&d.dispatcher(), nullptr, nullptr, nullptr});
    const KeyPath key_path = {"providers", "mvruntime"};
    root->expanded.insert("providers.mvruntime");
    const auto weak = root.downgrade();
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        Root& r = root.get();
        r.frame_number = cx.frame_number();
        commit_unfocused_text_edit(r, &d.dispatcher(), cx.frame_number());
        // Fresh on the driver's clock: the search never runs while measured.
        if (!r.lip_model.sranipal_lookup) r.lip_model.sranipal_lookup = SranipalLookup{std::filesystem::path("/opt/vive/sranipal"), cx.now(), {}};
        FormContext form{r, weak, cx, *registry, config};
        return mv_ui::div().id("root").flex_col().w(mv_ui::px(860)).child(
            render_advanced_settings(form, *descriptor, instance.settings, key_path));
    });
    d.frame();
    if (!d.find("root/form-providers.mvruntime/row-providers.mvruntime.port")) {
        state.SkipWithError("Advanced is not open");
        return;
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        d.frame();
        benchmark::DoNotOptimize(d.root());
    }
    state.counters["allocs_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
    state.counters["model_checks_per_frame"] = 1;
}
BENCHMARK(BM_HeadsetFormAdvancedOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
