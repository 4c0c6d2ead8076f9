/*
 * Supplies simple forms of the rule card, settings form and add actions. The two actions change
 * the configuration through the root's controller and need `root.runtime`. Adding an instance
 * first runs `first_missing_required_key` on the draft, then stores it and navigates to the new
 * instance.
 */
#include "shellpages_standins.hpp"

#include "mirava/gui/module_choices.hpp"
#include "mirava/gui/root_view.hpp"
#include "mirava/gui/widgets/style_steps.hpp"
#include "mirava/gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mirava::gui::standin {

using mv_ui::div;
using mv_ui::rem;

// Only the name is shown. It also forms the element id, so a rule called "Squints" gets
// "rule-Squints", and distinct names keep the ids distinct.
mv_ui::Element& rule_card(std::string_view name, const AdjustmentRule&) {
    return card()
        .id(mv_ui::current_arena().concat("rule-", name))
        .p(rem(1))
        .child(div().text_size(15).font_weight(600).child(name));
}

void create_rule(Root& root) {
    // Pending text is dropped and a repaint requested even without a runtime; only adding the rule
    // depends on one.
    root.pending_text.reset();
    if (root.runtime) {
        const mv_formats::TomlValue* table = root.controller.store().get({"adjustments"});
        const mv_formats::TomlTable* rules = table ? table->as_table() : nullptr;
        std::string name = "adjustment";
        // Tries "adjustment", then "adjustment_2", "adjustment_3" and so on until a name is free.
        // With the first two taken, the result is "adjustment_3". If the table is absent, `rules`
        // is null and the plain name is used.
        for (int n = 2; rules && rules->contains(name); ++n) name = "adjustment_" + std::to_string(n);
        root.controller.add_rule(*root.runtime, "Added " + name, name);
    }
    root.repaint();
}

// Lists labels without their values, in the descriptor's field order, skipping fields whose key is
// not in `values`.
mv_ui::Element& settings_form(const mv_core::ModuleDescriptor& descriptor, const mv_formats::TomlTable& values) {
    Element& form = div().flex_col().gap(rem(0.5f)).text_color(kMutedText);
    for (const auto& field : descriptor.fields)
        if (values.contains(field.key.str())) form.child(field.label.view());
    return form;
}

void confirm_add_instance(Root& root, mv_core::SectionKind section, mv_ui::Context<Root>& cx) {
    if (!root.runtime || !root.add_draft) return;
    const auto* descriptor = root.runtime->registry().descriptor(section, root.add_draft->kind);
    // An unknown kind or an unmet required setting ends the call silently, before anything is
    // stored.
    if (!descriptor || first_missing_required_key(*descriptor, root.add_draft->settings)) return;
    const std::string table = section == mv_core::SectionKind::Provider ? "providers" : "consumers";
    const std::string name = root.controller.add_instance(*root.runtime, "Added " + descriptor->display_name.str(),
                                                          table, root.add_draft->kind, root.add_draft->settings);
    // Uses the name that `add_instance` returned, because the draft holds only a kind and
    // settings.
    navigate(root, Selection::instance(section, name), cx);
}

std::optional<std::string> first_missing_required_key(const mv_core::ModuleDescriptor& descriptor,
                                                      const std::map<std::string, mv_formats::TomlValue>& draft) {
    // The check runs on the draft combined with the kind's defaults, so a default can satisfy a
    // required key the user never touched.
    const mv_formats::TomlTable values = values_with_add_draft(descriptor, draft);
    for (const auto& key : descriptor.required_fields) {
        const std::string dotted = key.str();
        const size_t dot = dotted.find('.');
        const mv_formats::TomlValue* value = nullptr;
        // Splits at the first dot: "a.b" looks up `a` here and `b` inside it below. Without a dot,
        // `substr(0, npos)` is the whole key.
        if (auto outer = values.find(dotted.substr(0, dot)); outer != values.end()) {
            value = &outer->second;
            if (dot != std::string::npos) {
                const mv_formats::TomlTable* inner = value->as_table();
                // `values.end()` only gives `found` a value when `inner` is null; the next line
                // tests `inner` first, so iterators of two different tables are never compared.
                const auto found = inner ? inner->find(dotted.substr(dot + 1)) : values.end();
                value = inner && found != inner->end() ? &found->second : nullptr;
            }
        }
        const std::string* text = value ? value->as_string() : nullptr;
        if (!text || text->empty()) return dotted;
    }
    return std::nullopt;
}

}  // namespace mirava::gui::standin
