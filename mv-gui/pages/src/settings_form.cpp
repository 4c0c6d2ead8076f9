/*
 * Lays out the settings of one configuration section as a form. render_advanced_settings sorts the
 * section's fields into ordinary, lip-model and advanced groups, then draws each ordinary or
 * advanced field with render_setting_row, which puts the words, badges and errors beside the
 * control from render_setting_field. Which advanced lists are open is kept in the root's expanded
 * set under the form's dotted key, so it outlasts a redraw. The forms are rebuilt from the
 * settings table they are given and hold no state themselves.
 */
#include "mv_gui/settings_form.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/lists.hpp"
#include "mv_gui/setting_fields.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/secrets.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::FieldSpec;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_ui::Element;
using mv_ui::px;

namespace {


// A list of rows framed by hairlines above and below.
Element& rows_list() { return mv_ui::div().flex_col().min_w(px(0)).border_t(1, kHairline).border_b(1, kHairline); }

// The marker in the first piece stands for an instance that is still being added. The emptiness
// test must come first, since front() on an empty path is undefined.
bool adding(const KeyPath& key_path) { return !key_path.empty() && key_path.front() == "@adding"; }

Element& advanced_header(FormContext& form, const std::string& form_key, size_t count, bool open) {
    Element& header = mv_ui::div()
                          .id(mv_ui::current_arena().concat("adv-", form_key))
                          .flex_row()
                          .items_center()
                          .gap(px(8))
                          .text_size(13)
                          .text_color(kMutedText)
                          .cursor(mv_ui::Cursor::Pointer)
                          .child(mv_ui::div().w(px(12)).flex_none().flex_row().justify(mv_ui::Justify::Center).child(
                              icon_glyph(open ? kChevronGlyph : kChevronRightGlyph).text_size(10)))
                          .child("Advanced")
                          .child(mv_ui::text(settings_count_text(count)).text_color(kDimText));
    div_hover_text_light(header);
    focus_ring(header);
    // The key is captured by copy because the click comes after the caller's string is gone.
    header.on_click(root_listener<mv_ui::ClickEvent>(
        form.view, [form_key](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
            toggle_expanded(root, form_key);
        }));
    return header;
}

// Secrets and run-only values are never shown, not even in a tooltip.
bool masked_field(const FieldSpec& field) {
    return field.run_only || field.kind.tag() == mv_core::SettingKind::Tag::Secret;
}

}  // namespace

// The layout holds pointers into the given list, so that list must stay alive and unchanged while
// the layout is used. Within each group the fields keep their declared order.
FormLayout sort_form_fields(const std::vector<FieldSpec>& fields, const TomlTable& settings, bool adding) {
    FormLayout layout;
    for (const FieldSpec& field : fields) {
        if (field.show_if) {
            // A conditional field appears only when the other setting is present as text and
            // equals the wanted value exactly. An absent setting hides it, even if that setting
            // would have a default.
            const TomlValue* held = mv_formats::toml_table_get(settings, field.show_if->key);
            const std::string* text = held ? held->as_string() : nullptr;
            if (!text || *text != field.show_if->value.view()) continue;
        }
        // There is no instance to send a run-only value to before it is added.
        if (adding && field.run_only) continue;
        // Tested before the advanced flag, so an engine table marked as advanced still goes to the
        // lip group.
        if (field.kind.tag() == mv_core::SettingKind::Tag::EngineTable) {
            layout.lip.push_back(&field);
        } else if (field.advanced) {
            layout.advanced.push_back(&field);
        } else {
            layout.ordinary.push_back(&field);
        }
    }
    return layout;
}

std::string settings_count_text(size_t count) {
    return fmt::format("{} setting{}", count, count == 1 ? "" : "s");
}

std::string override_tooltip(std::string_view entry, bool masked) {
    std::string shown(entry);
    if (masked) {
        // Cut at the first equals sign, so a secret that itself contains one is replaced whole:
        // "a.b=x=y" is shown as "a.b=" and the mask.
        const size_t eq = entry.find('=');
        shown = fmt::format("{}={}", trim_unicode(entry.substr(0, eq)), mv_base::kSecretMask);
    }
    return fmt::format("Overridden for this run by --set {}. Changing it here drops the override.", shown);
}

// The set holds only the open forms, so a form that was never touched starts closed.
void toggle_expanded(Root& root, std::string_view key) {
    if (auto it = root.expanded.find(key); it != root.expanded.end()) {
        root.expanded.erase(it);
    } else {
        root.expanded.emplace(key);
    }
    root.repaint();
}

constexpr std::string_view kDemoSourceNote = "The demo uses its own data this run; this choice applies without --demo.";

// Draws one setting: its words at the left, its control at the right. The value may be null when
// the table lacks the key, and the row says nothing about that.
Element& render_setting_row(FormContext& form, const FieldSpec& field, const TomlValue* value,
                            const KeyPath& key_path, bool first) {
    KeyPath full = key_path;
    full.push_back(field.key.str());
    const std::string full_key = join_key(full);
    // The demo sets the sources to automatic for its run only: the row shows
    // what was chosen and saved, and says when it applies.
    const ConfigStore& store = form.root.controller.store();
    const bool demo_source = store.overrides.demo && full.size() == 2 && full[0] == "fusion" &&
                             (full[1] == "eye" || full[1] == "lip");
    // If the store has no saved value for the key, the one passed in stays.
    if (demo_source)
        if (const TomlValue* saved = store.get(full)) value = saved;
    // An absent value becomes empty text, which the controls then read as their fallback: a switch
    // shows off, a number shows its minimum, a provider shows automatic.
    const TomlValue shown = value ? *value : TomlValue(std::string());
    auto& arena = mv_ui::current_arena();

    Element& label_line = mv_ui::div().flex_row().items_center().gap(px(8)).min_h(px(26)).child(
        mv_ui::text(field.label));
    if (auto entry = find_override(form.root.controller.store().overrides.entries, full_key)) {
        Element& badge_element = badge("Overridden", mv_ui::rgba(245, 165, 36, 0.12f), mv_ui::rgba(245, 165, 36, 0.40f),
                                       kLightText)
                                     .id(arena.concat("ov-", full_key));
        div_tooltip_text(badge_element,
                         std::make_shared<const std::string>(override_tooltip(*entry, masked_field(field))));
        label_line.child(badge_element);
    }
    // Below 160 px the text goes above the control (the row wraps), so a
    // narrow column never wraps it one character a line.
    Element& words =
        mv_ui::div().flex_col().gap(px(2)).grow(1).shrink(1).basis(px(0)).min_w(px(160)).child(label_line);
    // Provider dropdowns go without the help line; their menu rows carry hints of their own.
    if (field.kind.tag() != mv_core::SettingKind::Tag::ProviderInstance) {
        HelpText help = split_help_text(field.help);
        if (!help.sentence.empty()) {
            Element& line = mv_ui::div()
                                .id(arena.concat("help-", full_key))
                                .text_size(12)
                                .line_height(17)
                                .text_color(kMutedText)
                                .child(help.sentence);
            // The tooltip is added only when the split kept a full text besides the sentence
            // shown.
            if (help.whole) div_tooltip_text(line, std::make_shared<const std::string>(std::move(*help.whole)));
            words.child(line);
        }
    }
    // Several problems can point at the same key, and each one gets its own line.
    for (const mv_core::ConfigProblem* problem : form.config.entry_refs())
        if (problem->where == full_key)
            words.child(mv_ui::div().text_size(12).text_color(kDanger).child(problem->message));
    // Typed text that is still pending has its message here, apart from the problems above, which
    // belong to the configuration. Both can show at once.
    if (form.root.pending_text && form.root.pending_text->key == full_key)
        words.child(mv_ui::div().text_size(12).text_color(kDanger).child(form.root.pending_text->message));
    if (demo_source)
        words.child(mv_ui::div()
                        .id(arena.concat("demo-note-", full_key))
                        .text_size(12)
                        .line_height(17)
                        .text_color(kMutedText)
                        .child(kDemoSourceNote));
    Element& control = mv_ui::div()
                           .w(px(300))
                           .grow(0)
                           .shrink(1)
                           .min_w(px(0))
                           .pt(px(2))
                           .flex_row()
                           .justify(mv_ui::Justify::End)
                           .child(render_setting_field(form, field, shown, full));
    Element& row = mv_ui::div()
                       .id(arena.concat("row-", full_key))
                       .flex_row()
                       .flex_wrap()
                       .items(mv_ui::Align::Start)
                       .gap(px(16))
                       .pad_y(px(12))
                       .min_w(px(0))
                       .child(words)
                       .child(control);
    // The first row has no line of its own because the list's top border already draws one there.
    if (!first) row.border_t(1, kHairline);
    return row;
}

// Despite its name this draws the whole form, not just the advanced part. Ordinary fields come
// first in a framed list, then the lip-model sections, then the advanced fields.
Element& render_advanced_settings(FormContext& form, const mv_core::ModuleDescriptor& descriptor,
                                  const TomlTable& settings, const KeyPath& key_path) {
    const FormLayout layout = sort_form_fields(descriptor.fields, settings, adding(key_path));
    const std::string form_key = join_key(key_path);
    // Gives a pointer into the settings table, or null for a key it lacks, which
    // render_setting_row accepts.
    const auto value_of = [&](const FieldSpec& field) { return mv_formats::toml_table_get(settings, field.key); };

    Element& rows = rows_list();
    bool first = true;
    for (const FieldSpec* field : layout.ordinary) {
        rows.child(render_setting_row(form, *field, value_of(*field), key_path, first));
        first = false;
    }
    const bool has_rows = !layout.ordinary.empty();

    Element& extras = mv_ui::div().flex_col().gap(px(16)).min_w(px(0));
    bool has_extras = false;
    for (const FieldSpec* field : layout.lip) {
        // Used without a null check because sort_form_fields puts only engine tables into this
        // group.
        const auto* engine = field->kind.get_if<mv_core::SettingKind::EngineTable>();
        extras.child(render_lip_model_section(form, *field, engine->section, settings, key_path));
        has_extras = true;
    }
    // A single advanced field is shown openly, without a header to expand. It joins the ordinary
    // rows as a further row with a dividing line, or gets a framed list of its own when there are
    // none.
    if (layout.advanced.size() == 1) {
        const FieldSpec& field = *layout.advanced.front();
        if (has_rows) {
            rows.child(render_setting_row(form, field, value_of(field), key_path, false));
        } else {
            extras.child(rows_list().child(render_setting_row(form, field, value_of(field), key_path, true)));
            has_extras = true;
        }
    } else if (layout.advanced.size() >= 2) {
        // The same key is given to the header, whose click toggles it, so both must use one
        // spelling.
        const bool open = form.root.expanded.contains(form_key);
        extras.child(advanced_header(form, form_key, layout.advanced.size(), open));
        // While the list is closed its rows are not built at all, so their badges and error lines
        // appear only once it is opened.
        if (open) {
            Element& list = rows_list();
            bool first_advanced = true;
            for (const FieldSpec* field : layout.advanced) {
                list.child(render_setting_row(form, *field, value_of(*field), key_path, first_advanced));
                first_advanced = false;
            }
            extras.child(list);
        }
        has_extras = true;
    }

    // With no ordinary rows the extras become the form itself and take its id, so the id is there
    // in both layouts and no empty framed list is drawn.
    if (!has_rows) return extras.id(mv_ui::current_arena().concat("form-", form_key));
    Element& whole = mv_ui::div()
                         .id(mv_ui::current_arena().concat("form-", form_key))
                         .flex_col()
                         .gap(px(16))
                         .min_w(px(0))
                         .child(rows);
    // An empty child would still bring in the 16 px gap below the rows, so it is left out.
    if (has_extras) whole.child(extras);
    return whole;
}

}  // namespace mv_gui
