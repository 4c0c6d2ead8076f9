// One frame of fifty text fields (one of them focused and recorded as the
// edit in progress) with the lost-focus check before them, built and laid
// out by the headless driver. The page budgets belong to the pages; this
// reports what the fields add.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;

void BM_FiftyTextFieldsAFrame(benchmark::State& state) {
    auto store = ConfigStore::load("/nonexistent/mirava-bench-fields/mirava.toml", {});
    if (!store.ok()) {
        state.SkipWithError("no store");
        return;
    }
    mv_ui::App app;
    auto root = app.new_view<Root>(nullptr, store.release_value());
    mv_ui::HeadlessDriver d(app, {900, 2000});
    app.set_global(mv_ui::TextServices{&d.dispatcher(), nullptr, nullptr, nullptr});
    std::vector<std::string> ids, values;
    std::vector<KeyPath> keys;
    for (int i = 0; i < 50; ++i) {
        ids.push_back("consumers.c" + std::to_string(i) + ".port");
        values.push_back(std::to_string(9000 + i));
        keys.push_back({"consumers", "c" + std::to_string(i), "port"});
    }
    const auto weak = root.downgrade();
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        Root& r = root.get();
        commit_unfocused_text_edit(r, &d.dispatcher(), cx.frame_number());
        auto& page = mv_ui::div().id("root").flex_col().gap(mv_ui::px(4)).w_full();
        for (size_t i = 0; i < ids.size(); ++i) {
            const EditTarget target{TextEditTarget::Setting{keys[i], "Port", mv_core::SettingKind::Integer{1, 65535}}};
            page.child(mv_ui::div().flex_row().w(mv_ui::px(300)).child(
                text_input(r, ids[i], values[i], "", target, TextLook::Number, {}, cx, weak)));
        }
        return page;
    });
    d.frame();
    d.click("root/tfw:" + ids[7]);
    d.frame();
    for (auto _ : state) {
        d.frame();
        benchmark::DoNotOptimize(root->text_edit.has_value());
    }
}
BENCHMARK(BM_FiftyTextFieldsAFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
