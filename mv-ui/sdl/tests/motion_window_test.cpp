// test-labels: gui
// The moving parts of the kit in a real window under Xvfb: a deferred menu
// painted above the tree and outside the clip it was built in, a tooltip
// drawn when its delay ends with no input, wheel notches scrolling a clipped
// column by lines, an animation keeping frames coming and then the loop
// asleep, and a pool job and a timer waking the sleeping loop.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/application.hpp"
#include "mv_ui/screenshot.hpp"
#include "window_fixture.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using MotionWindow = testing::WindowFixture;

constexpr Rgba kBackground = rgb(0x0B0C0F);
constexpr Rgba kMenu = rgb(0xE6E8ED);
constexpr Rgba kTip = rgb(0xF5A524);
constexpr Rgba kPanel = rgb(0xF0565B);
constexpr Rgba kRowEven = rgb(0x3B4252);
constexpr Rgba kRowOdd = rgb(0x2A2F3A);

// 480 × 220. Top: a card clipping its content, holding the menu's trigger;
// the menu hangs 4 px below the trigger, past the card's clip and over the
// column laid out after the card. Below: a column scrolling nine rows, and a
// red panel holding the element with a tooltip.
struct Scene {
    bool menu_open = false;
    ScrollHandle column;

    Element& render(FrameContext&) {
        Element& root = div().id("root").flex_col().p(px(20)).gap_y(px(12)).bg(kBackground).font_family("Inter")
                            .text_size(13).text_color(rgb(0xECEEF3));
        Element& trigger = div().id("trigger").w(px(80)).h(px(28)).flex_none().rounded(6).bg(rgb(0x3B82C4))
                               .items_center().justify_center().child("Menu")
                               .on_click([this](const ClickEvent&, EventContext& cx) {
                                   menu_open = !menu_open;
                                   cx.app().request_repaint();
                               });
        if (menu_open) {
            Element& menu = div().id("menu").flex_col().w(px(160)).h(px(120)).p(px(6)).gap_y(px(4)).rounded(8).bg(kMenu)
                                .text_color(rgb(0x0B0C0F)).deferred(3)
                                .anchor_to_parent(Corner::TopLeft, Corner::BottomLeft, {0, 4}).keep_inside_window(8);
            for (const char* item : {"Open", "Save as", "Close"}) {
                menu.child(div().h(px(22)).flex_none().pad_x(px(8)).items_center().rounded(4).child(item));
            }
            trigger.child(menu);
        }
        root.child(div().flex_row().child(
            div().id("card").w(px(200)).h(px(60)).p(px(10)).overflow_hidden().rounded(8).bg(rgb(0x1C1E25)).child(trigger)));

        Element& list = div().flex_col().w_full().gap_y(px(4));
        for (std::uint32_t i = 0; i < 9; ++i) {
            list.child(div().id("row", i).h(px(22)).flex_none().pad_x(px(8)).items_center().rounded(4)
                           .bg(i % 2 ? kRowOdd : kRowEven).child("Row"));
        }
        Element& column = div().id("column").w(px(180)).h(px(100)).flex_none().p(px(6)).overflow_y_scroll()
                              .border(1, rgb(0x5A6070)).track_scroll(this->column).child(list);
        Element& tipped = div().id("tipped").w(px(120)).h(px(28)).rounded(6).bg(rgb(0x2A2C33)).items_center()
                              .justify_center().child("Hover me").tooltip([]() -> TooltipContent {
                                  return [](FrameContext&) -> Element& {
                                      return div().id("tip").w(px(100)).h(px(24)).pl(px(8)).rounded(6).bg(kTip)
                                          .text_color(rgb(0x0B0C0F)).items_center().child("A tip");
                                  };
                              });
        Element& panel = div().id("panel").w(px(240)).h(px(100)).flex_none().p(px(10)).rounded(8).bg(kPanel)
                             .flex_col().items(Align::Start).child(tipped);
        return root.child(div().flex_row().gap_x(px(20)).child(column).child(panel));
    }
};

Rgba pixel(const RgbaImage& shot, Point p) {
    const std::uint8_t* px = &shot.pixels[std::size_t((int(p.y) * shot.width + int(p.x)) * 4)];
    return rgb(px[0], px[1], px[2]);
}

TEST_F(MotionWindow, AMenuAndATooltipLieAboveTheTreeAndTheWheelMovesTheClippedColumn) {
    Scene scene;
    WindowOptions o;
    o.title = "overlays";
    o.size = {480, 220};
    o.min_size = {200, 200};
    o.resizable = false;
    o.background = kBackground;
    auto h = app.open_window(o, [&](FrameContext& cx) -> Element& { return scene.render(cx); });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    w.runner().tooltips().set_delay(250ms);
    settle(w);

    // Column at 20,92 180x100 with a 1 px border and 6 px padding: rows from
    // y 99, 26 px apart. One notch towards the user is one 20 px line down.
    const Point in_column = centre(w, "root/column");
    wheel(w, in_column, 0, -1);
    ASSERT_TRUE(step_until([&] { return scene.column.offset().y == 20; })) << scene.column.offset().y;
    step_for(100ms);
    {
        auto shot = w.screenshot();
        ASSERT_TRUE(shot) << shot.error().message();
        // Row 0 now starts at y 79, above the column: cut at its padding box
        // (y 93), so the gap above the column stays background.
        EXPECT_EQ(pixel(*shot, {100, 88}), kBackground);
        EXPECT_EQ(pixel(*shot, {100, 96}), kRowEven) << "row 0's last pixels, inside the clip";
        EXPECT_EQ(pixel(*shot, {100, 110}), kRowOdd) << "row 1 moved up by the line";
    }

    // The menu: opened by its trigger, drawn past the card's clip (y 80) and
    // over the column, which the tree paints after the card.
    click(w, centre(w, "root/card/trigger"));
    ASSERT_TRUE(scene.menu_open);
    ASSERT_TRUE(step_until([&] { return w.root() && find_by_id_path(*w.root(), parse_id_path("root/card/trigger/menu")); }));
    const Element* menu = find_by_id_path(*w.root(), parse_id_path("root/card/trigger/menu"));
    EXPECT_EQ(menu->bounds().y, 62.0f) << "4 px below the trigger";
    {
        auto shot = w.screenshot();
        ASSERT_TRUE(shot) << shot.error().message();
        // Without the menu this is row 3 of the column.
        EXPECT_EQ(pixel(*shot, {60, 170}), kMenu) << "over the column, below the card's clip";
    }

    // The tooltip: the pointer rests on the element, one frame starts the
    // wait, then the loop sleeps until the delay ends and draws the frame
    // that shows it, with no input in between.
    const Point on_tipped = centre(w, "root/panel/tipped");
    move_to(w, on_tipped);
    ASSERT_TRUE(step_until([&] { return w.runner().next_deadline().has_value(); }));
    const std::uint64_t waiting = w.frames_drawn();
    const auto t0 = Steady::now();
    while (!w.runner().tooltips().showing() && Steady::now() - t0 < 5s) app.step(10s);
    ASSERT_TRUE(w.runner().tooltips().showing());
    EXPECT_LT(Steady::now() - t0, 4s) << "woken by the delay's end, not by the step's limit";
    EXPECT_EQ(w.frames_drawn(), waiting + 1) << "one frame, at the end of the delay";
    {
        auto shot = w.screenshot();
        ASSERT_TRUE(shot) << shot.error().message();
        // 20 px below the pointer, over the red panel; the menu stays.
        EXPECT_EQ(pixel(*shot, {on_tipped.x + 80, on_tipped.y + 32}), kTip);
        EXPECT_EQ(pixel(*shot, {60, 170}), kMenu);
        const auto out = std::filesystem::path(MIRAVA_BINARY_DIR) / "screenshots";
        auto checked = check_screenshot(*shot, std::filesystem::path(MIRAVA_TEST_DATA) / "overlays.png", out);
        EXPECT_TRUE(checked) << checked.error().message();
    }

    // A press hides the tooltip (and, outside the menu, leaves the menu to
    // its owner: this one has no press-outside handler).
    click(w, {440, 200});
    ASSERT_TRUE(step_until([&] { return !w.runner().tooltips().showing(); }));
    step_for(100ms);
    auto shot = w.screenshot();
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_EQ(pixel(*shot, {on_tipped.x + 80, on_tipped.y + 32}), kPanel);
}

TEST_F(MotionWindow, WheelNotchesAreLinesOnTheAxesSdlReports) {
    ScrollHandle area;
    WindowOptions o;
    o.size = {300, 200};
    o.min_size = {100, 100};
    auto h = app.open_window(o, [&](FrameContext&) -> Element& {
        return div().id("root").p(px(10)).child(
            div().id("area").w(px(100)).h(px(100)).overflow_x_scroll().overflow_y_scroll().track_scroll(area).child(
                div().w(px(400)).h(px(400)).flex_none().bg(rgb(0x2A2F3A))));
    });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    settle(w);
    ASSERT_EQ(area.max_offset(), (Point{300, 300}));

    struct Case {
        float x, y;
        bool flipped;
        Point offset;  // after this case
    };
    const Case cases[] = {
        {0, -1, false, {0, 20}},     // towards the user: down one line
        {0, -3, false, {0, 80}},
        {0, 1, false, {0, 60}},      // away: back up
        {1, 0, false, {20, 60}},     // to the right: content moves left
        {-0.5f, 0, false, {10, 60}}, // a precise half notch
        {0, 1, true, {10, 80}},      // flipped: SDL's values are the other way round
        {-1, 0, true, {30, 80}},
    };
    for (const Case& c : cases) {
        wheel(w, {60, 60}, c.x, c.y, c.flipped);
        app.step(0ms);
        EXPECT_EQ(area.offset(), c.offset) << "wheel " << c.x << "," << c.y << (c.flipped ? " flipped" : "");
    }
    // Outside the area the wheel moves nothing.
    wheel(w, {250, 150}, 0, -1);
    EXPECT_EQ(area.offset(), (Point{30, 80}));
}

TEST_F(MotionWindow, AnAnimationKeepsFramesComingThenTheLoopSleeps) {
    bool started = false;
    std::vector<float> progress;
    WindowOptions o;
    o.size = {300, 200};
    o.min_size = {100, 100};
    o.frame_interval = 10ms;
    auto h = app.open_window(o, [&](FrameContext&) -> Element& {
        Element& root = div().id("root").p(px(10));
        if (started) {
            Element& bar = div().id("bar").h(px(20)).bg(rgb(0x3B82C4));
            with_animation(bar, "bar-in", Timing{300ms, ease_out_quint, false}, [&](Element& e, float t) {
                progress.push_back(t);
                e.w(px(200 * t));
            });
            root.child(bar);
        }
        return root;
    });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    settle(w);
    const std::uint64_t before = w.frames_drawn();

    started = true;
    app.app().request_repaint();
    ASSERT_TRUE(step_until([&] { return !progress.empty() && progress.back() == 1.0f; }));
    const std::uint64_t animated = w.frames_drawn() - before;
    // Only the first frame was asked for; the animation asked for the rest,
    // up to the one that ends it (how many depends on the machine's speed).
    EXPECT_GE(animated, 2u);
    EXPECT_EQ(progress.size(), std::size_t(animated));
    EXPECT_EQ(progress.front(), 0.0f);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);

    // Settled: the loop sleeps and the counter stands still.
    step_for(50ms);
    const std::uint64_t settled = w.frames_drawn();
    step_for(300ms);
    EXPECT_EQ(w.frames_drawn(), settled);
}

struct Model {
    int value = 0;
    std::thread::id updated_on;
};

TEST_F(MotionWindow, APoolJobAndATimerWakeTheSleepingLoop) {
    auto model = app.app().new_view<Model>();
    int drawn_value = -1;
    WindowOptions o;
    o.size = {300, 200};
    o.min_size = {100, 100};
    auto h = app.open_window(o, [&](FrameContext&) -> Element& {
        drawn_value = model->value;
        return div().id("root");
    });
    ASSERT_TRUE(h) << h.error().message();
    Window& w = *app.window(*h);
    settle(w);

    // A job on the pool hands its result to the view on the UI thread; the
    // update asks for a frame, which shows it.
    ASSERT_TRUE(spawn_for_view(
        app.background(), app.ui_executor().poster(), app.app(), model.downgrade(),
        [](const mv_base::CancelToken&) {
            std::this_thread::sleep_for(100ms);
            return 42;
        },
        [](Model& m, int v, Context<Model>& cx) {
            m.value = v;
            m.updated_on = std::this_thread::get_id();
            cx.notify();
        }));
    auto t0 = Steady::now();
    while (drawn_value != 42 && Steady::now() - t0 < 5s) app.step(10s);
    EXPECT_EQ(drawn_value, 42);
    EXPECT_LT(Steady::now() - t0, 4s) << "woken by the post, not by the step's limit";
    EXPECT_EQ(model->updated_on, std::this_thread::get_id());

    // A timer bounds the sleep.
    bool fired = false;
    Timer once = app.ui_executor().after(150ms, [&] { fired = true; });
    t0 = Steady::now();
    while (!fired && Steady::now() - t0 < 5s) app.step(10s);
    EXPECT_TRUE(fired);
    EXPECT_GE(Steady::now() - t0, 140ms);
    EXPECT_LT(Steady::now() - t0, 4s);

    // Quit: timers cancelled, a running job told to stop and joined, and its
    // late post dropped.
    int ticks = 0;
    Timer repeating = app.ui_executor().every(8ms, [&] { ++ticks; });
    std::atomic<bool> job_running{false};
    std::atomic<bool> late_post_taken{true};
    ASSERT_TRUE(app.background().spawn([&, ui = app.ui_executor().poster()](const mv_base::CancelToken& cancel) {
        job_running = true;
        while (!cancel.is_cancelled()) std::this_thread::sleep_for(1ms);
        late_post_taken = ui.post([&] { ++ticks; });
    }));
    ASSERT_TRUE(step_until([&] { return job_running.load() && ticks >= 2; }));
    app.quit();
    EXPECT_FALSE(app.step(0ms));
    EXPECT_FALSE(repeating.active());
    EXPECT_FALSE(late_post_taken);
}

}  // namespace
}  // namespace mv_ui
