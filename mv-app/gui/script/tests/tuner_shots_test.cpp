// test-labels: gui
// The tuner popover in a real window under an Xvfb of the test's own, over
// the Live page fed a still snapshot by the test, compared with reference
// screenshots: opened on a paired row whose value another rule also
// adjusts, and after a drag of its multiplier. Regenerate with
//   MIRAVA_UPDATE_SCREENSHOTS=1 ctest --test-dir build -R tuner_shots
// and look at every PNG before committing it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../ctl/tests/fake_runtime.hpp"
#include "mirava/gui/root_render.hpp"
#include "mirava/gui/root_view.hpp"
#include "mirava/gui/script_runner.hpp"
#include "mirava/overrides.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/screenshot.hpp"
#include "window_fixture.hpp"

namespace mirava::gui::testing {
namespace {

using mv_core::Expression;
using mv_core::ModuleStatus;

constexpr std::string_view kConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000

[adjustments.EyeSquint]
targets = ["EyeSquintLeft", "EyeSquintRight"]
multiplier = 1.2

[adjustments.Squints]
targets = ["EyeSquint*"]
bias = -0.05
)";

class tuner_shots : public mv_ui::testing::WindowFixture {
protected:
    void TearDown() override {
        handle.reset();
        view.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void open() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-tuner-shots-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml") << kConfig;
        auto store = ConfigStore::load(dir / "mirava.toml", RunOverrides{});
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
    void publish(ModuleStatus eyes, float openness) {
        auto s = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
        s.eye_status = std::move(eyes);
        s.lip_status = ModuleStatus::active();
        s.left = {-0.35f, 0.25f, openness, 0.3f};
        s.right = {-0.3f, 0.25f, openness * 0.9f, 0.6f};
        s.pupil_dilation = 0.45f;
        s.expressions[Expression::EyeWideLeft.index()] = 0.4f;
        s.expressions[Expression::EyeSquintRight.index()] = 0.5f;
        s.expressions[Expression::JawOpen.index()] = 0.35f;
        s.expressions[Expression::MouthCornerPullLeft.index()] = 0.6f;
        s.expressions[Expression::MouthCornerPullRight.index()] = 0.55f;
        runtime->snapshots.send(s);
    }

    void check(const char* reference, const char* script) {
        auto steps = parse_script(script);
        ASSERT_TRUE(steps.ok());
        ScriptRunner runner(app, *handle);
        auto ran = runner.run(*steps);
        ASSERT_TRUE(ran.ok()) << mv_base::format_error_chain(ran.error());
        runner.settle();
        mv_ui::Window* w = app.window(*handle);
        ASSERT_NE(w, nullptr);
        w->draw_now();
        auto shot = w->screenshot();
        ASSERT_TRUE(shot) << shot.error().message();
        const auto out = std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots";
        auto checked = mv_ui::check_screenshot(*shot, std::filesystem::path(MIRAVA_TEST_DATA) / reference, out);
        EXPECT_TRUE(checked) << checked.error().message();
    }

    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<SdlRootWindow> surface;
    std::optional<mv_ui::WindowHandle> handle;
};

TEST_F(tuner_shots, opened_on_a_paired_row) {
    open();
    publish(ModuleStatus::active(), 0.95f);
    check("tuner-open.png", "wait 300; press row:EyeSquintLeft; wait 400");
}

TEST_F(tuner_shots, after_a_multiplier_drag) {
    open();
    publish(ModuleStatus::active(), 0.95f);
    check("tuner-dragged.png", "wait 300; press row:EyeSquintLeft; wait 400; drag slider:tuner-m 0.4,0.5 0.75,0.5; wait 300");
    // The release saved the shared rule once, as a short decimal.
    std::ifstream in(dir / "mirava.toml");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const size_t at = text.find("multiplier = 2.2");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LE(text.find('\n', at) - at, std::string_view("multiplier = 2.25").size()) << text;
    EXPECT_EQ(view->get().controller.undo_entries().back().label, "Adjusted EyeSquint");
}

}  // namespace
}  // namespace mirava::gui::testing
