// The add-device page: back to the device list, the device's header, the
// ways it can connect, what to do first and what to fill in now. The confirm
// bar below it (drawn by the root render) adds the instance.

#include <string>
#include <vector>

#include "mv_gui/add_flow.hpp"
#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

namespace {

// A private-use code point, which ordinary text fonts do not define; it is drawn through
// `icon_glyph`.
constexpr std::string_view kBackGlyph = "\xEE\x9D\xAB";  // U+E76B
constexpr mv_ui::Rgba kChosenFill = white_alpha(23);
constexpr mv_ui::Rgba kChosenBorder = mv_ui::rgba(230, 232, 237, 0.5f);
constexpr mv_ui::Rgba kWayFill = mv_ui::rgb(17, 18, 22);

// Stands in when there is nothing to draw, so that `render_add_flow` can return an element on
// every path.
Element& empty_page() { return div().id("add-device").w_full().flex_row(); }

Element& back_link(PageArgs& page, mv_core::SectionKind section) {
    // The left margin of -6 cancels the 6 px of padding: the link's content lines up with the
    // column's edge while the hover fill reaches past it.
    Element& link = div()
                        .id("add-back")
                        .align_self(mv_ui::Align::Start)
                        .h(px(24))
                        .pad_x(px(6))
                        .ml(px(-6))
                        .flex_row()
                        .gap(px(6))
                        .items_center()
                        .rounded(6)
                        .text_size(12)
                        .text_color(kMutedText)
                        .cursor(mv_ui::Cursor::Pointer)
                        .child(icon_glyph(kBackGlyph).text_size(10))
                        .child(mv_ui::current_arena().concat("Add a ", add_section_word(section)));
    div_hover_fill_and_text(link);
    focus_ring(link);
    return on_view_click(link, page.view,
                    [section](Root& root, mv_ui::Context<Root>& cx) { navigate(root, Selection::add_pick(section), cx); });
}

// Needs a runtime, which `render_add_flow` has checked before any row is drawn.
Element& way_row(PageArgs& page, const ModuleChoiceGroup& choice, const mv_core::ModuleDescriptor& way, bool chosen) {
    const mv_core::ModuleRegistry& registry = page.root.runtime->registry();
    // The option label names the way within its device; a kind without one falls back to its
    // display name.
    const std::string_view title = !way.option_label.empty() ? way.option_label.view() : way.display_name.view();
    Element& text = div().flex_1().min_w(px(0)).flex_col().gap(px(2)).child(div().font_weight(500).child(title));
    if (std::string summary = module_summary(way); !summary.empty())
        text.child(div().text_size(12).line_height(17).text_color(kMutedText).child(summary));

    // A fixed width makes the text column end at the same place in each row, whatever the phrases
    // on the right.
    Element& side = div().w(px(130)).flex_none().flex_col().items(mv_ui::Align::End).gap(px(2));
    side.child(div().text_size(12).text_color(kMutedText).child(capability_phrase(kind_capabilities(registry, way))));
    if (std::string suffix = label_suffix_in_parens(choice.label, way); !suffix.empty())
        side.child(div().text_size(11).text_color(kDimText).child(suffix));
    // "Added" goes by kind, not by instance name: one configured instance of this kind is enough,
    // and the row can still be chosen to add another.
    if (page.root.controller.store().has_instance_of_type(section_table(way.section), way.id.view()))
        side.child(div().text_size(11).text_color(kDimText).child("Added"));

    Element& row = div()
                       .id(mv_ui::current_arena().concat("way-", way.id.view()))
                       .flex_row()
                       .gap(rem(0.75f))
                       .p(rem(0.75f))
                       .rounded(12)
                       .border(1, chosen ? kChosenBorder : kHairline)
                       .bg(chosen ? kChosenFill : kWayFill)
                       .cursor(mv_ui::Cursor::Pointer)
                       .child(radio_mark(chosen))
                       .child(text)
                       .child(side);
    // The chosen row gets no hover fill, so its own fill stays as the mark of the choice.
    if (!chosen) div_hover_fill(row);
    focus_ring(row);
    // The id is copied into the listener because `way` belongs to the choice that
    // `render_add_flow` holds only while drawing.
    return on_view_click(row, page.view,
                    [kind = way.id.str()](Root& root, mv_ui::Context<Root>&) { choose_add_way(root, kind); });
}

// The settings asked for while adding, or null when there are none to show.
Element* choose_now(PageArgs& page, const mv_core::ModuleDescriptor& way) {
    Root& root = page.root;
    if (way.setup_fields.empty() || !root.runtime || !root.add_flow.add_draft) return nullptr;
    const Config* config = std::get_if<Config>(&root.controller.effective_config(*root.runtime));
    if (!config) return nullptr;
    // Kept in a local for the whole function, since the rows receive pointers into it and the lip
    // sections a reference to it.
    const mv_formats::TomlTable values = values_with_add_draft(way, root.add_flow.add_draft->settings);
    FormContext form{root, page.view, page.cx, root.runtime->registry(), *config};
    // There is no instance yet, so the rows are addressed under the adding prefix.
    // `confirm_add_instance` builds the path of its missing-setting message from the same prefix.
    const KeyPath prefix{std::string(kAddingPrefix)};

    Element& rows = div().flex_col().border_t(1, kHairline).border_b(1, kHairline);
    bool any_row = false;
    std::vector<const mv_core::FieldSpec*> lip_fields;
    for (const auto& key : way.setup_fields) {
        // Setup keys may be dotted, while fields are found by their first segment: "lip.model"
        // looks up the field "lip". A key without a dot is used whole, because `find` then gives
        // npos.
        const std::string_view first = key.view().substr(0, key.view().find('.'));
        const mv_core::FieldSpec* field = way.field(first);
        // A key that matches no field of the kind is skipped without a message.
        if (!field) continue;
        if (field->kind.tag() == mv_core::SettingKind::Tag::EngineTable) {
            // Several keys can lead into one engine table, say "lip.model" and a second "lip."
            // key; the table still gets a single section.
            if (std::find(lip_fields.begin(), lip_fields.end(), field) == lip_fields.end()) lip_fields.push_back(field);
            continue;
        }
        auto value = values.find(std::string(first));
        // `!any_row` is true for the first row drawn, not the first key, so skipped keys do not
        // bring back a hairline next to the box's top border.
        rows.child(render_setting_row(form, *field, value == values.end() ? nullptr : &value->second, prefix, !any_row));
        any_row = true;
    }
    // With every key skipped there is nothing under the heading, so the heading is left out as
    // well.
    if (!any_row && lip_fields.empty()) return nullptr;
    Element& column = div().flex_col().gap(rem(1));
    if (any_row) column.child(rows);
    // Lip sections come after all ordinary rows, even when their keys stand earlier in
    // `setup_fields`.
    for (const mv_core::FieldSpec* field : lip_fields) {
        // The tag was tested when the field was collected; the fallback to Engine covers a null
        // from `get_if`.
        const auto* table = std::get_if<mv_core::SettingKind::EngineTable>(&field->kind.data);
        column.child(render_lip_model_section(form, *field, table ? table->section : mv_core::SectionKind::Engine,
                                              values, prefix));
    }
    return &div().flex_col().gap(rem(0.5f)).child(small_heading("Choose now")).child(column);
}

}  // namespace

// `description` without its start when that start is `note`, blanks trimmed.
static std::string_view description_after_note(std::string_view description, std::string_view note) {
    // Strips spaces and newlines only; tabs stay. It works on views, so the result is valid only
    // as long as the description's own text.
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\n')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.remove_suffix(1);
        return t;
    };
    description = trim(description);
    note = trim(note);
    // With the description "Reads a camera. Needs USB." and the note "Reads a camera." this leaves
    // "Needs USB."; if both are equal it leaves an empty view. An empty note is excluded because
    // every text starts with it.
    if (!note.empty() && description.starts_with(note)) return trim(description.substr(note.size()));
    return description;
}

Element& render_add_flow(PageArgs& page) {
    Root& root = page.root;
    if (!root.runtime) return empty_page();
    const mv_core::SectionKind section = root.selection.section;
    const auto choice = find_device_choice(root.runtime->registry(), section, root.selection.name);
    // The selection can name a device the registry does not offer. The selection then moves to the
    // device list, this frame stays empty and the repaint draws the list.
    if (!choice) {
        root.selection = Selection::add_pick(section);
        root.repaint();
        return empty_page();
    }
    // Runs on every draw and may replace the draft, so it has to come before the rows and
    // `choose_now`, which depend on the result.
    const mv_core::ModuleDescriptor* way = resolve_add_draft(root.add_flow, *choice);

    Element& column = div()
                          .w_full()
                          .max_w(px(760))
                          .pt(rem(1))
                          .pr(rem(1.5f))
                          .pb(rem(2))
                          .pl(rem(1.5f))
                          .flex_col()
                          .gap(rem(1.25f));
    column.child(back_link(page, section)).child(build_section_row(choice->label, choice->note));

    // A device with a single way needs no list, as `resolve_add_draft` has already picked it.
    if (choice->kinds.size() > 1) {
        Element& rows = div().flex_col().gap(rem(0.5f));
        // Comparing addresses works because `way` points into this same `choice->kinds`; a copy of
        // the descriptors would leave no row marked.
        for (const auto& option : choice->kinds) rows.child(way_row(page, *choice, option, way == &option));
        column.child(div()
                         .flex_col()
                         .gap(rem(0.5f))
                         .child(small_heading(section == mv_core::SectionKind::Provider ? "What do you have?"
                                                                                        : "How should it connect?"))
                         .child(rows));
    }

    // While no way is picked, neither steps nor settings are shown, only the list above.
    if (way) {
        // Steps take the place of the description. The description appears only for a device with
        // one way, since with several each row carries its own summary.
        if (!way->setup_steps.empty()) {
            std::vector<std::string> steps;
            for (const auto& step : way->setup_steps) steps.push_back(step.str());
            column.child(div()
                             .flex_col()
                             .gap(rem(0.75f))
                             .child(small_heading("Before you add it"))
                             .child(numbered_steps(steps)));
        } else if (choice->kinds.size() == 1 && !way->description.empty()) {
            // The line under the title may already be the description's
            // start (its first sentence): only what follows is added here.
            const std::string_view rest = description_after_note(way->description.view(), choice->note);
            // Empty when the note under the title already said everything; no blank paragraph is
            // added then.
            if (!rest.empty()) column.child(div().max_w(px(620)).text_color(kMutedText).child(rest));
        }
        if (Element* settings = choose_now(page, *way)) column.child(*settings);
    }

    // Section and label are both part of the id, so a provider and a consumer with the same label
    // still get different pages: "add-provider-X" and "add-consumer-X".
    const std::string id = "add-" + std::string(add_section_word(section)) + "-" + choice->label;
    return div().id(id).w_full().flex_row().child(column);
}

}  // namespace mv_gui
