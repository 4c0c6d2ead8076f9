// The page of one configured provider or consumer: title with rename, the
// Enabled switch, the status line and description, the capability band, the
// setup steps, the link metrics, the instance's own problems, its settings
// and the Remove button. Built from scratch every frame.

#include <memory>
#include <string>
#include <vector>

#include "mv_gui/instance_actions.hpp"
#include "mv_gui/instance_status.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_gui/widgets/controls.hpp"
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

constexpr std::string_view kRenameGlyph = "\xEE\x9C\x8F";       // U+E70F

// The module settings form of the instance.
Element& instance_settings_form(PageArgs& page, const Config& config, const InstanceConfig& instance,
                                const mv_core::ModuleDescriptor& kind, const KeyPath& key_path) {
    // The form reads the instance's own table but also gets the whole config and the registry.
    // key_path says where in the config its edits belong.
    FormContext form{page.root, page.view, page.cx, page.root.runtime->registry(), config};
    return render_advanced_settings(form, kind, instance.settings, key_path);
}

// Stands in when there is no runtime, no usable config, or no instance under the selected name.
Element& empty_page() { return div().id("instance").w_full().flex_row(); }

// Hairlines above and below, as the capability, metrics and raw-settings bands have.
Element& band() {
    return div().flex_col().pad_y(rem(0.75f)).border_t(1, kHairline).border_b(1, kHairline);
}

// Title, status and description on the left, the Enabled switch on the right. The title takes one
// of three forms: a text field while this instance is being renamed, a bare title where renaming
// is not offered, or a title with a rename button.
Element& header_row(PageArgs& page, const InstanceView& shown) {
    Root& root = page.root;
    const mv_core::SectionKind section =
        shown.provider ? mv_core::SectionKind::Provider : mv_core::SectionKind::Consumer;
    // Takes the width the switch leaves. The zero minimum lets it shrink below the width of its
    // content, so a long line does not push the switch out of the row.
    Element& left = div().flex_1().min_w(px(0)).flex_col().gap(px(6));

    if (renames(root.rename, shown.section, shown.name)) {
        Element& field = div().flex_col().w(px(320)).gap(rem(0.25f));
        // Has the same shape as the focus_field that start_rename sets, "rename-", section, "-",
        // name. Change both together, or the new field no longer matches the id that focus is
        // meant for.
        const std::string id = "rename-" + shown.section + "-" + shown.name;
        // The field grows along a row; in the column it would have no height.
        field.child(div().flex_row().child(text_input(root, id, root.rename.rename_text ? *root.rename.rename_text : shown.name,
                                                      "name",
                                                      EditTarget{TextEditTarget::RenameInstance{shown.name, section}},
                                                      TextLook::Plain, {}, page.cx, page.view)));
        // pending_text is shared by the Root's text fields, so its message belongs here only under
        // the key "rename".
        if (root.pending_text && root.pending_text->key == "rename")
            field.child(mv_ui::text(root.pending_text->message).text_size(12).text_color(kDanger));
        left.child(field);
    } else if ((shown.provider && root.controller.store().overrides.demo) ||
               !root.controller.store().get({shown.section, shown.name})) {
        // This run's own (the demo's stand-in for every provider, or an
        // override): a new name written to the file would change nothing here.
        left.child(div().flex_row().items_center().gap(rem(0.5f)).child(page_title(shown.title)));
    } else {
        // Made once and shared by later frames, as the page itself is rebuilt each time.
        static const auto tooltip = std::make_shared<const std::string>(kRenameTooltip);
        Element& rename = icon_button("rename", kRenameGlyph, false);
        div_tooltip_label(rename, tooltip);
        // The handler runs after this frame, when the InstanceView behind shown is gone, so it
        // captures copies of the section and name.
        on_view_click(rename, page.view, [section, name = shown.name](Root& r, mv_ui::Context<Root>&) {
            start_rename(r, section, name);
        });
        left.child(div().flex_row().items_center().gap(rem(0.5f)).child(page_title(shown.title)).child(rename));
    }

    left.child(div().text_color(shown.status_color).child(shown.status_line));
    if (shown.description) {
        left.child(div().max_w(px(620)).pt(rem(0.25f)).text_color(kMutedText).child(shown.description->text));
        // has_more stays true while the whole text is open, which keeps the link on the page to
        // read "Less".
        if (shown.description->has_more) {
            // Must match the key that render_instance_cards looks up for build_instance_view. With
            // a different key the link would change its word while the text stayed the same.
            const std::string key = "desc:" + shown.section + "." + shown.name;
            Element& more = div()
                                .id("desc-more")
                                .pt(rem(0.25f))
                                .text_size(12)
                                .text_color(kMutedText)
                                .underline()
                                .cursor(mv_ui::Cursor::Pointer)
                                .child(root.expanded.contains(key) ? "Less" : "More");
            div_hover_text_light(more);
            on_view_click(more, page.view, [key](Root& r, mv_ui::Context<Root>&) { toggle_expanded(r, key); });
            left.child(div().flex_row().child(more));
        }
    }

    Element& enabled = toggle_switch_with_id("enable-" + shown.section + "-" + shown.name, shown.enabled);
    // Captures the state drawn in this frame as the one to leave: a switch shown on asks
    // toggle_instance to turn the instance off, whatever has changed since the drawing.
    on_view_click(enabled, page.view,
             [section = shown.section, name = shown.name, title = shown.title, on = shown.enabled](
                 Root& r, mv_ui::Context<Root>&) { toggle_instance(r, section, name, title, on); });
    Element& right = div()
                         .h(px(28))
                         .flex_none()
                         .flex_row()
                         .items_center()
                         .gap(rem(0.5f))
                         .child(mv_ui::text("Enabled").text_color(kMutedText))
                         .child(enabled);
    return div().flex_row().items(mv_ui::Align::Start).gap(rem(1)).child(left).child(right);
}

// One line for each capability: dot, word, status and usage note. The status takes the spare width
// and is cut when too long, while the dot and the word keep theirs.
Element& capability_band(const InstanceView& shown) {
    Element& rows = band().gap(rem(0.5f));
    for (const CapabilityRow& row : shown.capabilities) {
        Element& line = div().flex_row().items_center().gap(px(10));
        line.child(div().size(px(7)).flex_none().rounded_full().bg(row.dot))
            .child(div()
                       .w(px(44))
                       .flex_none()
                       .font_weight(500)
                       .child(row.capability == mv_core::TrackingCapability::Eye ? "Eyes" : "Lips"))
            .child(div().flex_1().min_w(px(0)).truncate().child(row.status));
        // The note is filled for capabilities the instance offers now; rows that say what is
        // missing or turned off have none.
        if (!row.usage.empty()) line.child(div().text_size(12).text_color(kMutedText).child(row.usage));
        rows.child(line);
    }
    return rows;
}

std::vector<std::string> step_texts(const mv_core::ModuleDescriptor& kind) {
    std::vector<std::string> steps;
    steps.reserve(kind.setup_steps.size());
    for (const auto& step : kind.setup_steps) steps.push_back(step.str());
    return steps;
}

// Draws the steps as a closed or open disclosure, a card with the failure, or a plain card. The
// caller must skip SetupSteps::None, which would end up in the last form. The descriptor is not
// null here, because build_instance_view picks a form only for a known kind that has steps.
Element& setup_steps(PageArgs& page, const InstanceView& shown) {
    const std::vector<std::string> steps = step_texts(*shown.descriptor);
    if (shown.steps == SetupSteps::Disclosure) {
        // The "steps:" prefix keeps this apart from the "desc:" key of the same instance in the
        // one expanded set.
        const std::string key = "steps:" + shown.section + "." + shown.name;
        const bool open = page.root.expanded.contains(key);
        Element& header = div()
                              .id("steps-toggle")
                              .flex_row()
                              .items_center()
                              .gap(rem(0.5f))
                              .text_color(kMutedText)
                              .cursor(mv_ui::Cursor::Pointer)
                              .child(div().w(px(12)).flex_none().child(
                                  icon_glyph(open ? kChevronGlyph : kChevronRightGlyph).text_size(10)))
                              .child("Setup steps");
        div_hover_text_light(header);
        on_view_click(header, page.view, [key](Root& r, mv_ui::Context<Root>&) { toggle_expanded(r, key); });
        Element& disclosure = div().flex_col().gap(rem(0.75f)).child(header);
        // The list is built only while open, so a closed disclosure is just its header.
        if (open) disclosure.child(div().pl(rem(1.25f)).child(numbered_steps(steps)));
        return disclosure;
    }
    Element& heading = div().flex_col().gap(px(2));
    // failure is filled for this form alone. It already holds the cause as a sentence and the note
    // that another try follows.
    if (shown.steps == SetupSteps::FailedCard) {
        heading.child(paragraph("It can't start yet"))
            .child(div().text_color(kDanger).child(shown.failure))
            .child(div().text_size(12).text_color(kMutedText).child("Check these in order."));
    } else {
        heading.child(paragraph("Finish setting up"))
            .child(div().text_size(12).text_color(kMutedText).child("No tracking has arrived yet. Check these in order."));
    }
    return card().p(rem(1)).flex_col().gap(rem(0.75f)).child(heading).child(numbered_steps(steps));
}

// Tiles of one fixed width that wrap into as many columns as fit. Within a tile the name gives way
// and is cut, so the value stays readable. The tiles come from a single report, so they turn dim
// together once it is stale.
Element& metrics_band(const InstanceView& shown) {
    Element& tiles = band().flex_row().flex_wrap().gap_x(rem(1.5f)).gap_y(px(6));
    for (const MetricTile& tile : shown.metrics) {
        tiles.child(div()
                        .w(px(210))
                        .flex_none()
                        .flex_row()
                        .gap(rem(0.5f))
                        .text_size(12)
                        .child(div().flex_1().min_w(px(0)).truncate().text_color(kMutedText).child(tile.name))
                        .child(div().tabular_figures().text_color(tile.stale ? kDimText : kLightText).child(tile.value)));
    }
    return tiles;
}

// Shows the raw table for a kind the registry does not know, the form for a kind with fields, and
// otherwise one line saying there are no settings.
Element& settings_area(PageArgs& page, const Config& config, const InstanceConfig& instance,
                       const InstanceView& shown) {
    switch (shown.settings) {
    case SettingsArea::RawToml:
        return band()
            .gap(rem(0.5f))
            .child(div().text_color(kAmberColor).child(kUnknownKindNote))
            .child(div().text_size(12).tabular_figures().child(shown.raw_toml));
    case SettingsArea::Form:
        // The descriptor can be dereferenced because build_instance_view chooses Form only when it
        // found one. For a provider named "x" the path is "providers", "x".
        return instance_settings_form(page, config, instance, *shown.descriptor,
                                      KeyPath{shown.section, shown.name});
    case SettingsArea::NoSettings:
        // Leaves the switch for the shared line below, which also gives the function a return for
        // every path.
        break;
    }
    return div().text_color(kDimText).child(shown.provider ? "This provider has no settings."
                                                           : "This consumer has no settings.");
}

}  // namespace

// Goes from the selection to the config entry, adds the live state, and turns both into one
// InstanceView that the parts below draw from. Taking the live state once keeps the status line,
// the capability band and the setup steps of one frame in agreement.
Element& render_instance_cards(PageArgs& page) {
    Root& root = page.root;
    if (!root.runtime) return empty_page();
    // The result is a variant. If it holds something other than a Config there are no instances to
    // look up, and the page stays empty.
    const Config* config = std::get_if<Config>(&root.controller.effective_config(*root.runtime));
    if (!config) return empty_page();
    // Any section other than Provider is looked up among the consumers.
    const bool provider = root.selection.section == mv_core::SectionKind::Provider;
    const auto& instances = provider ? config->providers : config->consumers;
    auto found = instances.find(root.selection.name);
    if (found == instances.end()) {
        // Removed or renamed meanwhile (a reload of the file, too): Live
        // from the next frame on.
        root.selection = Selection::live();
        // The selection changed in the middle of a drawing, so another frame has to be asked for;
        // otherwise the empty page could stay until something else repaints.
        root.repaint();
        return empty_page();
    }
    const InstanceConfig& instance = found->second;
    const InstanceLiveState live = read_instance_live_state(*root.runtime, instance);
    const std::string section(provider ? "providers" : "consumers");
    const InstanceView shown = build_instance_view(*config, instance, root.runtime->registry(), live,
                                                   root.expanded.contains("desc:" + section + "." + instance.name));

    Element& column = page_column().gap(rem(1));
    column.child(header_row(page, shown));
    if (!shown.capabilities.empty()) column.child(capability_band(shown));
    if (!shown.metrics.empty()) column.child(metrics_band(shown));
    // These are the problems recorded for the instance as a whole; build_instance_view has already
    // left out those with another location.
    for (const std::string& problem : shown.problems)
        column.child(div().text_size(13).text_color(kDanger).child(problem));
    column.child(settings_area(page, *config, instance, shown));
    // The setup steps come and go with the tracking; after the settings they
    // move nothing the user may be about to click.
    if (shown.steps != SetupSteps::None) column.child(setup_steps(page, shown));

    Element& remove = button_with_label("remove-instance", "Remove " + shown.title, ButtonKind::Danger);
    remove.ml(px(-12));
    // Copies again, since the click comes after shown is gone. The title goes along because the
    // label of the edit names the instance by it.
    on_view_click(remove, page.view, [section = shown.section, name = shown.name, title = shown.title](
                                    Root& r, mv_ui::Context<Root>& cx) { remove_instance(r, section, name, title, cx); });
    column.child(div().flex_row().mt(rem(0.5f)).pt(rem(0.75f)).border_t(1, kHairline).child(remove));

    // The id holds section and name, so a provider and a consumer that share a name still get
    // different ones, and moving to another instance changes it.
    return div().id(mv_ui::current_arena().concat("instance-", section + "-" + instance.name)).w_full().flex_row().child(column);
}

}  // namespace mv_gui
