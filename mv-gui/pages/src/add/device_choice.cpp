// "Add a provider" and "Add a consumer": every device the build knows, one
// row each, with what it can feed and whether one is already configured; the
// demo provider and the console consumer sit apart under "For testing".

#include <string>

#include "mv_gui/module_choices.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/shell_handlers.hpp"
#include "mv_gui/shell_pages.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

namespace {


Element& device_panel() { return card().p(rem(0.25f)).flex_col().gap(px(1)); }

// One row stands for a whole group, which may hold several module kinds. The loop merges them: the
// capabilities are the union over the kinds, and the row counts as added as soon as the store has
// an instance of one of them. root.runtime is dereferenced without a check, so the caller must
// have tested it.
Element& device_row(const ModuleChoiceGroup& group, mv_core::SectionKind section, const Root& root,
                    const RootHandle& view) {
    const mv_core::ModuleRegistry& registry = root.runtime->registry();
    const std::string_view table = section_table_name(section);
    mv_core::CapabilitySet capabilities;
    bool added = false;
    for (const auto& kind : group.kinds) {
        capabilities = capabilities | kind_capabilities(registry, kind);
        added = added || root.controller.store().has_instance_of_type(table, kind.id.view());
    }

    Element& text = div().flex_1().min_w(px(0)).flex_col().gap(px(2)).child(
        div().font_weight(500).child(group.label));
    if (!group.note.empty())
        text.child(div().text_size(12).line_height(17).text_color(kMutedText).child(group.note));

    // The id comes from the group label alone, so two groups on this page must not share a label.
    // The joined text is built in the current arena and not in a local string that would end with
    // this function.
    Element& row = div()
                       .id(mv_ui::current_arena().concat("device-", group.label))
                       .pad_y(px(10))
                       .pad_x(rem(0.75f))
                       .flex_row()
                       .items_center()
                       .gap(rem(1))
                       .rounded(8)
                       .corner_smoothing(0.6f)
                       .cursor(mv_ui::Cursor::Pointer)
                       .child(text);
    div_hover_fill(row);
    div_active_fill(row);
    focus_ring(row);
    // The badge only informs. The click handler below is attached either way, so a device that is
    // already configured can be picked again.
    if (added) {
        row.child(div()
                      .flex_none()
                      .flex_row()
                      .items_center()
                      .gap(px(4))
                      .text_size(12)
                      .text_color(kDimText)
                      .child(icon_glyph(kCheckMarkGlyph).text_size(10))
                      .child("Added"));
    }
    // The fixed width keeps the phrases and chevrons of all rows in line, whatever the length of
    // the label or the presence of the badge.
    row.child(div()
                  .w(px(96))
                  .flex_none()
                  .flex_row()
                  .justify(mv_ui::Justify::End)
                  .text_size(12)
                  .text_color(kMutedText)
                  .child(capability_phrase(capabilities)))
        .child(icon_glyph(kChevronRightGlyph).text_size(10).text_color(kDimText).flex_none());
    // The handler gets the section and the label, not the group, so the label is what identifies
    // the choice after the click.
    return on_device_entry_click(row, view, section, group.label);
}

}  // namespace

Element& render_add_pick_page(PageArgs& page) {
    Root& root = page.root;
    // Without a runtime there is no registry to list from, so the page is a bare placeholder.
    if (!root.runtime) return div_with_child("add");
    const mv_core::SectionKind section = root.selection.section;
    const bool providers = section == mv_core::SectionKind::Provider;

    Element& main_panel = device_panel();
    Element& testing_panel = device_panel();
    // Both panels are built up front, but the testing one joins the column only if a group landed
    // in it. Without this flag a section with no testing group would show a heading over an empty
    // card.
    bool testing = false;
    for (const ModuleChoiceGroup& group : module_choice_rows(root.runtime->registry(), section)) {
        Element& row = device_row(group, section, root, page.view);
        if (is_testing_group(group)) {
            testing_panel.child(row);
            testing = true;
        } else {
            main_panel.child(row);
        }
    }

    // The same word ends both the heading and the id of the page element, so a change to the
    // section text changes the id too.
    const std::string_view word = mv_core::section_kind_text(section);
    Element& column = page_column().max_w(px(760));
    column
        .child(build_section_row_b(mv_ui::current_arena().concat("Add a ", word),
                                   providers ? "Where eye and face tracking comes from. Pick what you have."
                                             : "Where tracking is sent. Pick where it should go."))
        .child(main_panel);
    if (testing) column.child(small_heading("For testing").pt(px(8))).child(testing_panel);
    return div_with_child(mv_ui::current_arena().concat("add-", word)).child(column);
}

}  // namespace mv_gui
