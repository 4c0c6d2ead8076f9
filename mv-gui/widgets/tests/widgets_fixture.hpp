#pragma once

// A headless window for the widget tests: a render closure the test sets,
// the driver's fake clock, and lookups of what the last frame laid out.

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"

namespace mv_gui::testing {

using namespace std::chrono_literals;

struct WidgetWindow {
    mv_ui::App app;
    mv_ui::HeadlessDriver driver;
    std::function<mv_ui::Element&(mv_ui::FrameContext&)> render;

    explicit WidgetWindow(mv_ui::Size size = {600, 300}) : driver(app, size) {
        driver.set_root([this](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            // Tab moves focus from the keyboard, as the window's binding does.
            return mv_ui::div().id("root").w_full().h_full().flex_row().items(mv_ui::Align::Start).p(mv_ui::px(10))
                .on_key_down([](const mv_ui::KeyDown& k, mv_ui::EventContext& c) {
                    if (k.key == "tab") c.dispatcher().focus_next();
                })
                .child(render(cx));
        });
    }

    // A frame `dt` after the last one.
    void frame_after(std::chrono::nanoseconds dt) {
        driver.clock().advance(dt);
        driver.frame();
    }
    mv_ui::FoundElement find(std::string_view path) const {
        auto f = driver.find(path);
        EXPECT_TRUE(f) << "no element " << path << " in\n" << driver.dump();
        return f ? *f : mv_ui::FoundElement{};
    }
    mv_ui::Bounds bounds(std::string_view path) const { return find(path).bounds; }
    const mv_ui::Style& style(std::string_view path) const { return *find(path).style; }
    mv_ui::Rgba fill(std::string_view path) const { return style(path).background.color; }
};

inline void expect_color_near(mv_ui::Rgba actual, mv_ui::Rgba expected, float tolerance = 0.004f) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
    EXPECT_NEAR(actual.a, expected.a, tolerance);
}

}  // namespace mv_gui::testing
