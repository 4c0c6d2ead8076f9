#pragma once

// The pages fixture drawing the Adjustments page's cards instead of its
// fields: one card per rule of the shown configuration, a "new-rule" button
// and the window-wide move and release listeners that carry a slider drag,
// with the key-step check at the start of each frame as the root render
// runs it.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "pages_fixture.hpp"

namespace mv_gui::testing {

inline constexpr std::string_view kRulesConfig = R"(# the window's fixture
[providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000
)";

class AdjustFixture : public PagesFixture {
protected:
    void open_cards(std::string_view text = kRulesConfig, bool real = false) {
        open(text, real);
        d().resize({1000, 2400});
        const mv_ui::WeakView<Root> weak = root->downgrade();
        d().set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& { return cards(cx, weak); });
        d().frame();
    }

    mv_ui::Element& cards(mv_ui::FrameContext& cx, const mv_ui::WeakView<Root>& weak) {
        Root& r = root->get();
        r.frame_number = cx.frame_number();
        commit_unfocused_text_edit(r, &d().dispatcher(), cx.frame_number());
        finish_unfocused_key_step(r, &d().dispatcher());
        auto& e = mv_ui::div().id("root").key_context("Mirava").track_focus(r.focus).flex_col().w_full().h_full();
        on_root_actions(e, weak);
        carry_slider_drag(e, weak);
        mv_ui::Element& add = button("new-rule", "New adjustment", ButtonKind::Secondary);
        add.on_click(root_listener<mv_ui::ClickEvent>(
            weak, [](Root& x, const mv_ui::ClickEvent&, mv_ui::EventContext&) { create_rule(x); }));
        e.child(add);
        if (!r.runtime) return e;
        const auto* config = std::get_if<mv_runtime::Config>(&r.controller.effective_config(*r.runtime));
        if (!config) return e;
        std::vector<std::string> providers;
        for (const auto& [name, instance] : config->providers) providers.push_back(name);
        auto& column = mv_ui::div().id("cards").flex_col().gap(mv_ui::px(12)).w(mv_ui::px(800));
        // A copy: the card's handlers may change the configuration it shows.
        const auto rules = config->rules;
        for (const auto& [name, rule] : rules) column.child(render_rule_card(r, name, rule, providers, r.snapshot, cx, weak));
        return e.child(column);
    }

    // Every text under the element at `path`, in tree order, joined by "|".
    std::string texts_under(std::string_view path) {
        auto found = d().find(path);
        if (!found) return "<none>";
        std::string out;
        mv_ui::testing::collect_texts(*found->element, out);
        return out;
    }

    // The element path of a card's control.
    static std::string in_cards(std::string_view id) { return "root/cards/" + std::string(id); }

    std::optional<mv_ui::Bounds> slider_bounds(std::string_view id) {
        return lookup_frame_state(*r().frame_states, r().frame_number, "slider:" + std::string(id));
    }
    // Where a slider shows `value`.
    mv_ui::Point slider_point(std::string_view id, double fraction) {
        const auto b = slider_bounds(id);
        EXPECT_TRUE(b) << id;
        if (!b) return {};
        return {b->x + static_cast<float>(fraction) * b->width, b->y + b->height / 2};
    }

    ino_t file_inode() {
        struct stat st {};
        ::stat((dir / "mirava.toml").c_str(), &st);
        return st.st_ino;
    }
    void advance(std::chrono::milliseconds ms) {
        steady_now += ms;
        d().clock().advance(ms);
    }
    const mv_formats::TomlValue* rule_value(std::string_view rule, std::string_view key) {
        return value({"adjustments", std::string(rule), std::string(key)});
    }
    double rule_number(std::string_view rule, std::string_view key) {
        const auto* v = rule_value(rule, key);
        if (!v) return -999;
        if (const double* f = v->as_float()) return *f;
        if (const int64_t* i = v->as_integer()) return static_cast<double>(*i);
        return -998;
    }
};

}  // namespace mv_gui::testing
