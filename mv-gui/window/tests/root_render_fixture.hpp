/*
 * Runs the whole root view without a real window. A test calls open(), changes state through r(),
 * update() or the fake runtime, calls driver.frame(), then reads the drawn tree by element path.
 * The view owns the fake runtime, and the runtime pointer only looks into it, so it dangles once
 * the view or its runtime is reset. r() and update() need an earlier open().
 */
#pragma once

// The root view over a real `mirava.toml` in a temporary folder and the
// scripted runtime, rendered by the headless driver at the window's size.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../../mv-ui/tests/support/ui_test_support.hpp"
#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui::testing {

inline constexpr std::string_view kRenderConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

class RenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, so it needs a writable string, and
        // pattern holds the real folder afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-render-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A failed assertion here returns from open() only; the calling test runs on with the view it
    // had before.
    void open(std::string_view text = kRenderConfig, mv_runtime::RunOverrides overrides = {}) {
        const auto path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = mv_runtime::ConfigStore::load(path, std::move(overrides));
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        // Taken before the move below hands the fake to the view.
        runtime = fake.get();
        view = app.new_view<Root>(std::move(fake), store.release_value());
        // The status line and the file check on a clock the test moves.
        r().controller = Controller(std::move(r().controller.store()), [this] { return steady_now; });
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return render_root(r(), view->downgrade(), window, cx);
        });
    }

    Root& r() { return view->get(); }
    bool has(std::string_view path) { return driver.find(path).has_value(); }
    std::string text_of(std::string_view path) {
        auto found = driver.find(path);
        return found ? std::string(found->element->text()) : std::string("<none>");
    }
    // Every text under the element at `path`, in tree order, joined by "|".
    std::string texts_under(std::string_view path) {
        auto found = driver.find(path);
        if (!found) return "<none>";
        std::string out;
        mv_ui::testing::collect_texts(*found->element, out);
        return out;
    }

    template <class F>
    void update(F fn) {
        app.update(*view, [&](Root& root, mv_ui::Context<Root>& cx) { fn(root, cx); });
    }

    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {1240, 840}};
    HeadlessRootWindow window{driver};
    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    // Separate from driver.clock(), which times animations and tooltips: moving one leaves the
    // other where it was.
    SteadyTime steady_now{std::chrono::seconds(1000)};
};

}  // namespace mv_gui::testing
