// The Live page in a real window under an Xvfb of the test's own, over a
// fake runtime whose snapshot the test publishes: what the Live page's and
// the tuner's screenshot tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/script_runner.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/error.hpp"
#include "shot_check.hpp"
#include "window_fixture.hpp"

namespace mv_gui::testing {

class LiveWindowShots : public mv_ui::testing::WindowFixture {
protected:
    void TearDown() override {
        handle.reset();
        view.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void open(std::string_view config) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-live-window-shots-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml") << config;
        auto store = mv_runtime::ConfigStore::load(dir / "mirava.toml", mv_runtime::RunOverrides{});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        runtime = fake.get();
        view = app.app().new_view<Root>(std::move(fake), store.release_value(),
                                        [this] { app.app().request_repaint(); });
        // An undoable status, so that the bar shows it rather than the
        // temporary folder's path.
        view->get().controller.set_setting(*runtime, "Changed Port", {"consumers", "vrchat", "port"},
                                           mv_formats::TomlValue(int64_t{9100}));
        surface = std::make_unique<SdlRootWindow>(app);
        mv_ui::WindowOptions o;
        o.size = {1240, 840};
        o.min_size = {200, 100};
        o.scale = 1;
        auto h = app.open_window(o, [this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            Root& r = view->get();
            mv_ui::Element& e = render_root(r, view->downgrade(), *surface, cx);
            // The sidebar shows the statuses at once rather than after they settle.
            r.shown_status[0] = SettledStatus{r.snapshot.eye_status, std::nullopt};
            r.shown_status[1] = SettledStatus{r.snapshot.lip_status, std::nullopt};
            return e;
        });
        ASSERT_TRUE(h) << h.error().message();
        handle = *h;
        surface->attach(*h);
    }

    // A still face: both eyes looking a little left and up, a half smile.
    void publish(mv_core::ModuleStatus eyes, float openness) {
        auto s = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
        s.eye_status = std::move(eyes);
        s.lip_status = mv_core::ModuleStatus::active();
        s.left = {-0.35f, 0.25f, openness, 0.3f};
        s.right = {-0.3f, 0.25f, openness * 0.9f, 0.6f};
        s.pupil_dilation = 0.45f;
        s.expressions[mv_core::Expression::EyeWideLeft.index()] = 0.4f;
        s.expressions[mv_core::Expression::EyeSquintRight.index()] = 0.5f;
        s.expressions[mv_core::Expression::JawOpen.index()] = 0.35f;
        s.expressions[mv_core::Expression::MouthCornerPullLeft.index()] = 0.6f;
        s.expressions[mv_core::Expression::MouthCornerPullRight.index()] = 0.55f;
        runtime->snapshots.send(s);
    }

    // Runs the script, then compares the window with the reference image.
    void check(const char* reference, const char* script = "wait 300") {
        check_window(app, *handle, script, reference);
    }

    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<SdlRootWindow> surface;
    std::optional<mv_ui::WindowHandle> handle;
};

}  // namespace mv_gui::testing
