// test-labels: unit
// The shell's handlers as the root render attaches them: two dropdown
// triggers over the real render, pressed with every button, from outside
// and from the keyboard; "Keep mine" with a file that cannot be read; an
// undo reopening the tuner.

#include <chrono>
#include <filesystem>
#include <string>

#include "../../window/tests/root_render_fixture.hpp"
#include "mv_gui/shell_rows.hpp"

namespace mv_gui::testing {
namespace {

using namespace std::chrono_literals;
using mv_ui::MouseButton;

class gui_handlers_matrix : public RenderFixture {
protected:
    // The render's window with two triggers and a pressable element, placed
    // over the page.
    void open_with_triggers() {
        open();
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            const RootHandle weak = view->downgrade();
            mv_ui::Element& page = render_root(r(), weak, window, cx);
            const std::vector<MenuChoice> items = {{"a", "A", "", true}, {"b", "B", "", false}};
            const MenuTarget target{MenuTarget::SettingChoice{{"consumers", "vrchat", "host"}, "Host"}};
            mv_ui::Element& other = mv_ui::div().id("other").w(mv_ui::px(80)).h(mv_ui::px(30)).focusable();
            other.on_mouse_down(MouseButton::Left, [this](const mv_ui::MouseDown&, mv_ui::EventContext&) {
                other_saw_menu = r().open_menu.has_value();
                ++other_presses;
            });
            return page.child(mv_ui::div()
                                  .id("triggers")
                                  .absolute()
                                  .top(mv_ui::px(400))
                                  .left(mv_ui::px(400))
                                  .flex_row()
                                  .gap(mv_ui::px(20))
                                  .child(dropdown_trigger(r(), "one", "One", items, target, weak))
                                  .child(dropdown_trigger(r(), "two", "Two", items, target, weak))
                                  .child(other));
        });
        driver.frame();
    }
    void press(std::string_view path, MouseButton button = MouseButton::Left) {
        const auto at = driver.centre_of(path);
        ASSERT_TRUE(at) << path;
        driver.inject(mv_ui::MouseDown{*at, button, 1, {}});
        driver.inject(mv_ui::MouseUp{*at, button, 1, {}});
        driver.run_until_idle();
        driver.frame();
    }
    std::string open_menu() const { return view->get().open_menu ? view->get().open_menu->id : "none"; }

    bool other_saw_menu = false;
    int other_presses = 0;
};

TEST_F(gui_handlers_matrix, TriggersToggleByIdAndAnyPressOutsideClosesFirst) {
    open_with_triggers();
    struct Step {
        const char* what;
        std::string_view path;
        MouseButton button;
        std::string open_after;
    };
    const Step steps[] = {
        {"a trigger opens its menu", "root/triggers/menu:one", MouseButton::Left, "menu:one"},
        {"the same trigger closes it", "root/triggers/menu:one", MouseButton::Left, "none"},
        {"open again", "root/triggers/menu:one", MouseButton::Left, "menu:one"},
        {"another trigger shows its own at once", "root/triggers/menu:two", MouseButton::Left, "menu:two"},
        {"a right press on its trigger changes nothing", "root/triggers/menu:two", MouseButton::Right, "menu:two"},
        {"a right press elsewhere closes", "root/triggers/other", MouseButton::Right, "none"},
        {"open", "root/triggers/menu:two", MouseButton::Left, "menu:two"},
        {"a middle press elsewhere closes", "root/titlebar", MouseButton::Middle, "none"},
        {"open", "root/triggers/menu:one", MouseButton::Left, "menu:one"},
        {"a left press elsewhere closes", "root/titlebar", MouseButton::Left, "none"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        press(s.path, s.button);
        EXPECT_EQ(open_menu(), s.open_after);
    }

    // The outside press runs before the pressed element's own handler.
    press("root/triggers/menu:one");
    ASSERT_EQ(open_menu(), "menu:one");
    press("root/triggers/other");
    EXPECT_EQ(other_presses, 1);
    EXPECT_FALSE(other_saw_menu);
    EXPECT_EQ(open_menu(), "none");
}

TEST_F(gui_handlers_matrix, TheKeyboardOpensIntoTheMenuAndThePointerLeavesFocusAlone) {
    open_with_triggers();
    driver.dispatcher().focus(r().focus);
    press("root/triggers/menu:one");
    ASSERT_EQ(open_menu(), "menu:one");
    EXPECT_TRUE(driver.dispatcher().is_focused(r().focus));
    press("root/triggers/menu:one");

    auto* trigger = driver.find("root/triggers/menu:one")->element;
    while (driver.dispatcher().focused_element() != trigger) {
        ASSERT_TRUE(driver.press_key("tab"));
        driver.frame();
    }
    ASSERT_TRUE(driver.press_key("enter"));
    driver.run_until_idle();
    EXPECT_EQ(open_menu(), "menu:one");
    EXPECT_TRUE(driver.dispatcher().is_focused(r().menu_focus));
}

TEST_F(gui_handlers_matrix, KeepMineWithAFileThatCannotBeReadStillClearsTheBanner) {
    open();
    const auto path = dir / "mirava.toml";
    driver.frame();
    // An edit the runtime refused stays unsaved; then another program
    // writes the file: the conflict banner.
    runtime->script.push_back(mv_base::Error::message("refused"));
    r().controller.set_setting(*runtime, "Changed port", {"consumers", "vrchat", "port"},
                               mv_formats::TomlValue(int64_t{9001}));
    std::this_thread::sleep_for(20ms);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kRenderConfig << "# touched\n";
    steady_now += 2s;
    r().controller.poll_file(*runtime);
    driver.frame();
    ASSERT_TRUE(has("root/conflict-keep")) << driver.dump();

    std::filesystem::remove(path);
    ASSERT_TRUE(driver.click("root/conflict-keep"));
    driver.frame();
    EXPECT_FALSE(has("root/conflict-keep"));
    EXPECT_FALSE(r().controller.conflict());
    // The edit is still the user's, and the next check finds nothing new.
    EXPECT_EQ(*r().controller.store().get({"consumers", "vrchat", "port"})->as_integer(), 9001);
    steady_now += 2s;
    r().controller.poll_file(*runtime);
    driver.frame();
    EXPECT_FALSE(has("root/conflict-keep"));
}

TEST_F(gui_handlers_matrix, UndoReopensAnOpenTunerOnTheRestoredValues) {
    open();
    const auto channel = *mv_core::AdjustChannel::at(0);
    // The tuner stays open only under its row: record one as the Live page does.
    driver.set_root([this, channel](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        (*r().frame_states)["row:" + std::string(mv_core::channel_name(channel))] =
            FrameState{{100, 200, 800, 30}, r().frame_number};
        return render_root(r(), view->downgrade(), window, cx);
    });
    r().open_tuner(channel, BothSidesChoice::Off);
    r().set_adjustment_value(AdjustField{AdjustField::Kind::TunerMultiplier, {}}, 1.5, ValueChange::Commit);
    ASSERT_EQ(r().tuner.multiplier, 1.5);
    steady_now += 10s;  // the status has gone; the pill offers the last step
    driver.frame();
    ASSERT_TRUE(has("root/status-undo")) << driver.dump();
    // A press on the pill is a press outside the tuner and closes it first;
    // Ctrl+Z undoes with the tuner still open.
    update([](Root& root, mv_ui::Context<Root>& cx) { undo_action(root, cx); });
    driver.frame();
    EXPECT_TRUE(r().tuner.is_open());
    EXPECT_EQ(r().tuner.channel, channel);
    EXPECT_FALSE(r().tuner.both_sides);
    EXPECT_EQ(r().tuner.multiplier, 1.0);
    EXPECT_TRUE(r().controller.undo_entries().empty());
}

}  // namespace
}  // namespace mv_gui::testing
