// The bar under an add flow: the button that adds the device and a hint
// that says what is still missing. The hint and the refusal behind the
// button answer "which required setting is missing" through one function.

#include <algorithm>
#include <string>

#include "mv_gui/add_flow.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/shell_pages.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

// Everything but Consumer maps to "providers", so an Engine section must not be passed here
// expecting a table of its own.
std::string_view section_table_name(mv_core::SectionKind section) {
    return section == mv_core::SectionKind::Consumer ? "consumers" : "providers";
}

bool is_testing_group(const ModuleChoiceGroup& group) {
    // `all_of` is true for an empty list, so the emptiness test keeps a group without kinds out of
    // the testing panel. One other kind in the group is enough to keep it out as well.
    return !group.kinds.empty() && std::all_of(group.kinds.begin(), group.kinds.end(), [](const auto& kind) {
        return kind.id == "demo" || kind.id == "console";
    });
}

const ModuleChoiceGroup* find_choice_group(const std::vector<ModuleChoiceGroup>& groups, std::string_view label) {
    // The first match wins. The result points into `groups`, so the caller has to keep that vector
    // alive and unchanged while using it.
    auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.label == label; });
    return found == groups.end() ? nullptr : &*found;
}

AddConfirmState add_confirm_state(const ModuleChoiceGroup& group, const AddDraft& draft, const ConfigStore& store,
                                  mv_core::SectionKind section) {
    // The kind is looked up first because the required settings come from its descriptor. An
    // undecided draft, with an empty kind, therefore gives NoMatch and never Missing.
    auto kind = std::find_if(group.kinds.begin(), group.kinds.end(),
                             [&](const auto& k) { return k.id == draft.kind; });
    if (kind == group.kinds.end()) return AddConfirmState::NoMatch;
    if (first_missing_required_key(*kind, draft.settings)) return AddConfirmState::Missing;
    return store.has_instance_of_type(section_table_name(section), draft.kind) ? AddConfirmState::Another
                                                                               : AddConfirmState::First;
}

std::string_view add_confirm_hint(AddConfirmState state) {
    switch (state) {
        case AddConfirmState::NoMatch: return "Pick the one that matches your setup.";
        case AddConfirmState::Missing: return "Fill in what is needed above first.";
        case AddConfirmState::First: return "It starts right away. Everything here can be changed later.";
        case AddConfirmState::Another: return "You already have one. This adds another.";
    }
    // Reached only by a value outside the enumerators; a new state needs its own case above or its
    // hint is blank.
    return {};
}

Element* render_add_confirm_bar(PageArgs& page) {
    Root& root = page.root;
    // Null means no bar is drawn. The draft comes from `resolve_add_draft`, which the add page
    // calls while drawing, and is gone again once the confirm step has taken it.
    if (!root.runtime || !root.add_flow.add_draft) return nullptr;
    const mv_core::SectionKind section = root.selection.section;
    const auto groups = module_choice_rows(root.runtime->registry(), section);
    // For an add flow the selection's name is the device label, the same text `render_add_flow`
    // looks up.
    const ModuleChoiceGroup* group = find_choice_group(groups, root.selection.name);
    if (!group) return nullptr;

    const AddConfirmState state = add_confirm_state(*group, *root.add_flow.add_draft, root.controller.store(), section);
    // Missing gets the secondary look but stays at full opacity, since a click on it is useful: it
    // marks the setting that still needs a value.
    const bool ready = state == AddConfirmState::First || state == AddConfirmState::Another;
    Element& button =
        button_with_label("add-confirm", "Add " + group->label, ready ? ButtonKind::Primary : ButtonKind::Secondary);
    // Still clickable when dimmed: the add step itself names what is missing.
    if (state == AddConfirmState::NoMatch) button.opacity(0.45f).cursor(mv_ui::Cursor::Default);
    const RootHandle& view = page.view;
    // Only the section is captured, by value, because the click comes after this function's locals
    // are gone. The draft is read from the root at click time, so later edits count.
    on_view_click(button, view,
                  [section](Root& r, mv_ui::Context<Root>& cx) { confirm_add_instance(r, section, cx); });

    return &div()
                .flex_none()
                .pad_y(rem(0.75f))
                .pad_x(rem(1.5f))
                .border_t(1, kHairline)
                .flex_row()
                .items_center()
                .gap(rem(1))
                .child(button)
                .child(div().flex_1().min_w(px(0)).text_size(12).text_color(kMutedText).child(add_confirm_hint(state)));
}

}  // namespace mv_gui
