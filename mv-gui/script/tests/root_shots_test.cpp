// test-labels: gui
// The root render in a real window under an Xvfb of the test's own, driven
// by script steps and compared with reference screenshots: the chrome with
// the demo pill and the Undo pill, the conflict banner, a menu at the right
// edge, the scroll thumb after a wheel, and the window maximised by openbox.
// Regenerate with
//   MIRAVA_UPDATE_SCREENSHOTS=1 ctest --test-dir build -R root_shots
// and look at every PNG before committing it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/script_runner.hpp"
#include "mv_runtime/overrides.hpp"
#include "mirava_testing/peers.hpp"
#include "mv_base/error.hpp"
#include "shot_check.hpp"
#include "window_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRootConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

class root_shots : public mv_ui::testing::WindowFixture {
protected:
    void TearDown() override {
        handle.reset();
        view.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // Opens the root view in a window of `size`; `before` runs before each
    // render (a trigger's recorded box, say).
    void open(RunOverrides overrides, mv_ui::Size size, std::function<void(Root&)> before = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-shots-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::ofstream(dir / "mirava.toml") << kRootConfig;
        auto store = ConfigStore::load(dir / "mirava.toml", std::move(overrides));
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        runtime = fake.get();
        view = app.app().new_view<Root>(std::move(fake), store.release_value(),
                                        [this] { app.app().request_repaint(); });
        surface = std::make_unique<SdlRootWindow>(app);
        mv_ui::WindowOptions o;
        o.size = size;
        o.min_size = {200, 100};
        o.scale = 1;
        auto h = app.open_window(o, [this, before](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            if (before) before(view->get());
            return render_root(view->get(), view->downgrade(), *surface, cx);
        });
        ASSERT_TRUE(h) << h.error().message();
        handle = *h;
        surface->attach(*h);
    }

    // The steps, then the window compared with `reference`.
    void check(std::string_view script, const char* reference) { check_window(app, *handle, script, reference); }

    // An undoable status, so that the bar shows it rather than the
    // temporary folder's path.
    void change_port() {
        Root& r = view->get();
        r.controller.set_setting(*runtime, "Changed Port", {"consumers", "vrchat", "port"},
                                 mv_formats::TomlValue(int64_t{9100}));
    }

    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> view;
    std::unique_ptr<SdlRootWindow> surface;
    std::optional<mv_ui::WindowHandle> handle;
};

TEST_F(root_shots, chrome_with_the_demo_pill_and_the_undo_pill) {
    open(RunOverrides{{"consumers.vrchat.port=9001"}, true}, {1240, 840});
    change_port();
    check("wait 50", "root-chrome.png");
}

TEST_F(root_shots, conflict_banner) {
    open({}, {1240, 840});
    change_port();
    Root& r = view->get();
    r.controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{9200}));
    std::ofstream(dir / "mirava.toml", std::ios::app) << "\n# edited elsewhere\n";
    r.controller.store().modified = 1;
    std::this_thread::sleep_for(1100ms);  // the file is checked at most once a second
    r.controller.poll_file(*runtime);
    ASSERT_TRUE(r.controller.conflict());
    check("wait 50", "root-conflict.png");
}

TEST_F(root_shots, menu_at_the_right_edge) {
    // A trigger that reaches 2 px from the right edge: the 260 px menu is kept 8 px inside.
    const mv_ui::Bounds trigger{1090, 80, 148, 30};
    open({}, {1240, 840}, [trigger](Root& r) {
        (*r.frame_states)["menu:fusion.eye"] = FrameState{trigger, r.frame_number + 1};
    });
    change_port();
    view->get().open_menu = MenuState{MenuTarget{MenuTarget::QuickTarget{"smile"}},
                                      {{"demo", "Demo", "Synthetic eyes and lips", true},
                                       {"mvruntime", "Steam Frame", "mvruntime over MV Link", false},
                                       {"omnicept", "HP Omnicept", "", false}},
                                      "menu:fusion.eye"};
    check("wait 300", "root-menu-right.png");
}

TEST_F(root_shots, the_thumb_after_a_wheel) {
    open({}, {700, 120});
    change_port();
    check("wheel scroll:live 1", "root-thumb.png");
}

TEST_F(root_shots, maximised_under_openbox_shows_the_restore_glyph) {
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
    mirava_testing::Child wm({"openbox", "--sm-disable"});
    ASSERT_TRUE(wm.started());
    std::this_thread::sleep_for(500ms);
    open({}, {900, 600});
    change_port();
    mv_ui::Window* w = app.window(*handle);
    ASSERT_TRUE(step_until([&] { return w->root() && (SDL_GetWindowFlags(w->sdl_window()) & SDL_WINDOW_SHOWN); }));
    step_for(300ms);
    check("press win-max; wait 500", "root-maximised.png");
    EXPECT_TRUE(app.window(*handle)->is_maximized());
    const mv_ui::Element* glyph = find_script_element(*app.window(*handle)->root(), "win-max");
    while (glyph && glyph->kind() != mv_ui::Element::Kind::Text) glyph = glyph->first_child();
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->text(), "\xEE\xA4\xA3");
}

}  // namespace
}  // namespace mv_gui::testing
