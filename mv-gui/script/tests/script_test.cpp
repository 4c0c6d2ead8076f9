// test-labels: unit
// Script steps as the command line and script files give them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/script.hpp"
#include "mv_gui/script_runner.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui {
namespace {

using namespace std::chrono_literals;
using Kind = ScriptStep::Kind;

// Builds the expected value for a row. Fields not passed here keep ScriptStep's defaults, so a
// case with a wait, count, drag points or notches sets them itself afterwards.
ScriptStep step(Kind kind, std::string target = {}, std::string text = {}) {
    ScriptStep s;
    s.kind = kind;
    s.target = std::move(target);
    s.text = std::move(text);
    return s;
}

TEST(script_steps, read_each_kind) {
    ScriptStep wait = step(Kind::Wait);
    wait.wait = 250ms;
    // In "click menu-item#2 2" the "#2" stays part of the target, and only the separate last
    // number becomes the count.
    ScriptStep twice = step(Kind::Click, "menu-item#2");
    twice.count = 2;
    ScriptStep drag = step(Kind::Drag, "slider");
    drag.from = {0.1f, 0.5f};
    drag.to = {0.9f, 0.5f};
    ScriptStep wheel = step(Kind::Wheel, "scroll:live");
    // A negative number is valid for wheel, whereas the refusal test below expects "wait -5" to
    // fail.
    wheel.notches = -3;
    const std::vector<std::pair<std::string, ScriptStep>> cases = {
        {"wait 250", wait},
        {"  wait 250ms ", wait},
        {"press menu:fusion.eye", step(Kind::Press, "menu:fusion.eye")},
        {"click menu-item#2 2", twice},
        {"hover root/titlebar/win-close", step(Kind::Hover, "root/titlebar/win-close")},
        {"drag slider 0.1,0.5 0.9,0.5", drag},
        {"key ctrl-z", step(Kind::Key, "ctrl-z")},
        {"type pair-mvruntime=123 456", step(Kind::Type, "pair-mvruntime", "123 456")},
        {"type a = b", step(Kind::Type, "", "a = b")},
        {"type x=", step(Kind::Type, "x", "")},
        {"wheel scroll:live -3", wheel},
        {"shot out/menu.png", step(Kind::Shot, "out/menu.png")},
        {"quit", step(Kind::Quit)},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_script_step(text);
        // A Type row with empty text marks input that must be refused: "type x=" has a target but
        // nothing to type. Its expected step is never compared.
        if (expected.kind == Kind::Type && expected.text.empty()) {
            EXPECT_FALSE(parsed.ok()) << text;
            continue;
        }
        // ASSERT leaves the whole test here, because the next line dereferences the result; later
        // rows then go unchecked.
        ASSERT_TRUE(parsed.ok()) << text << ": " << mv_base::format_error_chain(parsed.error());
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// Each row pairs a bad step with a fragment of the reason, so the rest of the message can be
// reworded freely.
TEST(script_steps, refuse_what_they_cannot_do_and_say_why) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jump", "unknown step"},
        {"wait soon", "wait takes milliseconds"},
        {"wait -5", "wait takes milliseconds"},
        {"press", "press needs an element id"},
        {"click a 4", "a click count is 1, 2 or 3"},
        {"drag s 0.1,0.5", "two points"},
        {"drag s 0.1,0.5 1.5,0.5", "two points"},
        {"key ctrl z", "one keystroke"},
        {"wheel scroll:live lots", "wheel takes"},
        {"shot", "shot needs a file name"},
        {"quit now", "quit takes nothing"},
    };
    for (const auto& [text, why] : cases) {
        auto parsed = parse_script_step(text);
        ASSERT_FALSE(parsed.ok()) << text;
        const std::string message = mv_base::format_error_chain(parsed.error());
        EXPECT_NE(message.find(why), std::string::npos) << text << ": " << message;
        // The message must also quote the step's beginning: "wait" for "wait soon", or "key " with
        // its space for "key ctrl z".
        EXPECT_NE(message.find(text.substr(0, 4)), std::string::npos) << message;
    }
}

TEST(script_steps, come_one_a_line_or_separated_by_semicolons) {
    // The comment and the blank line yield no steps, which leaves four: press, shot, key and quit.
    auto steps = parse_script("# open the menu\npress menu:fusion.eye ; shot a.png\n\n  key escape\r\nquit\n");
    ASSERT_TRUE(steps.ok()) << mv_base::format_error_chain(steps.error());
    ASSERT_EQ(steps->size(), 4u);
    EXPECT_EQ((*steps)[1], step(Kind::Shot, "a.png"));
    // Equality here also shows that the indent and the carriage return before the newline are
    // stripped from the target.
    EXPECT_EQ((*steps)[2], step(Kind::Key, "escape"));

    auto bad = parse_script("press a\n\npress b; jump\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(mv_base::format_error_chain(bad.error()).find("line 3"), std::string::npos);
}

TEST(script_targets, an_id_holding_a_slash_is_found_whole_when_no_id_path_matches) {
    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {400, 300}};
    driver.set_root([](mv_ui::FrameContext&) -> mv_ui::Element& {
        return mv_ui::div()
            .id("page")
            .child(mv_ui::div().id("row").child(mv_ui::div().id("label")))
            .child(mv_ui::div().id("device-iPhone / iPad (Live Link Face)"));
    });
    // The tree has to be built by a frame before the root is dereferenced below.
    driver.frame();
    const mv_ui::Element& root = *driver.root();
    const mv_ui::Element* by_path = find_script_element(root, "page/row/label");
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->element_id().name, "label");
    // Split at its slash, this id would give two names that no element carries, so the lookup has
    // to compare it whole. It is also found without its parent "page" being named.
    const mv_ui::Element* whole = find_script_element(root, "device-iPhone / iPad (Live Link Face)");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->element_id().name, "device-iPhone / iPad (Live Link Face)");
    // "page" exists but "nothing" does not: a path matched only in part must give null, not the
    // last element reached.
    EXPECT_FALSE(find_script_element(root, "page/nothing"));
}

}  // namespace
}  // namespace mv_gui
