// The Adjustments page: one card per rule under the page header, with the
// disclosure that explains what a rule can target and the "New adjustment"
// button, or an empty state that says what rules are for.

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_gui/shell_handlers.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

namespace {


// Passed to the header only when rules exist. With no rules the empty state explains the page in
// its own words, and the header gets an empty text.
constexpr std::string_view kDescription =
    "Make an expression stronger, weaker, start earlier or never fully close. Rules apply in name order; "
    "click any value on Live to tune it there.";

// The left column shows what can be typed as a target, the right one what it covers. This is help
// text only; nothing here is parsed.
struct TargetExample {
    std::string_view example;
    std::string_view meaning;
};
// The length is written out, so a ninth entry does not compile until it is raised, and a removed
// entry without a lower count leaves a blank row in the panel.
constexpr std::array<TargetExample, 8> kTargetExamples = {{
    {"JawOpen", "one shape"},
    {"MouthCornerPull*, *Left", "names fitting the * wildcards"},
    {"@mouth, @eye, @brow, @jaw, \xE2\x80\xA6", "a group (@eye @brow @nose @cheek @jaw @lip @mouth @tongue @other)"},
    {"@all", "every shape"},
    {"EyeOpenness*", "eyelid openness, EyeOpennessLeft / Right"},
    {"PupilDilation", "both pupils' dilation, stretched over the range seen (what VRChat gets)"},
    {"PupilSize*", "each pupil's measured size (mm / 10)"},
    {"EyeGazeX*, EyeGazeY*", "gaze direction"},
}};

// Both "new-rule" buttons; only their look differs.
Element& new_rule_button(ButtonKind kind, const RootHandle& view) {
    // Both looks share one id, which works because the page draws either the empty state or the
    // list, never both in the same frame.
    Element& button = mv_gui::button("new-rule", "New adjustment", kind);
    return button.on_click(root_listener<mv_ui::ClickEvent>(
        view, [](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) { create_rule(root); }));
}

// The open flag only chooses the glyph. The panel itself is added by the page from the same flag,
// so the two must be given the same value.
Element& help_toggle(bool open, const RootHandle& view) {
    Element& toggle = div()
                          .id("target-help")
                          .flex_row()
                          .items_center()
                          .gap(rem(0.5f))
                          .text_size(13)
                          .text_color(kMutedText)
                          .cursor(mv_ui::Cursor::Pointer)
                          .child(icon_glyph(open ? kChevronGlyph : kChevronRightGlyph)
                                     .text_size(10)
                                     .w(px(12))
                                     .flex_none())
                          .child("What a rule can target");
    div_hover_text_light(toggle);
    focus_ring(toggle);
    return on_target_help_click(toggle, view);
}

Element& help_panel() {
    Element& panel = card().flex_col().p(rem(1)).gap(rem(0.25f));
    panel.child(div()
                    .text_size(12)
                    .text_color(kDimText)
                    .pb(px(4))
                    .child("Separate several with commas. Names are not case-sensitive."));
    for (const TargetExample& row : kTargetExamples) {
        // The fixed first column lines the meanings up under each other whatever the length of the
        // example.
        panel.child(div()
                        .flex_row()
                        .gap(rem(1))
                        .text_size(12)
                        .child(div().w(px(220)).flex_none().tabular_figures().child(row.example))
                        .child(div().flex_1().min_w(px(0)).text_color(kMutedText).child(row.meaning)));
    }
    return panel;
}

Element& empty_state(const RootHandle& view) {
    Element& link = div()
                        .id("to-live")
                        .text_color(kMutedText)
                        .underline()
                        .cursor(mv_ui::Cursor::Pointer)
                        .child("Live");
    div_hover_text_light(link);
    focus_ring(link);
    // The link is finished here, with hover, focus ring and click, and then set at the end of the
    // sentence at the bottom of the card.
    on_to_live_click(link, view);
    return card()
        .flex_col()
        .items_center()
        .gap(rem(0.5f))
        .pad_y(rem(2))
        .pad_x(rem(1.5f))
        .child(paragraph("Make an expression stronger or weaker"))
        .child(div().text_color(kMutedText).child("Rules scale or offset a value before consumers get it."))
        .child(div().pt(rem(0.75f)).pb(rem(0.5f)).child(new_rule_button(ButtonKind::Primary, view)))
        .child(div()
                   .flex_row()
                   .gap(rem(0.25f))
                   .text_size(12)
                   .text_color(kDimText)
                   .child("You can also click any value on")
                   .child(link));
}

}  // namespace

Element& render_adjustments_page(PageArgs& page) {
    Root& root = page.root;
    if (!root.runtime) return div_with_child("adjustments");
    const EffectiveConfig& effective = root.controller.effective_config(*root.runtime);
    // The effective config is a variant that may hold something other than a Config. Then get_if
    // gives null and the page falls back to the same placeholder as with no runtime. The pointer
    // refers into the variant, so the config has to stay in place until the last card is built.
    const Config* config = std::get_if<Config>(&effective);
    if (!config) return div_with_child("adjustments");

    Element& column = page_column();
    if (config->rules.empty()) {
        column.child(build_detail_row("Adjustments", "")).child(empty_state(page.view));
    } else {
        column.child(build_detail_row("Adjustments", kDescription)).child(help_toggle(root.help_open, page.view));
        // The panel follows the toggle directly, so opening it pushes the cards down rather than
        // covering them.
        if (root.help_open) column.child(help_panel());
        // The cards offer the configured providers as choices and show live
        // values from the snapshot as it was when this frame began.
        std::vector<std::string> providers;
        providers.reserve(config->providers.size());
        // The names are copied out because render_rule_card takes a span of strings, which the
        // keys of the provider entries cannot give.
        for (const auto& entry : config->providers) providers.push_back(entry.first);
        // One copy serves the whole loop, so two cards that target the same expression show the
        // same number.
        const mv_core::TrackingSnapshot snapshot = root.snapshot;
        // The map yields names in byte order, so adjustment_10 comes before adjustment_2. A rename
        // can therefore move a card to another place.
        for (const auto& [name, rule] : config->rules)
            column.child(render_rule_card(root, name, rule, providers, snapshot, page.cx, page.view));
        // The button comes after the last card, while the new rule's card goes wherever its name
        // sorts. That is why create_rule records which card to reveal.
        column.child(div().flex_row().child(new_rule_button(ButtonKind::Secondary, page.view)));
    }
    return div_with_child("adjustments").child(column);
}

}  // namespace mv_gui
