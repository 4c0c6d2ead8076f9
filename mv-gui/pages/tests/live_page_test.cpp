// test-labels: unit
// The Live page in headless frames on a fake clock: the empty state, the
// header, the columns at the breakpoints, groups hidden while a capability
// is not tracking, the "Moving" switch, the filter, the lip camera's size
// and the rows with their markers.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/live_page.hpp"
#include "mv_ui/input.hpp"
#include "../../window/tests/root_render_fixture.hpp"

namespace mv_gui::testing {
namespace {

using namespace std::chrono_literals;
using mv_core::ModuleStatus;

using mv_ui::testing::collect_texts;
using mv_ui::testing::find_id;

// Each test opens the root render on a config, changes the state behind the page, draws a frame
// and then inspects the resulting element tree by id. State comes in by two ways: publish() and
// the camera channel send data as the runtime would, while r().view, r().live and r().tuner are
// set directly. Lookups see the last drawn frame, so a change needs driver.frame() before it can
// be checked in the tree. Time moves only when a test advances driver.clock(), which makes the
// limits on "moving" values exact.
class live_page : public RenderFixture {
protected:
    // Gives null both before the first frame and when no element has the id, so a test can assert
    // absence directly. The index tells apart elements that share a name, such as the columns.
    const mv_ui::Element* own(std::string_view id, std::optional<uint32_t> index = {}) {
        return driver.root() ? find_id(*driver.root(), id, index) : nullptr;
    }
    std::string texts_of(std::string_view id, std::optional<uint32_t> index = {}) {
        const mv_ui::Element* e = own(id, index);
        if (!e) return "<none>";
        std::string out;
        collect_texts(*e, out);
        return out;
    }
    size_t children_of(std::string_view id) {
        size_t n = 0;
        if (const mv_ui::Element* e = own(id))
            for (const mv_ui::Element* c = e->first_child(); c; c = c->next_sibling()) ++n;
        return n;
    }
    // Walks the columns from index 0 until one is missing and lists each from top to bottom. The
    // result is therefore in column order, not in the order read across the page.
    std::vector<std::string> group_cards() {
        std::vector<std::string> out;
        for (uint32_t c = 0; const mv_ui::Element* column = own("live-column", c); ++c)
            for (const mv_ui::Element* g = column->first_child(); g; g = g->next_sibling())
                out.emplace_back(g->element_id().name);
        return out;
    }
    // A left press and release at the centre of the element with that id.
    bool click(std::string_view id) {
        // An absent element gives false without any input being sent. No frame is drawn
        // afterwards, so the caller draws one before looking at the tree again.
        const mv_ui::Element* e = own(id);
        return e && driver.click(mv_ui::id_path(*e));
    }
    // Only the two statuses differ from an initial snapshot. Nothing is drawn here; the next frame
    // picks the snapshot up.
    void publish(ModuleStatus eyes, ModuleStatus lips) {
        auto s = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
        s.eye_status = std::move(eyes);
        s.lip_status = std::move(lips);
        runtime->snapshots.send(s);
    }
};

TEST_F(live_page, without_a_provider_only_the_empty_state_shows) {
    // A consumer alone does not count: the page stays empty until the config has a provider.
    open("[consumers.vrchat]\ntype = \"vrchat\"\nport = 9000\n");
    driver.frame();
    EXPECT_NE(own("empty-add"), nullptr);
    EXPECT_EQ(texts_of("empty-add"), "Add a provider");
    EXPECT_EQ(own("live-header"), nullptr);
    EXPECT_EQ(own("filter-frame"), nullptr);
}

TEST_F(live_page, the_header_holds_the_filter_the_switch_the_chips_and_the_legend) {
    open();
    driver.frame();
    ASSERT_NE(own("live-header"), nullptr);
    ASSERT_NE(own("filter-frame"), nullptr);
    EXPECT_EQ(own("filter-frame")->bounds().width, 260.0f);
    EXPECT_NE(own("live-filter"), nullptr);
    EXPECT_EQ(own("filter-clear"), nullptr) << "shown only while the filter is not empty";
    EXPECT_EQ(own("show-all")->bounds().width, 76.0f);
    EXPECT_EQ(texts_of("show-moving"), "Moving");
    EXPECT_EQ(texts_of("chip-eyes"), "Gaze");
    EXPECT_EQ(own("chip-camera"), nullptr) << "no camera image yet";
    const std::string header = texts_of("live-header");
    EXPECT_NE(header.find("Left|Right|Adjusted"), std::string::npos) << header;

    r().view.filter = " ";
    driver.frame();
    EXPECT_NE(own("filter-clear"), nullptr) << "a text of blanks is not empty";
    EXPECT_EQ(own("filter-clear")->bounds().width, 22.0f);
}

TEST_F(live_page, columns_follow_the_window_width) {
    open();
    publish(ModuleStatus::active(), ModuleStatus::active());
    struct Case {
        float width;
        uint32_t columns;
    };
    // The widths sit on both sides of each breakpoint: 1159 gives one column and 1160 two, 1599
    // still two and 1600 three. At 2600 the count stays at four.
    for (const Case c : {Case{1159, 1}, Case{1160, 2}, Case{1599, 2}, Case{1600, 3}, Case{2040, 4}, Case{2600, 4}}) {
        driver.resize({c.width, 900});
        driver.frame();
        // Finding the last expected index and missing the next one pins the exact number of
        // columns.
        EXPECT_NE(own("live-column", c.columns - 1), nullptr) << c.width;
        EXPECT_EQ(own("live-column", c.columns), nullptr) << c.width;
        EXPECT_EQ(group_cards().size(), 9u) << c.width;
    }
    driver.resize({1600, 1000});
    driver.frame();
    EXPECT_EQ(group_cards(), (std::vector<std::string>{"group-Brow", "group-Lip", "group-Other", "group-Eye",
                                                        "group-Nose", "group-Mouth", "group-Cheek", "group-Jaw",
                                                        "group-Tongue"}));
    const auto eye = own("eye-card")->bounds();
    EXPECT_GE(eye.width, 480.0f);
    EXPECT_LE(eye.width, 1040.0f);
    EXPECT_EQ(own("eye-panel")->bounds().height, 118.0f);
    EXPECT_EQ(texts_of("eye-card").substr(0, 15), "Gaze and pupils");
}

TEST_F(live_page, groups_of_a_capability_not_tracking_are_hidden_until_the_filter_is_used) {
    open();
    publish(ModuleStatus::lost("gone"), ModuleStatus::active());
    driver.frame();
    // Brow and Eye depend on the lost eyes, which leaves seven of the nine groups.
    EXPECT_EQ(group_cards().size(), 7u);
    EXPECT_EQ(texts_of("hidden-groups", 0),
              "Eyes are not tracking, so Brow, Eye are hidden. Type in the filter to see them anyway.");
    EXPECT_EQ(own("hidden-groups", 1), nullptr);
    EXPECT_NE(texts_of("eye-panel").find("No eye tracking"), std::string::npos);

    // Only Brow has a moving value: one title, "is".
    r().view.only_active = true;
    driver.clock().advance(10s);
    // Both channels get a mark of now and so count as moving. Jaw belongs to the lips, which are
    // tracking, so it is not hidden and the note names Brow alone.
    r().live.marks[mv_core::AdjustChannel::of_expression(Expression::BrowPinchLeft).ordinal()] = driver.clock().now();
    r().live.marks[mv_core::AdjustChannel::of_expression(Expression::JawOpen).ordinal()] = driver.clock().now();
    driver.frame();
    EXPECT_EQ(texts_of("hidden-groups", 0),
              "Eyes are not tracking, so Brow is hidden. Type in the filter to see them anyway.");

    // A text of blanks is not empty: the groups show with their note.
    r().view.only_active = false;
    r().view.filter = " ";
    driver.frame();
    EXPECT_EQ(own("hidden-groups", 0), nullptr);
    EXPECT_EQ(group_cards().size(), 9u);
    // A group shown without tracking carries the note after its title, while Jaw goes straight on
    // to its first row.
    EXPECT_EQ(texts_of("group-Eye").substr(0, 21), "Eye|Eyes not tracking");
    EXPECT_EQ(texts_of("group-Jaw").substr(0, 9), "Jaw|Jaw o");
}

TEST_F(live_page, moving_keeps_values_changed_less_than_two_seconds_ago_and_adjusted_ones) {
    // The rule targets the right side only, so just that channel of the pair counts as adjusted.
    open(std::string(kRenderConfig) + "\n[adjustments.Winks]\ntargets = [\"EyeSquintRight\"]\n");
    publish(ModuleStatus::active(), ModuleStatus::active());
    r().view.only_active = true;
    driver.clock().advance(10s);
    const auto now = driver.clock().now();
    // The limit is exclusive: a change 1900 ms old still counts as moving, one exactly 2000 ms old
    // does not.
    r().live.marks[mv_core::AdjustChannel::of_expression(Expression::JawForward).ordinal()] = now - 1900ms;
    r().live.marks[mv_core::AdjustChannel::of_expression(Expression::JawClench).ordinal()] = now - 2000ms;
    driver.frame();
    EXPECT_NE(own("row:JawForward"), nullptr);
    EXPECT_EQ(own("row:JawClench"), nullptr);
    EXPECT_NE(own("row:EyeSquintRight"), nullptr) << "adjusted: shows without moving";
    // Only the right channel passes, so the row takes that channel's id and a label for one side.
    EXPECT_EQ(texts_of("row:EyeSquintRight").substr(0, 14), "Eye squint (R)");
    EXPECT_EQ(group_cards(), (std::vector<std::string>{"group-Eye", "group-Jaw"}));
    EXPECT_EQ(own("row:EyeOpennessLeft"), nullptr);

    // The mark on JawForward is now 2900 ms old, so its row goes and takes the whole Jaw group
    // with it.
    driver.clock().advance(1s);
    driver.frame();
    EXPECT_EQ(group_cards(), (std::vector<std::string>{"group-Eye"})) << "only the adjusted value is left";
}

TEST_F(live_page, the_filter_narrows_the_rows_and_pairs_what_passes) {
    open();
    publish(ModuleStatus::active(), ModuleStatus::active());
    // Letter case does not matter: this text finds the channels that start with "Jaw".
    r().view.filter = "jaw";
    driver.frame();
    EXPECT_EQ(group_cards(), (std::vector<std::string>{"group-Jaw"}));
    // A short page keeps the full width: (1240 - 232 - 48 - 12) / 2 per column.
    EXPECT_EQ(own("group-Jaw")->bounds().width, 474.0f);
    EXPECT_EQ(own("group-Jaw")->bounds().x, own("live-column", 0)->bounds().x) << "the one card starts at the left";
    EXPECT_EQ(own("eye-panel")->bounds().width, own("eye-card")->bounds().width - 2 - 16 - 16);
    // Both sides pass the filter, so they share one row, which has the left channel's id and a
    // label naming both.
    EXPECT_EQ(texts_of("row:JawLeft").substr(0, 16), "Jaw left / right");
    EXPECT_EQ(own("row:MouthClosed"), nullptr);
    EXPECT_EQ(own("row:EyeOpennessLeft"), nullptr) << "the eye card's rows are filtered too";
    EXPECT_NE(own("eye-card"), nullptr) << "the card stays";

    // The star stands for any beginning. Only left channels pass, so the squint pair shrinks to a
    // row for one side, and the pupil row, which has no side, drops out.
    r().view.filter = "*Left";
    driver.frame();
    EXPECT_EQ(texts_of("row:EyeSquintLeft").substr(0, 14), "Eye squint (L)");
    EXPECT_NE(own("row:EyeOpennessLeft"), nullptr);
    EXPECT_EQ(own("row:PupilDilation"), nullptr);

    // The hyphen is compared as it stands, so "JawOpen" does not match and the content holds
    // nothing but the message.
    r().view.filter = "Jaw-Open";
    driver.frame();
    EXPECT_EQ(texts_of("live-content"), "Nothing matches.");
}

TEST_F(live_page, the_lip_camera_card_sizes_its_picture_from_the_frame) {
    open();
    struct Case {
        uint32_t w, h;
        float height;
    };
    // The width is fixed at 320 and the height follows the frame's proportions within 120 to 240.
    // 800x400 gives 320 * 400 / 800 = 160; 1920x100 would give about 17 and is raised to 120;
    // 400x800 would give 640 and is cut to 240.
    for (const Case c : {Case{800, 400, 160}, Case{1920, 100, 120}, Case{400, 800, 240}}) {
        runtime->camera.send(mv_core::GrayFrame{std::vector<uint8_t>(size_t(c.w) * c.h, 128), c.w, c.h});
        driver.frame();
        ASSERT_NE(own("camera-image"), nullptr);
        EXPECT_EQ(own("camera-image")->bounds().width, 320.0f);
        EXPECT_EQ(own("camera-image")->bounds().height, c.height) << c.w << "x" << c.h;
        EXPECT_NE(own("chip-camera"), nullptr);
    }
    // Hiding the card must leave its chip in place, or there would be nothing to press to bring
    // the card back.
    r().view.show_camera = false;
    driver.frame();
    EXPECT_EQ(own("camera-card"), nullptr);
    EXPECT_NE(own("chip-camera"), nullptr) << "the chip stays while an image exists";
}

TEST_F(live_page, rows_carry_the_marker_the_labels_dim_and_record_their_bounds) {
    open(std::string(kRenderConfig) +
         "\n[adjustments.EyeSquint]\ntargets = [\"EyeSquintLeft\", \"EyeSquintRight\"]\n"
         "[adjustments.Winks]\ntargets = [\"EyeSquintRight\"]\n"
         "[adjustments.Off]\ntargets = [\"JawOpen\"]\nenabled = false\n");
    publish(ModuleStatus::degraded("slow"), ModuleStatus::inactive());
    // Inactive lips would hide the Jaw group. A filter of one blank shows every group, so both
    // rows can be looked up.
    r().view.filter = " ";
    driver.frame();
    driver.frame();
    const mv_ui::Element* squint = own("row:EyeSquintLeft");
    ASSERT_NE(squint, nullptr);
    EXPECT_EQ(squint->bounds().height, 26.0f);
    EXPECT_TRUE(lookup_frame_state(*r().frame_states, r().frame_number, "row:EyeSquintLeft"));
    // The recorded position must equal the drawn one for the current frame number.
    EXPECT_EQ(lookup_frame_state(*r().frame_states, r().frame_number, "row:EyeSquintLeft")->y, squint->bounds().y);
    ASSERT_NE(squint->extras_if_any(), nullptr);
    // The tooltip stands for the marker of an adjusted row; two enabled rules target this pair.
    EXPECT_NE(squint->extras_if_any()->tooltip, nullptr);

    const mv_ui::Element* jaw = own("row:JawOpen");
    ASSERT_NE(jaw, nullptr);
    // Extras may be missing altogether or be present for another reason, so either form of having
    // no tooltip passes.
    EXPECT_TRUE(jaw->extras_if_any() == nullptr || jaw->extras_if_any()->tooltip == nullptr)
        << "a disabled rule marks nothing";

    // Degraded eyes count as live; inactive lips dim their labels.
    auto label_colour = [&](std::string_view row) {
        const mv_ui::Element* e = own(row);
        // The walk relies on the row's layout: the label sits in the second child, two levels
        // down. Changing the order or nesting of a row's parts means changing this path too.
        const mv_ui::Element* name = e->first_child()->next_sibling()->first_child();
        return name->first_child()->text_style().color;
    };
    EXPECT_EQ(label_colour("row:EyeSquintLeft"), kLightText);
    EXPECT_EQ(label_colour("row:JawOpen"), kDimText);
}

TEST_F(live_page, a_press_on_a_row_toggles_the_tuner_and_the_controls_change_the_view) {
    open();
    publish(ModuleStatus::active(), ModuleStatus::active());
    // Without the eye card the Eye group is at the top of its column: the
    // row stays in view and the tuner opens under it without covering it.
    r().view.show_eyes = false;
    driver.frame();
    ASSERT_TRUE(click("row:EyeSquintLeft"));
    driver.frame();
    ASSERT_TRUE(r().tuner.is_open());
    EXPECT_EQ(r().tuner.channel, AdjustChannel::of_expression(Expression::EyeSquintLeft));
    // A press with the mouse leaves a position for the popover; opening by key leaves zero.
    EXPECT_GT(r().live.tuner_anchor, 0.0f);
    EXPECT_EQ(own("row:EyeSquintLeft")->style().background.color, white_alpha(23)) << "drawn selected";

    // Moves the open tuner to the other side of the pair without touching the row, so that the
    // next press has to recognise both channels as its own.
    r().tuner.channel = AdjustChannel::of_expression(Expression::EyeSquintRight);
    driver.frame();
    // Near the row's left end: kept inside the window, the popover may
    // cover the rest of a row this low.
    const auto row = driver.bounds_of(mv_ui::id_path(*own("row:EyeSquintLeft")));
    ASSERT_TRUE(row);
    const mv_ui::Point left_end{row->x + 8, row->y + row->height / 2};
    // The press is sent by hand because click() aims at the centre, which the popover may cover.
    // It takes both the down and the up event to make a click.
    driver.inject(mv_ui::MouseDown{left_end, mv_ui::MouseButton::Left, 1, {}});
    driver.inject(mv_ui::MouseUp{left_end, mv_ui::MouseButton::Left, 1, {}});
    driver.frame();
    EXPECT_FALSE(r().tuner.is_open()) << "open on either channel of the pair: the press closes it";

    ASSERT_TRUE(click("show-moving"));
    EXPECT_TRUE(r().view.only_active);
    driver.frame();
    ASSERT_TRUE(click("show-all"));
    EXPECT_FALSE(r().view.only_active);
    driver.frame();
    // The eye card was switched off at the start, so this press turns it back on.
    ASSERT_TRUE(click("chip-eyes"));
    EXPECT_TRUE(r().view.show_eyes);
    driver.frame();
    EXPECT_NE(own("eye-card"), nullptr);

    r().view.filter = "jaw";
    driver.frame();
    ASSERT_TRUE(click("filter-clear"));
    // The press empties the filter at once; the button itself goes with the next frame.
    EXPECT_EQ(r().view.filter, "");
    driver.frame();
    EXPECT_EQ(own("filter-clear"), nullptr);
    EXPECT_EQ(group_cards().size(), 9u);
}

TEST_F(live_page, enter_on_a_focused_row_opens_the_tuner_at_anchor_zero) {
    open();
    publish(ModuleStatus::active(), ModuleStatus::active());
    r().view.filter = "EyeOpenness*";  // few tab stops on the page before the row
    driver.frame();
    const mv_ui::Element* focused = nullptr;
    // The bound keeps the test from running forever if the row cannot be reached by Tab; the check
    // after the loop then fails.
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(driver.press_key("tab"));
        driver.frame();
        focused = driver.dispatcher().focused_element();
        if (focused && focused->element_id().name == "row:EyeOpennessLeft") break;
    }
    ASSERT_TRUE(focused && focused->element_id().name == "row:EyeOpennessLeft");
    // A leftover value from an earlier press. Reading 0 afterwards proves that Enter writes the
    // anchor rather than leaving it alone.
    r().live.tuner_anchor = 77;
    ASSERT_TRUE(driver.press_key("enter"));
    ASSERT_TRUE(r().tuner.is_open());
    // Eye openness is addressed by quantity and side, not as an expression like the squint rows.
    EXPECT_EQ(r().tuner.channel, AdjustChannel::eye(mv_core::EyeQuantity::EyeOpenness, mv_core::EyeSide::Left));
    EXPECT_EQ(r().live.tuner_anchor, 0.0f);
}

TEST_F(live_page, the_empty_state_button_leads_to_the_provider_kinds) {
    open("[consumers.vrchat]\ntype = \"vrchat\"\nport = 9000\n");
    driver.frame();
    ASSERT_TRUE(click("empty-add"));
    // The press changes the selection directly, so no further frame is needed before checking it.
    EXPECT_EQ(r().selection, Selection::add_pick(mv_core::SectionKind::Provider));
}

}  // namespace
}  // namespace mv_gui::testing
