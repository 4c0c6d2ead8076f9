/*
 * Builds one of the fixture pages from the same widgets, listeners and root state that the window
 * itself uses, so its controls act on the running configuration. A render call advances the root's
 * frame number, commits a text edit that has lost focus, and then hands over to the rule cards,
 * the forms or the plain setting rows. Setting values are read afresh on each call. What must last
 * between frames, such as the open menu, a refused text or the scroll position, is kept in the
 * root. The menu panel is added after the content, because it is placed by the rectangle recorded
 * for its trigger.
 */
#include "mv_gui/page_fixtures.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/rule_card.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/shell_handlers.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_gui/widgets/tip.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_formats::TomlValue;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;

namespace {

// The ids given to the inputs below are these paths written with dots. A refusal is matched to its
// row through the dotted form as well, so path and id have to change together.
const KeyPath kPort = {"consumers", "vrchat", "port"};
const KeyPath kHost = {"consumers", "vrchat", "host"};
const KeyPath kRate = {"consumers", "vrchat", "rate_hz"};
// Shared by the steppers' clamp and the text field's accepted range, so that stepping cannot reach
// a rate that typing would refuse.
constexpr double kRateMin = 1, kRateMax = 240;

// The setting's current value as field text. A missing setting gives an empty string, and so does
// a value that is neither a number nor a string, such as a boolean.
std::string shown(const Root& root, const KeyPath& key) {
    const auto value = current_setting_value(root, key);
    if (!value) return {};
    if (const auto* n = value->as_integer()) return std::to_string(*n);
    if (const auto* x = value->as_float()) return fmt::format("{}", *x);
    if (const auto* s = value->as_string()) return *s;
    return {};
}

// The path with dots between its pieces: {"consumers", "vrchat", "port"} becomes
// "consumers.vrchat.port". An empty path gives an empty string.
std::string joined(const KeyPath& key) {
    std::string out;
    for (const auto& piece : key) out += (out.empty() ? "" : ".") + piece;
    return out;
}

// A labelled row and, when the refusal belongs to it, its message below.
Element& setting_row(const Root& root, std::string_view id, std::string_view label, const KeyPath& key,
                     Element& control) {
    // The label keeps a fixed width of 90 px, so the controls of stacked rows start at the same x.
    Element& line = mv_ui::div().flex_row().items_center().gap(rem(0.75f)).child(
        mv_ui::div().w(px(90)).flex_none().text_color(kMutedText).child(label)).child(control);
    Element& row = mv_ui::div().id(id).flex_col().gap(px(4)).w(px(420)).child(line);
    // The padding lines the message up with the control: 90 px of label plus a 0.75 rem gap is 102
    // px when a rem is 16 px. The message is copied into the current arena, so the view handed to
    // the element does not depend on the pending text staying in the root.
    if (root.pending_text && root.pending_text->key == joined(key))
        row.child(mv_ui::div().id("pending").pl(px(102)).text_size(12).text_color(kDanger).child(
            std::string_view(mv_ui::current_arena().copy(root.pending_text->message))));
    return row;
}

// The panel of the open menu, or null when none is open or no rectangle is found for its trigger
// under the current frame number. Callers must therefore have advanced the frame number first. The
// panel is at least 260 px wide: a 180 px trigger still gets 260, a 400 px one gets 400.
Element* open_menu_panel(Root& root, const RootHandle& view) {
    if (!root.open_menu) return nullptr;
    const auto trigger = lookup_frame_state(*root.frame_states, root.frame_number, root.open_menu->id);
    if (!trigger) return nullptr;
    Element& panel = popover_panel().id("menu").rounded(12).w(px(std::max(trigger->width, 260.0f))).p(rem(0.25f)).flex_col();
    build_menu_items(panel, root.open_menu->items, menu_focus_index(root.open_menu->items), root.menu_focus, view);
    panel.on_mouse_down_out(root_listener<mv_ui::MouseDown>(
        view, [](Root& r, const mv_ui::MouseDown& press, mv_ui::EventContext&) { on_menu_press_outside(r, press.position); }));
    // The panel's top left corner sits 4 px below the trigger's bottom left. A trigger at (100,
    // 40) with a height of 30 puts it at (100, 74).
    return &panel.anchor(mv_ui::Corner::TopLeft, *trigger, mv_ui::Corner::BottomLeft, {0, 4}).deferred(3);
}

// The forms of the configuration the window shows, in page columns.
void add_forms(Element& page, PageFixture fixture, Root& root, const RootHandle& view, mv_ui::FrameContext& cx) {
    // Without a runtime, or when the effective configuration holds something other than a Config,
    // the page stays empty instead of failing.
    if (!root.runtime) return;
    const EffectiveConfig& effective = root.controller.effective_config(*root.runtime);
    const Config* config = std::get_if<Config>(&effective);
    if (!config) return;
    const mv_core::ModuleRegistry& registry = root.runtime->registry();
    FormContext form{root, view, cx, registry, *config};
    // Returns a pointer because the deduced return type would drop a reference and copy the
    // element. The column does not shrink, so it keeps its width in a narrower window.
    const auto column = [](float width) { return &mv_ui::div().flex_col().gap(rem(1)).w(px(width)).flex_none(); };
    if (fixture == PageFixture::FormSources) {
        Element& main = *column(860);
        for (const char* name : {"fusion", "engines"}) {
            const mv_core::ModuleDescriptor* d = registry.descriptor(mv_core::SectionKind::Section, name);
            if (!d) continue;
            // Any name other than "fusion" takes the engines table, so a third name in the list
            // above needs a case of its own here.
            const mv_formats::TomlTable& table = std::string_view(name) == "fusion" ? config->fusion_table : config->engines;
            main.child(small_heading(d->display_name)).child(render_advanced_settings(form, *d, table, {name}));
        }
        page.child(main);
        return;
    }
    if (config->providers.empty()) return;
    // The first instance in the container's own order. The descriptor is found by the instance's
    // type, while the key path uses its name, so two instances of one type still address separate
    // settings.
    const InstanceConfig& instance = config->providers.begin()->second;
    const mv_core::ModuleDescriptor* d = registry.descriptor(mv_core::SectionKind::Provider, instance.type);
    if (!d) return;
    const KeyPath key_path = {"providers", instance.name};
    // Aligned to the start, so the shorter column is not stretched to the height of the longer
    // one.
    Element& row = mv_ui::div().flex_row().gap(rem(2)).items(mv_ui::Align::Start);
    row.child(column(760)->child(render_advanced_settings(form, *d, instance.settings, key_path)));
    // The same lip section in a narrow column, as the add flow's may be.
    Element& narrow = *column(300);
    // One section for each field that holds an engine table. They get the same settings and key
    // path as the wide form, so both columns work on the same keys. A provider without such a
    // field leaves the narrow column empty.
    for (const mv_core::FieldSpec& field : d->fields)
        if (const auto* engine = field.kind.get_if<mv_core::SettingKind::EngineTable>())
            narrow.child(render_lip_model_section(form, field, engine->section, instance.settings, key_path));
    row.child(narrow);
    page.child(row);
}

// The fixtures' page: the root's key context, focus and actions on a plain
// dark column.
Element& fixture_root(Root& root, const RootHandle& view) {
    Element& page = mv_ui::div()
                        .id("root")
                        .key_context("Mirava")
                        .track_focus(root.focus)
                        .w_full()
                        .h_full()
                        .flex_col()
                        .gap(rem(1))
                        .p(rem(1.5f))
                        .bg(mv_ui::rgb(17, 18, 22))
                        .text_color(kLightText)
                        .text_size(13);
    on_root_actions(page, view);
    return page;
}

// The rule cards as the Adjustments page lists them, with the window-wide
// listeners that carry a slider drag.
Element& rules_fixture(Root& root, const RootHandle& view, const mv_ui::Dispatcher* events, mv_ui::FrameContext& cx) {
    // Comes before the configuration is read, so the cards show the result of a key step finished
    // here. The snapshot is likewise read once, and the cards of one frame all show the same
    // moment.
    finish_unfocused_key_step(root, events);
    if (root.runtime) read_tracking_snapshot(root.runtime->snapshot_watch(), root.snapshot);
    Element& page = fixture_root(root, view);
    carry_slider_drag(page, view);
    Element& add = button("new-rule", "New adjustment", ButtonKind::Secondary);
    add.on_click(root_listener<mv_ui::ClickEvent>(view, [](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
        create_rule(r);
    }));
    page.child(mv_ui::div().flex_row().child(add));
    // From here on a missing runtime or Config still gives a usable page: the button is there, but
    // no cards and no menu.
    if (!root.runtime) return page;
    const auto* config = std::get_if<Config>(&root.controller.effective_config(*root.runtime));
    if (!config) return page;
    std::vector<std::string> providers;
    for (const auto& [name, instance] : config->providers) providers.push_back(name);
    const auto rules = config->rules;  // the cards' handlers may replace the configuration
    Element& column = mv_ui::div().id("cards").flex_col().gap(rem(1)).w(px(820));
    for (const auto& [name, rule] : rules)
        column.child(render_rule_card(root, name, rule, providers, root.snapshot, cx, view));
    page.child(column);
    if (Element* menu = open_menu_panel(root, view)) page.child(*menu);
    return page;
}

}  // namespace

// Names match whole and by case, so "Form" or an empty name gives nullopt. A new fixture needs a
// line here as well as its enum value.
std::optional<PageFixture> page_fixture_named(std::string_view name) {
    if (name == "fields") return PageFixture::Fields;
    if (name == "idle") return PageFixture::Idle;
    if (name == "form") return PageFixture::Form;
    if (name == "form-sources") return PageFixture::FormSources;
    if (name == "rules") return PageFixture::Rules;
    return std::nullopt;
}

Element& render_page_fixture(PageFixture fixture, Root& root, const RootHandle& view,
                             const mv_ui::Dispatcher* events, mv_ui::FrameContext& cx) {
    // Raised before anything is built, since the menu's trigger is looked up under this number.
    // The commit follows at once, so the values read below already include the text it stored. It
    // is given the frame context's own counter, not the root's.
    ++root.frame_number;
    commit_unfocused_text_edit(root, events, cx.frame_number());
    if (fixture == PageFixture::Rules) return rules_fixture(root, view, events, cx);

    Element& page = fixture_root(root, view);
    if (fixture == PageFixture::Form || fixture == PageFixture::FormSources) {
        // A page of its own that scrolls ("--wheel \"root 10\"").
        auto found = root.page_scroll.find("fixture");
        // The handle lives in the root because the elements are built again on each call. A handle
        // made here would lose the scroll position with every frame.
        if (found == root.page_scroll.end()) found = root.page_scroll.emplace("fixture", mv_ui::ScrollHandle{}).first;
        page.overflow_y_scroll().track_scroll(found->second);
        add_forms(page, fixture, root, view, cx);
        if (Element* menu = open_menu_panel(root, view)) page.child(*menu);
        return page;
    }

    Element& port = text_input(root, "consumers.vrchat.port", shown(root, kPort), "",
                               {TextEditTarget::Setting{kPort, "Port", mv_core::SettingKind::Integer{1, 65535}}},
                               TextLook::Number, {}, cx, view);
    Element& host = text_input(root, "consumers.vrchat.host", shown(root, kHost), "Not set",
                                  {TextEditTarget::Setting{kHost, "Host", mv_core::SettingKind::Text{}}},
                                  TextLook::Plain, {}, cx, view);
    // The steppers step by one within the range, as a number setting's do.
    const auto rate = current_setting_value(root, kRate);
    // With no rate set, stepping starts from 60, so the two buttons offer 59 and 61.
    const double now = rate && rate->as_float() ? *rate->as_float() : 60.0;
    // Each button carries a target value worked out now, not a difference applied on the click. At
    // 240 the plus button sets 240 again, and at 1.5 the minus button sets 1, because 0.5 is
    // clamped.
    const std::vector<mv_ui::AnyElement> steppers = {
        number_stepper(root, view, "dec-consumers.vrchat.rate_hz", kMinusGlyph, kRate, "max send rate (hz)",
                       TomlValue(std::clamp(now - 1, kRateMin, kRateMax))),
        number_stepper(root, view, "inc-consumers.vrchat.rate_hz", kPlusGlyph, kRate, "max send rate (hz)",
                       TomlValue(std::clamp(now + 1, kRateMin, kRateMax))),
    };
    Element& rate_field = text_input(
        root, "consumers.vrchat.rate_hz", shown(root, kRate), "",
        {TextEditTarget::Setting{kRate, "Max send rate (Hz)", mv_core::SettingKind::Float{kRateMin, kRateMax, 1}}},
        TextLook::Number, steppers, cx, view);
    // A host that is neither of these two leaves both choices unmarked. The trigger then shows
    // that host as it is, and "Choose" appears only for an empty one.
    const std::vector<MenuChoice> hosts = {{"127.0.0.1", "This computer", "127.0.0.1", shown(root, kHost) == "127.0.0.1"},
                                           {"192.168.1.20", "Quest on Wi-Fi", "192.168.1.20", shown(root, kHost) == "192.168.1.20"}};
    const std::string host_now = shown(root, kHost);
    Element& choice = dropdown_trigger(root, "consumers.vrchat.host", host_now.empty() ? "Choose" : host_now,
                                       hosts, {MenuTarget::SettingChoice{kHost, "Host"}}, view);

    // The host field and the host choice both pass the host's path, so a refused host is reported
    // under both rows.
    page.child(setting_row(root, "row-port", "Port", kPort, port))
        .child(setting_row(root, "row-host", "Host", kHost, host))
        .child(setting_row(root, "row-rate", "Send rate", kRate, rate_field))
        .child(setting_row(root, "row-where", "Where to", kHost, choice));
    if (fixture == PageFixture::Fields) {
        // Made on the first use and shared by later frames, so the tooltip text does not depend on
        // the lifetime of one frame's elements.
        static const auto kTip = std::make_shared<const std::string>(
            "Where VRChat listens for OSC. 9000 unless you changed it in VRChat.");
        page.child(mv_ui::div().id("tip-sample").mt(px(120)).flex_row().child(Tip{kTip}.render(cx)));
    }
    if (Element* menu = open_menu_panel(root, view)) page.child(*menu);
    return page;
}

}  // namespace mv_gui
