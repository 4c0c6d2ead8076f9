/*
 * Draws the lip engine part of a settings form: a dropdown for the engine kind, the state of its
 * model file, and the engine's own settings. When the SRanipal engine has no model file in place,
 * a panel takes the place of the description and offers the next step. panel_state chooses that
 * step from a lookup kept in the Root's LipConversionState, so the search for an install is not
 * repeated at each drawing. The buttons either write the model path to the settings or start a
 * conversion, directly or after a folder has been picked.
 */
#include "mv_gui/lip_model_section.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/setting_fields.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_base/letter_case.hpp"
#include "mv_base/utf8.hpp"
#include "mv_providers/engines/lip_engine.hpp"
#include "mv_ui/arena.hpp"
#include "sranipal_convert/install.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_ui::Element;
using mv_ui::px;

namespace {

constexpr mv_ui::Rgba kAmber = mv_ui::rgb(245, 165, 36);
constexpr mv_ui::Rgba kGreen = mv_ui::rgb(62, 207, 142);
constexpr mv_ui::Rgba kPanelFill = mv_ui::rgb(17, 18, 22);
constexpr mv_ui::Rgba kDangerBorder = mv_ui::rgba(240, 86, 91, 0.4f);
// Compared with the engine's "type" value; this kind alone gets the panel.
constexpr std::string_view kSranipalNet = "sranipal_net";
// Text that would be narrower than this goes above the control instead, so
// a narrow column never wraps it one character a line.
constexpr float kMinTextWidth = 160;

// Takes the path by value, so the caller's stays as it was: "providers", "x", "lip" and the piece
// "model" give a new path of four pieces.
KeyPath with_piece(KeyPath path, std::string piece) {
    path.push_back(std::move(piece));
    return path;
}

// 12 px muted text on 17 px lines that wraps at any width.
Element& secondary_text(std::string_view text, mv_ui::Rgba color = kMutedText) {
    // The zero minimum width lets the text wrap inside a flex row instead of holding the row at
    // its full length.
    return mv_ui::div().min_w(px(0)).text_size(12).line_height(17).text_color(color).child(text);
}

// A path as the panel shows it: text that was not UTF-8 shows U+FFFD.
std::string shown_path(const std::filesystem::path& path) { return mv_base::utf8_lossy(path.string()); }

Element& model_in_place_line() {
    return mv_ui::div()
        .flex_row()
        .items_center()
        .gap(px(8))
        .child(icon_glyph(kCheckMarkGlyph).text_size(10).text_color(kGreen))
        .child(secondary_text("The model file is in place."));
}

// One box with words on the left and one action on the right, or below when the row is narrow. It
// is drawn only while the model file is not in place; model is the path from the settings, and
// empty means none was given.
Element& sranipal_panel(FormContext& form, const SranipalLookup& lookup, const std::string& model,
                        const KeyPath& model_key) {
    const LipConversionState& lip_model = form.root.lip_model;
    std::string body;
    // Each case has to set this, because the end of the function dereferences it without a test. A
    // new PanelState needs an action too.
    Element* action = nullptr;
    switch (panel_state(lip_model.converting, lookup)) {
        case PanelState::Converting:
            body = "Converting the model from your SRanipal install. This takes a few seconds.";
            action = &mv_ui::div().text_size(12).text_color(kMutedText).child("Converting\u2026");
            break;
        case PanelState::ConvertedPresent: {
            // panel_state returns ConvertedPresent only when lookup.converted holds a path, and
            // InstallFound only when lookup.install does, so the two can be dereferenced in their
            // cases.
            body = fmt::format("A converted model is already on this PC, at {}.", shown_path(*lookup.converted));
            action = &button("model-use", "Use it", ButtonKind::Primary);
            // The path is captured as a string of its own, because the lookup may have been
            // replaced by a newer one when the click comes.
            action->on_click(root_listener<mv_ui::ClickEvent>(
                form.view, [model_key, path = lookup.converted->string()](Root& r, const mv_ui::ClickEvent&,
                                                                          mv_ui::EventContext&) {
                    // Nothing is converted here; the existing file's path is written to the model
                    // setting.
                    apply_settings_change(r, "Chose the lip model", model_key, TomlValue(path));
                }));
            break;
        }
        case PanelState::InstallFound:
            body = fmt::format(
                "SRanipal is installed at {}. mirava can convert its lip model and use it. It takes a few seconds, "
                "and the model stays on this PC.",
                shown_path(*lookup.install));
            action = &button("model-convert", "Convert and use", ButtonKind::Primary);
            action->on_click(root_listener<mv_ui::ClickEvent>(
                form.view, [model_key, view = form.view](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
                    // Click handlers get an EventContext, while the conversion wants a Context of
                    // the Root, so one is built from the app and the view handle.
                    mv_ui::Context<Root> cx(ecx.app(), view);
                    // No folder is passed here, unlike after pick_sranipal_folder, which hands
                    // over the one the user chose.
                    start_model_conversion(r, model_key, std::nullopt, cx);
                }));
            break;
        case PanelState::NotFound:
            body = "SRanipal wasn't found on this PC. Install VIVE SRanipal, or say which folder it is in, and mirava "
                   "converts its lip model. If you already have a converted .onnx file, use Browse below.";
            action = &button("model-folder", "Choose SRanipal folder\u2026", ButtonKind::Secondary);
            action->on_click(root_listener<mv_ui::ClickEvent>(
                form.view, [model_key, view = form.view](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
                    (void)r;
                    // Returns before the user has answered. The Root is not used here because the
                    // answer brings it along later.
                    pick_sranipal_folder(ecx.app(), view, model_key);
                }));
            break;
    }
    // Grows from zero into the space left by the button. At less than 160 px the minimum makes the
    // row wrap, and the button moves below.
    Element& words = mv_ui::div()
                         .flex_col()
                         .gap(px(2))
                         .grow(1)
                         .shrink(1)
                         .basis(px(0))
                         .min_w(px(kMinTextWidth))
                         .child(mv_ui::text(model.empty() ? "Get the lip model" : "That model file doesn't exist")
                                    .font_weight(500))
                         .child(secondary_text(body));
    // The message is added under the body in whatever state the panel is, so it stays visible
    // beside the next action.
    if (lip_model.model_message) words.child(secondary_text(*lip_model.model_message, kDanger).pt(px(4)));
    // The border turns red when a path was set but its file is missing; with no path yet the panel
    // is an ordinary step of setup and keeps the plain line.
    return mv_ui::div()
        .id("sranipal-panel")
        .flex_row()
        .flex_wrap()
        .items_center()
        .gap(px(16))
        .p(px(12))
        .rounded(8)
        .bg(kPanelFill)
        .border(1, model.empty() ? kHairline : kDangerBorder)
        .child(words)
        .child(action->flex_none());
}

}  // namespace

// One row for each engine, with the current one marked. If current is a kind that is not
// registered, no row is marked.
std::vector<MenuChoice> collect_model_choices(const std::vector<const mv_core::ModuleDescriptor*>& engines,
                                              std::string_view current) {
    std::vector<MenuChoice> rows;
    rows.reserve(engines.size());
    for (const mv_core::ModuleDescriptor* d : engines)
        rows.push_back({d->id.str(), d->display_name.str(), d->description.str(), d->id == current});
    return rows;
}

// The order of the tests sets the priority. A running conversion hides both findings, and a model
// already converted comes before an install, so the user is not asked to convert again.
PanelState panel_state(bool converting, const SranipalLookup& lookup) {
    if (converting) return PanelState::Converting;
    if (lookup.converted) return PanelState::ConvertedPresent;
    if (lookup.install) return PanelState::InstallFound;
    return PanelState::NotFound;
}

SranipalFinder& sranipal_finder() {
    // Created at the first call and shared from then on. Its search is given no folder, so it
    // looks for the install by its own means.
    static SranipalFinder finder{[] { return sranipal_convert::find_sranipal_install(std::nullopt); }};
    return finder;
}

// Returns the stored lookup while it is fresh and otherwise makes a new one. The reference points
// into lip_model and its contents change with the next refresh, so copy whatever must last longer,
// as the "Use it" button does.
const SranipalLookup& sranipal_lookup(LipConversionState& lip_model, const Controller& controller,
                                      mv_ui::Instant now) {
    if (lip_model.sranipal_lookup) {
        const mv_ui::Instant age = now - lip_model.sranipal_lookup->looked_up_at;
        // A clock that went back counts as no time passed.
        if (age <= std::chrono::duration_cast<mv_ui::Instant>(kLookupMaxAge)) return *lip_model.sranipal_lookup;
    }
    SranipalLookup fresh;
    fresh.looked_up_at = now;
    // A failed search is not reported; install stays empty, which leads to the panel's NotFound
    // state unless a converted model exists.
    if (auto found = sranipal_finder().find_install(); found.ok()) fresh.install = found.release_value();
    // The place of the converted model follows from the path of the config file. It is recorded
    // only if the model is in place there, which makes it fit for "Use it".
    const std::filesystem::path output = default_model_path(controller.store().path);
    if (mv_providers::lip_model_in_place(output.string())) fresh.converted = output;
    // Stored even when nothing was found, so a PC without SRanipal is not searched at every
    // drawing either.
    lip_model.sranipal_lookup = std::move(fresh);
    return *lip_model.sranipal_lookup;
}

// Opens the folder dialog away from the drawing code and goes on when the answer arrives. The
// first function gets the dialog and a cancel token, never the Root; the second receives the Root
// and starts the conversion. The key path is moved along, because the panel that asked may have
// been redrawn by then.
void pick_sranipal_folder(mv_ui::App& app, const RootHandle& view, KeyPath model_key_path) {
    WindowServices* services = app.global<WindowServices>();
    if (!services || !services->pool || !services->ui) return;  // no window loop: nothing could answer
    mv_ui::PickRequest request{"Choose the SRanipal folder", true, false};
    mv_ui::spawn_for_view(
        *services->pool, services->ui->poster(), app, view,
        [dialog = window_dialog(app), request = std::move(request)](const mv_base::CancelToken& cancel) {
            return dialog->pick(request, cancel);
        },
        [key = std::move(model_key_path)](Root& root, mv_base::Result<mv_ui::Picked> answer, mv_ui::Context<Root>& cx) {
            // An error, a cancelled dialog and an answer without paths all end here, with the
            // settings unchanged.
            if (!answer.ok() || answer->cancelled || answer->paths.empty()) return;
            start_model_conversion(root, key, answer->paths.front().string(), cx);
        });
}

// Works from the raw settings table, which may lack the engine, its type or its model. The kind is
// settled first because the rest depends on its descriptor: without one the section ends after the
// dropdown, which still lets the user choose an engine that exists.
Element& render_lip_model_section(FormContext& form, const mv_core::FieldSpec& field,
                                  mv_core::SectionKind engine_section, const TomlTable& settings,
                                  const KeyPath& prefix) {
    // 1. The engine table and its kind; values of another type count as absent.
    TomlTable engine;
    // A copy, so that the defaults added further down never reach the user's settings.
    if (const TomlValue* held = mv_formats::toml_table_get(settings, field.key))
        if (const TomlTable* table = held->as_table()) engine = *table;
    // Stays empty when "type" is missing or is not text.
    std::string kind;
    if (const TomlValue* type = mv_formats::toml_table_get(engine, "type"))
        if (const std::string* text = type->as_string()) kind = *text;
    // With the prefix "providers", "x" and the field "lip" this is "providers", "x", "lip"; the
    // type and model edits add one more piece to it.
    const KeyPath engine_key = with_piece(prefix, field.key.str());
    const std::string engine_dotted = join_key(engine_key);

    // 2. The header: label and help, and the engine-kind dropdown.
    const mv_core::ModuleDescriptor* descriptor = form.registry.descriptor(engine_section, kind);
    Element& words = mv_ui::div()
                         .flex_col()
                         .grow(1)
                         .shrink(1)
                         .basis(px(0))
                         .min_w(px(kMinTextWidth))
                         .child(mv_ui::text(field.label).text_size(15).font_weight(600));
    if (!field.help.empty()) words.child(secondary_text(field.help));
    // Tells the menu which setting a choice is written to: the engine table's "type".
    const MenuTarget target{MenuTarget::SettingChoice{with_piece(engine_key, "type"), field.label.str()}};
    // An unknown kind has no display name, so the trigger shows the type just as the settings hold
    // it.
    Element& trigger = dropdown_trigger(form.root, mv_ui::current_arena().concat(engine_dotted, ".type"),
                                        descriptor ? descriptor->display_name.view() : std::string_view(kind),
                                        collect_model_choices(form.registry.descriptors(engine_section), kind),
                                        target, form.view);
    // In a column too narrow for both, the dropdown goes under the text.
    Element& header = mv_ui::div()
                          .flex_row()
                          .flex_wrap()
                          .items_center()
                          .gap(px(16))
                          .pad_y(px(12))
                          .child(words)
                          .child(mv_ui::div().w(px(300)).grow(0).shrink(1).min_w(px(0)).flex_row().justify(
                              mv_ui::Justify::End).child(trigger.grow(1).shrink(1).basis(px(0)).min_w(px(0))));
    Element& section = mv_ui::div()
                           .id(mv_ui::current_arena().concat("lip-", engine_dotted))
                           .flex_col()
                           .min_w(px(0))
                           .border_t(1, kHairline)
                           .border_b(1, kHairline)
                           .child(header);

    // 3. An engine this build lacks.
    if (!descriptor) {
        // An absent type gets no warning; the dropdown alone asks for a choice.
        if (!kind.empty())
            section.child(mv_ui::div().pb(px(12)).text_size(13).text_color(kAmber).child(
                fmt::format("No {} '{}' in this build", mv_core::section_kind_text(engine_section), kind)));
        return section;
    }

    // 4. Defaults filled in for drawing only.
    for (const auto& [key, value] : descriptor->defaults) engine.try_emplace(key, value);
    // Read after the defaults are filled in, so a default model path is checked just like one the
    // user set.
    std::string model;
    if (const TomlValue* held = mv_formats::toml_table_get(engine, "model"))
        if (const std::string* text = held->as_string()) model = *text;

    // 5. Checked every drawing: the engine loads exactly what this finds.
    const bool in_place = mv_providers::lip_model_in_place(model);

    // 6. The description, unless the SRanipal panel stands in for it.
    if (!descriptor->description.empty() && !(kind == kSranipalNet && !in_place))
        section.child(mv_ui::div().flex_col().pl(px(20)).pb(px(12)).max_w(px(620)).child(
            secondary_text(descriptor->description)));

    // 7–9. The model's status.
    if (descriptor->field("model")) {
        // Stays null for an engine other than SRanipal's that has no path set. That is no error,
        // and no status block is added.
        Element* status = nullptr;
        if (in_place) {
            status = &model_in_place_line();
        } else if (kind == kSranipalNet) {
            // Reached only while the model is missing, so the disk is not searched for an install
            // once the file is there. The window's clock gives the time the lookup's age is
            // measured by.
            const SranipalLookup& lookup = sranipal_lookup(form.root.lip_model, form.root.controller, form.window.now());
            status = &sranipal_panel(form, lookup, model, with_piece(engine_key, "model"));
        } else if (!model.empty()) {
            // Other engines cannot convert a model, so a path that leads nowhere gets an
            // instruction instead of a button.
            status = &secondary_text("That model file doesn't exist. Check the path, or browse to the file.", kDanger);
        }
        if (status) section.child(mv_ui::div().flex_col().pl(px(20)).pb(px(12)).min_w(px(0)).child(*status));
    }

    // 10. The engine's own settings.
    section.child(mv_ui::div().flex_col().pl(px(20)).pb(px(12)).min_w(px(0)).child(
        render_advanced_settings(form, *descriptor, engine, engine_key)));
    return section;
}

}  // namespace mv_gui
