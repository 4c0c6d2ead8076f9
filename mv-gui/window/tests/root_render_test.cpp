// test-labels: unit
// The root render headless: what the frame shows around the page for each
// state of the run (pill, prompts, banners, status), the refresh before
// building, the scroll area, the dropdown menu and the chrome's click bodies.

#include <chrono>
#include <fstream>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/pages.hpp"
#include "mirava_testing/support.hpp"
#include "root_render_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;
using mv_core::ModuleStatus;

// The file lists mvruntime before aa_headset, the reverse of their order by name, so prompts drawn
// in file order would fail the order check.
constexpr std::string_view kPairingConfig = R"([providers.mvruntime]
type = "mvruntime"

[providers.aa_headset]
type = "mvruntime"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

// Demo mode wins even when overrides are present. Otherwise the tooltip lists the overrides that
// may be shown, and when none remain there is no pill at all, rather than one with an empty list.
TEST(session_pill, follows_demo_then_visible_overrides) {
    // Only "password" is in the set, yet the cases expect pair_code to be held back as well, so
    // codes have to be filtered apart from this set.
    const SecretKeys secrets{"password"};
    struct Case {
        const char* what;
        RunOverrides overrides;
        std::optional<std::string> label;
        std::string tooltip;
    };
    const std::vector<Case> cases = {
        {"demo with overrides", {{"consumers.vrchat.port=9001"}, true}, "Demo mode", std::string(kDemoPillTooltip)},
        {"overrides", {{"consumers.vrchat.port=9001", "fusion.eye=\"demo\""}, false}, "Overrides",
         "Overridden for this run: consumers.vrchat.port=9001, fusion.eye=\"demo\". Changes you make here are still "
         "saved."},
        {"a code among them", {{"providers.m.pair_code=123456", "consumers.vrchat.port=9001"}, false}, "Overrides",
         "Overridden for this run: consumers.vrchat.port=9001. Changes you make here are still saved."},
        {"pairing codes only", {{"providers.m.pair_code=123456", "providers.n.pair_code = \"000111\""}, false},
         std::nullopt, ""},
        {"a secret only", {{"providers.x.password=hunter2"}, false}, std::nullopt, ""},
        {"nothing", {{}, false}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto pill = session_pill(c.overrides, secrets);
        // Stops the test on a mismatch, so past this line either both are empty, and the loop
        // moves on, or both can be dereferenced.
        ASSERT_EQ(pill.has_value(), c.label.has_value()) << c.what;
        if (!pill) continue;
        EXPECT_EQ(pill->label, *c.label) << c.what;
        EXPECT_EQ(pill->tooltip, c.tooltip) << c.what;
    }
}

// The limit itself is already too old: 7900 ms is current and 8000 ms is not, and for an error
// 23999 ms is current and 24000 ms is not. An age below zero, from a clock reading earlier than
// the set time, counts as current.
TEST(status_line, is_current_for_eight_whole_seconds_or_twenty_four_for_an_error) {
    const SteadyTime set{std::chrono::seconds(1000)};
    struct Case {
        std::chrono::milliseconds age;
        bool error;
        bool current;
    };
    for (const Case c : {Case{0ms, false, true}, Case{7900ms, false, true}, Case{8000ms, false, false},
                         Case{10000ms, true, true}, Case{23999ms, true, true}, Case{24000ms, true, false},
                         Case{-5000ms, false, true}}) {
        StatusLine status{"Changed port", std::nullopt, set, c.error, true};
        EXPECT_EQ(status_is_current(status, set + c.age), c.current) << c.age.count() << " ms, error " << c.error;
    }
}

// The thumb's height is the viewport's share of the content. With h 600 and max 600 the content is
// 1200 high, so the thumb is 600 * 600 / 1200 = 300 and has 300 px to travel. Here y runs from 0
// at the top down to -max at the bottom.
TEST(scroll_thumb, shows_only_when_the_page_overflows_and_stays_inside_the_viewport) {
    struct Case {
        float h, max, y;
        std::optional<ScrollThumb> thumb;
    };
    // For h 100 and max 100000 the share would be about 0.1 px, so the 28 px floor applies. That
    // leaves 72 px of travel, and halfway down the thumb stands at 36.
    const std::vector<Case> cases = {
        {600, 0, 0, std::nullopt},        // fits
        {600, 1, 0, std::nullopt},        // one pixel over counts as fitting
        {0, 400, 0, std::nullopt},        // not laid out yet
        {600, 600, 0, ScrollThumb{0, 300}},
        {600, 600, -600, ScrollThumb{300, 300}},
        {600, 600, -900, ScrollThumb{300, 300}},  // past the end: clamped
        {100, 100000, -50000, ScrollThumb{36, 28}},
        {10, 5, 0, ScrollThumb{0, 10}},   // the 28 px floor never exceeds the viewport
    };
    for (const auto& c : cases) {
        auto thumb = scroll_thumb(c.h, c.max, c.y);
        ASSERT_EQ(thumb.has_value(), c.thumb.has_value()) << c.h << " " << c.max << " " << c.y;
        if (!thumb) continue;
        EXPECT_NEAR(thumb->top, c.thumb->top, 0.01) << c.h << " " << c.max << " " << c.y;
        EXPECT_NEAR(thumb->height, c.thumb->height, 0.01) << c.h << " " << c.max << " " << c.y;
    }
    // Both fades allow one pixel of slack. Scrolled to -8.5 out of 10, 1.5 px remain below and the
    // fade shows; at -9 just 1 px remains and it does not.
    EXPECT_TRUE(shows_top_fade(-2));
    EXPECT_FALSE(shows_top_fade(-1));
    EXPECT_TRUE(shows_bottom_fade(10, -8.5f));
    EXPECT_FALSE(shows_bottom_fade(10, -9));
}

using root_render = RenderFixture;

// Each case builds a new view and checks both that the expected chrome is there and that the other
// banner buttons are not, so two banners drawn together would fail.
TEST_F(root_render, chrome_precedence_over_runs_and_edits) {
    struct Case {
        const char* what;
        RunOverrides overrides;
        bool conflict;
        bool pending;
        std::string pill;    // "" for none
        std::string banner;  // the banner's button id, "" for none
    };
    const std::vector<Case> cases = {
        {"plain run", {}, false, false, "", ""},
        {"demo", {{"consumers.vrchat.port=9001"}, true}, false, false, "Demo mode", ""},
        {"overrides", {{"consumers.vrchat.port=9001"}, false}, false, false, "Overrides", ""},
        {"pair codes only", {{"providers.mvruntime.pair_code=123456"}, false}, false, false, "", ""},
        {"pending", {}, false, true, "", "discard"},
        {"conflict over pending", {}, true, true, "", "conflict-reload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // open() writes the same mirava.toml again, so the previous case's view, with its store
        // and runtime, goes first.
        view.reset();
        open(kRenderConfig, c.overrides);
        // Written to the store directly instead of through set_setting, which leaves the change
        // pending rather than applied and saved.
        if (c.pending) r().controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{9100}));
        if (c.conflict) {
            std::ofstream(dir / "mirava.toml", std::ios::app) << "\n# edited elsewhere\n";
            r().controller.store().modified = 1;  // the file changed since it was read
            // The file check goes by steady_now, so time has to pass before the poll looks at the
            // file.
            steady_now += 2s;
            r().controller.poll_file(*runtime);
            ASSERT_TRUE(r().controller.conflict()) << r().controller.edit_unsaved();
        }
        driver.frame();
        EXPECT_TRUE(has("root/titlebar/titlebar-drag"));
        EXPECT_EQ(has("root/titlebar/titlebar-drag/session-pill"), !c.pill.empty());
        if (!c.pill.empty()) {
            EXPECT_EQ(texts_under("root/titlebar/titlebar-drag/session-pill"), c.pill);
        }
        for (std::string_view id : {"conflict-reload", "conflict-keep", "discard"}) {
            // A case names one button, but the conflict banner has two: conflict-reload therefore
            // also expects conflict-keep. The discard button must be missing then, although an
            // edit is pending too.
            const bool expected = !c.banner.empty() && (id == c.banner || (c.banner == "conflict-reload" && id == "conflict-keep"));
            EXPECT_EQ(has(std::string("root/") + std::string(id)), expected) << id;
        }
    }
}

TEST_F(root_render, a_pending_edit_that_validates_still_names_a_problem) {
    open();
    // 9100 is a valid port, so validation has nothing specific to report and the banner falls back
    // to its general wording.
    r().controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{9100}));
    driver.frame();
    EXPECT_NE(driver.dump().find("a setting has a problem"), std::string::npos);
    // A port cannot be negative, so this edit does fail validation and the banner can name the
    // table it belongs to.
    r().controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{-4}));
    driver.frame();
    EXPECT_NE(driver.dump().find("consumers.vrchat"), std::string::npos) << driver.dump();
}

TEST_F(root_render, pairing_prompts_come_in_instance_order_above_the_banner_and_only_with_a_runtime) {
    open(kPairingConfig);
    ProviderStatusEntry asking;
    // The byte \xFF is not valid in UTF-8. The text must still be drawn, with the replacement
    // character EF BF BD in its place and its first letter made a capital.
    asking.eye = ModuleStatus::degraded(std::string("pairing: enter the code \xFF shown by the headset"));
    runtime->statuses["mvruntime"] = asking;
    runtime->statuses["aa_headset"] = asking;
    // Leaves an edit pending so that the discard banner is drawn as well and the prompts have
    // something to stand above.
    r().controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{9100}));
    driver.frame();
    const std::string dump = driver.dump();
    // The dump follows the tree, so an element's position in the text stands for its order on the
    // page.
    const size_t first = dump.find("#pair-aa_headset");
    const size_t second = dump.find("#pair-mvruntime");
    const size_t banner = dump.find("#discard");
    ASSERT_NE(first, std::string::npos) << dump;
    ASSERT_NE(second, std::string::npos) << dump;
    EXPECT_LT(first, second);
    EXPECT_LT(second, banner);
    EXPECT_NE(dump.find("Pairing: enter the code \xEF\xBF\xBD shown by the headset"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Enter the 6 digits the headset shows"), std::string::npos);

    // Destroys the fake that the fixture's runtime pointer refers to, so nothing below may use
    // that pointer. Without a runtime there are no statuses to ask for a code, but the frame must
    // still be drawn.
    r().runtime.reset();
    driver.frame();
    EXPECT_FALSE(has("root/pair-mvruntime"));
    EXPECT_TRUE(has("root/titlebar"));
}

TEST_F(root_render, status_bar_shows_the_status_then_the_path_and_the_last_undo) {
    open();
    driver.frame();
    EXPECT_FALSE(has("root/status-text"));
    EXPECT_FALSE(has("root/status-undo"));
    EXPECT_NE(driver.dump().find((dir / "mirava.toml").string()), std::string::npos);

    // The undo list alone: its last label, first letter lower-cased.
    auto before = r().controller.snapshot();
    // The snapshot was taken before this change, so the undo step pushed next leads back to 9000,
    // while the store now holds 9050.
    r().controller.store().set({"consumers", "vrchat", "port"}, mv_formats::TomlValue(int64_t{9050}));
    // The first letter takes two bytes in UTF-8, so lower-casing just the first byte would not
    // give the expected é.
    r().controller.push_undo(std::move(before), "Éditer Port");
    driver.frame();
    EXPECT_EQ(texts_under("root/status-undo"), "Undo: éditer Port|Ctrl+Z");

    // Sets the value, adds its own undo step and puts up a status line in one call, unlike the
    // separate set and push_undo above.
    r().controller.set_setting(*runtime, "Changed Port", {"consumers", "vrchat", "port"},
                               mv_formats::TomlValue(int64_t{9100}));
    driver.frame();
    EXPECT_EQ(text_of("root/status-text"), "Changed Port");
    // While the status is current it already names the change, so the undo button drops its label.
    EXPECT_EQ(texts_under("root/status-undo"), "Undo|Ctrl+Z");

    // Gone after 8 s: the path and the last step again.
    steady_now += 8s;
    // An age of exactly 8 s is no longer current, so this frame falls back to the undo list, whose
    // last entry is now the port change.
    driver.frame();
    EXPECT_FALSE(has("root/status-text"));
    EXPECT_EQ(texts_under("root/status-undo"), "Undo: changed Port|Ctrl+Z");

    // Its click undoes, as Ctrl+Z does.
    ASSERT_TRUE(driver.click("root/status-undo"));
    // One step back from 9100 is 9050, not the file's 9000: the click undoes the last step alone.
    // A value that is not an integer reads as 0 and fails the comparison.
    EXPECT_EQ(r().controller.store().get({"consumers", "vrchat", "port"})->as_integer() ? *r().controller.store().get({"consumers", "vrchat", "port"})->as_integer() : 0, 9050);
}

// The status bar keeps to one line: a text of several lines (a parse error
// quoting the file) shows its cause beside its first line; the tooltip has
// it all.
TEST_F(root_render, a_status_of_several_lines_shows_on_one_line_with_its_cause) {
    open();
    // Laid out as a parser reports it: the place first, then the quoted source behind a bar, and
    // the cause on the last line.
    const std::string toml_error =
        "parsing /home/u/.config/mirava/mirava.toml: TOML parse error at line 25, column 8\n"
        "   |\n25 | port = [9000\n   |        ^\nexpected ']'\n";
    struct Case {
        std::string text;
        std::string shown;
    };
    // The quoted source lines are dropped from the bar and the cause is kept. Plain lines are all
    // kept and joined with ": ", and neither the carriage return nor the empty line leaves a piece
    // behind.
    const Case cases[] = {
        {"Changed port", "Changed port"},
        {toml_error,
         "parsing /home/u/.config/mirava/mirava.toml: TOML parse error at line 25, column 8: expected ']'"},
        {"first\r\nsecond\n\nthird", "first: second: third"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // steady_now stands still through the loop, so each status is current when its frame is
        // drawn.
        r().controller.set_status(c.text, StatusKind::Error, UndoPill::Hidden);
        driver.frame();
        EXPECT_EQ(text_of("root/status-text"), c.shown);
    }
    // Hovered, the tooltip shows the whole text, line breaks and all.
    r().controller.set_status(toml_error, StatusKind::Error, UndoPill::Hidden);
    driver.frame();
    const auto line = driver.bounds_of("root/status-text");
    ASSERT_TRUE(line);
    // Four pixels in from the left and halfway down lands on the text itself, however short the
    // line is drawn.
    driver.move_pointer({line->x + 4, line->y + line->height / 2});
    driver.frame();
    // The tooltip goes by the driver's clock: the frame before takes in the hover, and the one
    // after the 600 ms draws the tooltip.
    driver.clock().advance(600ms);
    driver.frame();
    EXPECT_NE(texts_under("root/tooltip").find("expected ']'"), std::string::npos) << texts_under("root/tooltip");
    EXPECT_NE(texts_under("root/tooltip").find("25 | port = [9000"), std::string::npos) << texts_under("root/tooltip");
}

TEST_F(root_render, the_first_snapshot_marks_every_channel_that_moved_and_a_nan_counts_as_unchanged) {
    open();
    mv_core::TrackingSnapshot next = mv_core::TrackingSnapshot::initial(mv_core::MonotonicClock::now());
    // Copied from what the view holds, so this channel compares equal whatever initial() fills in,
    // and it cannot add a mark to the expected list.
    next.pupil_dilation = r().snapshot.pupil_dilation;  // as held: unchanged
    // Of these three just 0.5 is a move that counts. 0.005 stays within the threshold, and the NaN
    // must not be marked, although it is unequal to every number, itself included.
    next.expressions[0] = 0.5f;
    next.expressions[1] = 0.005f;  // not more than the threshold
    next.expressions[2] = std::numeric_limits<float>::quiet_NaN();
    next.left.gaze_x = -0.2f;
    next.eye_status = ModuleStatus::active();
    runtime->snapshots.send(next);
    driver.clock().advance(5s);
    driver.frame();

    std::vector<std::string> marked;
    // Names are gathered in ordinal order, so the expected list has to keep that order: ordinal 0
    // is the channel moved through expressions[0], and EyeGazeXLeft the one moved through
    // left.gaze_x.
    for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i)
        if (r().live.marks[i]) marked.emplace_back(mv_core::channel_name(mv_core::AdjustChannel::from_ordinal(i)));
    EXPECT_EQ(marked, (std::vector<std::string>{std::string(mv_core::channel_name(mv_core::AdjustChannel::from_ordinal(0))),
                                                "EyeGazeXLeft"}));
    EXPECT_EQ(r().shown_status[0].shown, ModuleStatus::active());
    // The view remembers the version it took in; this is what lets the next frame tell that
    // nothing new has been sent.
    EXPECT_EQ(r().snapshot_version, runtime->snapshots.version());

    // The same version again takes nothing in.
    r().live.marks = {};
    driver.frame();
    EXPECT_FALSE(r().live.marks[0]);
}

TEST_F(root_render, camera_frames_become_images_only_when_their_bytes_suffice) {
    open();
    // The byte count is given apart from the width and height, so a frame can claim a size its
    // data does not fill.
    auto send = [&](uint32_t w, uint32_t h, size_t bytes) {
        runtime->camera.send(mv_core::GrayFrame{std::vector<uint8_t>(bytes, 7), w, h});
        driver.frame();
    };
    // 4 x 2 grey pixels need exactly 8 bytes, the smallest amount that is accepted.
    send(4, 2, 8);
    ASSERT_TRUE(r().live.camera_image);
    const std::string first = r().live.camera_image->key;
    ASSERT_EQ(window.images.count(first), 1u);
    // Each grey byte becomes four RGBA bytes, so 8 pixels give 32. Index 3 is the alpha of the
    // first pixel, which must be opaque.
    EXPECT_EQ(window.images[first].rgba.size(), 32u);
    EXPECT_EQ(window.images[first].rgba[3], 255);

    send(4, 2, 7);  // one byte short: the old image stays
    EXPECT_EQ(r().live.camera_image->key, first);
    // No bytes are needed for an empty picture, so a length check alone would let this through; a
    // zero side has to be refused on its own.
    send(0, 2, 0);
    EXPECT_EQ(r().live.camera_image->key, first);
    // In 32 bits the product wraps round to 1, and the 16 bytes sent would seem to be enough. The
    // size has to be worked out in a wider type or checked before multiplying.
    send(0xFFFFFFFFu, 0xFFFFFFFFu, 16);  // the product does not fit in 32 bits
    EXPECT_EQ(r().live.camera_image->key, first);

    send(2, 2, 4);  // replaced: the old one is retired, then released a frame later
    EXPECT_NE(r().live.camera_image->key, first);
    EXPECT_EQ(r().retired_images, std::vector<std::string>{first});
    // This frame brings no new picture; it is the one that empties the retired list and releases
    // the old key through the window.
    driver.frame();
    EXPECT_TRUE(r().retired_images.empty());
    EXPECT_EQ(window.released, std::vector<std::string>{first});

    // Not shown: nothing is read.
    r().view.show_camera = false;
    send(2, 2, 4);
    // The view's version stays behind the channel's, which shows that the frame was skipped and
    // not merely left undrawn.
    EXPECT_NE(r().live.camera_version, runtime->camera.version());
}

TEST_F(root_render, the_menu_waits_for_its_trigger_and_closes_on_a_press_outside_it) {
    open();
    // The last field is the trigger's id. The menu finds its place by looking that id up in
    // frame_states, where triggers record their bounds as they are drawn.
    MenuState menu{MenuTarget{MenuTarget::QuickTarget{"smile"}},
                   {{"JawOpen", "Jaw open", "", true}, {"MouthClose", "Mouth close", "", false}},
                   "menu:fusion.eye"};
    r().open_menu = menu;
    driver.frame();
    EXPECT_FALSE(has("root/menu")) << "no trigger drawn yet";

    // A trigger at the right edge, recorded this frame.
    const mv_ui::Bounds trigger{1100, 100, 120, 30};
    (*r().frame_states)["menu:fusion.eye"] = FrameState{trigger, r().frame_number + 1};
    // The record above carries frame_number + 1 because this call starts the next frame, and the
    // trigger has to look as if it were drawn in it.
    driver.frame();
    auto panel = driver.bounds_of("root/menu");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width, 260);
    // Starting at the trigger's left edge, 1100, a panel 260 wide would end at 1360. It is moved
    // left to end no further than 8 px from the window's 1240.
    EXPECT_LE(panel->x + panel->width, 1240 - 8 + 0.01);
    // The trigger ends at 100 + 30 = 130, and the gap of 4 makes 134.
    EXPECT_NEAR(panel->y, 134, 0.5);  // 4 px below, once the entry animation is over
    (*r().frame_states)["menu:fusion.eye"].frame_number = r().frame_number + 1;

    // A press on the trigger leaves the menu to the trigger; one elsewhere closes it.
    on_menu_press_outside(r(), {trigger.x + trigger.width - 1, trigger.y + 1});
    EXPECT_TRUE(r().open_menu);
    // The right edge belongs to the outside: x = 1219 still counted as the trigger, while 1220
    // does not.
    on_menu_press_outside(r(), {trigger.x + trigger.width, trigger.y + 1});
    EXPECT_FALSE(r().open_menu);
}

// A rule card's target trigger near the window's bottom: its menu opens
// above it, so a second press on the trigger closes the menu instead of
// choosing the row that would lie under it.
TEST_F(root_render, a_trigger_pressed_twice_near_the_bottom_opens_and_closes_its_menu) {
    // The added rule gives the Adjustments page a card with its own trigger, whose id ends in the
    // rule's name. It starts with a single target, which the last check relies on.
    open(std::string(kRenderConfig) + "\n[adjustments.jaw]\ntargets = [\"JawOpen\"]\n");
    r().selection = Selection::adjustments();
    r().help_open = true;
    driver.frame();
    driver.frame();
    const std::string id = "menu:rule-add-target-jaw";
    ASSERT_TRUE(r().frame_states->count(id));
    mv_ui::Bounds trigger = r().frame_states->at(id).bounds;
    // The window ends 60 px under the trigger: no room for the menu below.
    driver.resize({1240, trigger.y + trigger.height + 60});
    driver.frame();
    driver.frame();
    // Read again because the shorter window may lay the page out differently, and the presses have
    // to land where the trigger is now.
    trigger = r().frame_states->at(id).bounds;
    const mv_ui::Point centre{trigger.x + trigger.width / 2, trigger.y + trigger.height / 2};
    // Sends the whole press as separate events at one fixed point, then lets the animation run
    // out, so the second press meets a menu at its final place.
    auto press = [&] {
        driver.inject(mv_ui::MouseMove{centre, false, {}});
        driver.inject(mv_ui::MouseDown{centre, mv_ui::MouseButton::Left, 1, {}});
        driver.inject(mv_ui::MouseUp{centre, mv_ui::MouseButton::Left, 1, {}});
        driver.clock().advance(500ms);  // the entry animation ends
        driver.frame();
        driver.frame();
    };
    press();
    ASSERT_TRUE(r().open_menu);
    const auto panel = driver.bounds_of("root/menu");
    ASSERT_TRUE(panel);
    // A panel reaching over the trigger would put a row under the same point, and the second press
    // would choose it instead of closing the menu.
    EXPECT_LE(panel->y + panel->height, trigger.y - 4 + 0.5) << "above the trigger, 4 px from it";
    EXPECT_GE(panel->y, 8 - 0.01) << "inside the window";
    press();
    EXPECT_FALSE(r().open_menu);
    // Choosing a row would have changed this list, so it is read back to prove that the second
    // press did nothing but close the menu.
    const auto targets = r().controller.store().get({"adjustments", "jaw", "targets"});
    ASSERT_TRUE(targets && targets->as_array());
    EXPECT_EQ(targets->as_array()->size(), 1u) << "no row was chosen";
}

// A menu shown once whose trigger is no longer drawn (its card went, the page
// changed under it) closes rather than staying open unseen.
TEST_F(root_render, a_shown_menu_closes_once_its_trigger_is_no_longer_drawn) {
    open();
    r().open_menu = MenuState{MenuTarget{MenuTarget::QuickTarget{"smile"}},
                              {{"JawOpen", "Jaw open", "", true}},
                              "menu:rule-add-target-smile"};
    (*r().frame_states)["menu:rule-add-target-smile"] = FrameState{{600, 100, 200, 30}, r().frame_number + 1};
    // The trigger is recorded for this frame alone; no card on the page draws it again, so from
    // here on the record ages.
    driver.frame();
    ASSERT_TRUE(has("root/menu"));
    // No longer recorded: gone this frame and the last.
    driver.frame();
    // If the trigger was recorded in frame N, frame N+1 may still accept it as the last frame's.
    // By N+2 it is too old and the menu closes, unlike a menu not shown yet, which waits for its
    // trigger.
    driver.frame();
    EXPECT_FALSE(has("root/menu"));
    EXPECT_FALSE(r().open_menu) << "closed, not waiting unseen";
}

// A menu taller than its room scrolls its rows under fades: one at the
// bottom while more lies below, one at the top once scrolled.
TEST_F(root_render, a_long_menu_shows_fades_where_more_rows_lie) {
    open();
    std::vector<MenuChoice> rows;
    // Forty rows need more than the 420 px a menu may take, so the list has to scroll.
    for (int i = 0; i < 40; ++i) rows.push_back({"v" + std::to_string(i), "Row " + std::to_string(i), "", i == 0});
    r().open_menu = MenuState{MenuTarget{MenuTarget::QuickTarget{"smile"}}, rows, "menu:long"};
    // Records the trigger afresh before each frame; without that the menu would close after two
    // frames, as its trigger would count as gone.
    auto frame = [&] {
        (*r().frame_states)["menu:long"] = FrameState{{600, 100, 200, 30}, r().frame_number + 1};
        driver.clock().advance(200ms);
        driver.frame();
    };
    frame();
    frame();
    ASSERT_TRUE(has("root/menu"));
    EXPECT_LE(driver.bounds_of("root/menu")->height, 420 + 0.5);
    EXPECT_TRUE(has("root/menu/menu-fade-bottom"));
    EXPECT_FALSE(has("root/menu/menu-fade-top"));
    // At the end of the list nothing lies below and rows lie above, so the two fades change
    // places.
    r().menu_scroll.scroll_to_bottom();
    frame();
    frame();
    EXPECT_FALSE(has("root/menu/menu-fade-bottom"));
    EXPECT_TRUE(has("root/menu/menu-fade-top"));
}

TEST_F(root_render, each_page_keeps_its_scroll_and_the_wheel_shows_the_thumb) {
    open();
    driver.resize({900, 320});  // the Live page overflows the viewport under its header
    driver.frame();
    driver.frame();
    ASSERT_TRUE(has("root/scroll:live"));
    r().page_scroll["live"].scroll_to({0, 10});
    driver.frame();
    driver.frame();
    EXPECT_EQ(r().page_scroll["live"].offset().y, 10);

    // navigate() needs a context, so it goes through update() rather than a plain call on r().
    update([](Root& root, mv_ui::Context<Root>& cx) { navigate(root, Selection::adjustments(), cx); });
    driver.frame();
    EXPECT_EQ(r().page_scroll["adjustments"].offset().y, 0);
    update([](Root& root, mv_ui::Context<Root>& cx) { navigate(root, Selection::live(), cx); });
    driver.frame();
    EXPECT_EQ(r().page_scroll["live"].offset().y, 10);

    // A missing thumb reads as -1, so it cannot pass for a hidden one at 0 or a shown one at 1.
    auto thumb_opacity = [&] {
        auto thumb = driver.find("root/scroll-thumb:live");
        return thumb ? thumb->style->opacity : -1.0f;
    };
    // The offset was set by code above, and that must not flash the thumb; only the wheel below
    // does.
    EXPECT_EQ(thumb_opacity(), 0.0f);
    const auto centre = driver.centre_of("root/scroll:live");
    ASSERT_TRUE(centre);
    // Over the bottom fade, which the wheel passes through to the page.
    driver.inject(mv_ui::ScrollWheel{{centre->x, centre->y + 0}, 0, 1, {}, true});
    // The flash is recorded and the page moved while the event is handled, before the next frame.
    // The step of 1 goes towards the top and takes the offset from 10 to 0, where it stops.
    EXPECT_EQ(r().flash_times.count("live"), 1u);
    EXPECT_EQ(r().page_scroll["live"].offset().y, 0);
    driver.frame();
    EXPECT_EQ(thumb_opacity(), 1.0f);
    driver.clock().advance(950ms);
    // Moves the pointer out of the window, so that hovering plays no part in whether the thumb is
    // still shown.
    driver.move_pointer({-1, -1});
    driver.frame();
    EXPECT_EQ(thumb_opacity(), 0.0f);
}

TEST_F(root_render, the_maximise_button_follows_the_window_state_each_frame) {
    open();
    driver.frame();
    EXPECT_EQ(texts_under("root/titlebar/win-max"), "\xEE\xA4\xA2");
    // Set on the window alone, with nothing told to the view, so the next frame has to ask for the
    // state itself. The minimise and close buttons keep their own glyphs.
    window.maximized_state = true;
    driver.frame();
    EXPECT_EQ(texts_under("root/titlebar/win-max"), "\xEE\xA4\xA3");
    EXPECT_EQ(texts_under("root/titlebar/win-min"), "\xEE\xA4\xA1");
    EXPECT_EQ(texts_under("root/titlebar/win-close"), "\xEE\xA2\xBB");
}

TEST_F(root_render, the_banner_buttons_reload_keep_or_discard) {
    open();
    const KeyPath port{"consumers", "vrchat", "port"};
    // Dereferences without a check, so the port must be present and an integer at each call. The
    // fixture's config and every edit in this test see to that.
    auto port_now = [&] { return *r().controller.store().get(port)->as_integer(); };

    // Keep mine: the conflict goes, the edit stays pending.
    r().controller.store().set(port, mv_formats::TomlValue(int64_t{9100}));
    // Changes just the store's memory of the file, whose text still says 9000. The poll sees a
    // difference and, with an edit pending, reports a conflict.
    r().controller.store().modified = 1;
    steady_now += 2s;
    r().controller.poll_file(*runtime);
    driver.frame();
    ASSERT_TRUE(driver.click("root/conflict-keep"));
    EXPECT_FALSE(r().controller.conflict());
    EXPECT_EQ(port_now(), 9100);
    driver.frame();
    // Keeping the edit settles the conflict without saving it here, so the pending banner takes
    // the conflict's place.
    EXPECT_TRUE(has("root/discard"));

    // Discard: back to the file.
    ASSERT_TRUE(driver.click("root/discard"));
    EXPECT_EQ(port_now(), 9000);
    EXPECT_FALSE(r().controller.change_pending());

    // Use the file: the file's values replace the edit.
    r().controller.store().set(port, mv_formats::TomlValue(int64_t{9100}));
    // Three values are now in play: 9000 as first read, 9100 as edited and 9200 on disk. The
    // reload must end at 9200, which neither dropping nor keeping the edit would give.
    std::ofstream(dir / "mirava.toml", std::ios::trunc) << "[providers.demo]\ntype = \"demo\"\n\n[consumers.vrchat]\ntype = \"vrchat\"\nport = 9200\n";
    r().controller.store().modified = 1;
    steady_now += 2s;
    r().controller.poll_file(*runtime);
    driver.frame();
    ASSERT_TRUE(driver.click("root/conflict-reload"));
    EXPECT_EQ(port_now(), 9200);
    EXPECT_FALSE(r().controller.conflict());
}

// A hand edit left unreadable is never written over: the edit waits, and
// the banner says why and offers the file or the window's values.
TEST_F(root_render, an_unreadable_hand_edit_holds_the_edit_back_and_says_where) {
    open();
    const std::string broken = "[consumers.vrchat]\ntype = \"vrchat\"\nport = 9000 # mine\nrate_hz = 60.0,\n";
    std::ofstream(dir / "mirava.toml", std::ios::trunc) << broken;
    r().controller.store().modified = 1;  // written since the window read it
    // Goes through set_setting, which would normally save at once. As the file changed since it
    // was read, it has to be looked at first, and its error holds the write back.
    r().controller.set_setting(*runtime, "Changed port", {"consumers", "vrchat", "port"},
                               mv_formats::TomlValue(int64_t{9100}));
    driver.frame();
    // Compared byte for byte, so even a rewrite that kept the values but lost the hand-made
    // comment would fail.
    EXPECT_EQ(mirava_testing::read_file(dir / "mirava.toml"), broken);
    const std::string shown = driver.dump();
    EXPECT_NE(shown.find("The config file has an error, so the change made here waits"), std::string::npos) << shown;
    EXPECT_NE(shown.find("line 4, column"), std::string::npos) << shown;
    // Asking for the file cannot succeed while it does not parse. The conflict stays and the file
    // is left as it is, so the user can mend it and try again.
    ASSERT_TRUE(driver.click("root/conflict-reload"));
    EXPECT_TRUE(r().controller.conflict()) << "it does not read yet";
    EXPECT_EQ(mirava_testing::read_file(dir / "mirava.toml"), broken);
    driver.frame();
    // Choosing the window's values is what permits writing over the broken text, and the waiting
    // 9100 reaches the file.
    ASSERT_TRUE(driver.click("root/conflict-keep"));
    EXPECT_FALSE(r().controller.conflict());
    EXPECT_NE(mirava_testing::read_file(dir / "mirava.toml").find("port = 9100"), std::string::npos);
}

TEST(page_keys, read_back_into_the_page_they_name) {
    using mv_core::SectionKind;
    // One selection of each form, so that turning a page into its key and back gives an equal
    // selection, with kind and name intact.
    for (const Selection& s : {Selection::live(), Selection::adjustments(), Selection::section_page("fusion"),
                               Selection::instance(SectionKind::Consumer, "vrchat_2"),
                               Selection::add_pick(SectionKind::Provider),
                               Selection::add_kind(SectionKind::Consumer, "vrchat")}) {
        auto back = selection_from_page_key(page_key(s));
        ASSERT_TRUE(back) << page_key(s);
        EXPECT_EQ(*back, s) << page_key(s);
    }
    // An unknown word, an unknown kind after a good prefix, or a prefix with its name left empty
    // must give no page, rather than a selection with a blank name.
    for (std::string_view bad : {"", "nowhere", "add:", "add:thing", "provider:", "section:", "add:provider:"})
        EXPECT_FALSE(selection_from_page_key(bad)) << bad;
}

}  // namespace
}  // namespace mv_gui::testing
