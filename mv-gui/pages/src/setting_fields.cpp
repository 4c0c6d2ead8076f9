/*
 * Turns one setting of a configuration section into the control that edits it, and holds the value
 * arithmetic and menu rows behind those controls. render_setting_field picks a builder by the
 * field's kind, and each builder reads the current value, falls back when it has the wrong type,
 * and draws a box, switch or dropdown. The dotted key from join_key names the control, while the
 * key path travels in the listener or edit target so a later event knows what to write. Switch,
 * clear and picked-path edits go through apply_settings_change. The neighbour, title and row
 * functions need no interface state.
 */
#include "mv_gui/setting_fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/root_view.hpp"
#include "mv_gui/shell_handlers.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::SettingKind;
using mv_formats::TomlValue;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;

namespace {

std::string lower(std::string_view label) { return label_in_sentence(label); }

// Returns a reference either into the value or to a shared empty string, so the value must outlive
// its use. A value of another type, such as a number, reads as empty.
const std::string& text_or_empty(const TomlValue& value) {
    static const std::string empty;
    const std::string* text = value.as_string();
    return text ? *text : empty;
}

EditTarget setting_target(const KeyPath& key_path, const mv_core::FieldSpec& field) {
    return {TextEditTarget::Setting{key_path, field.label.str(), field.kind}};
}

// The box that holds a number field: 150 px, fixed.
Element& number_box(Element& input) { return mv_ui::div().w(px(150)).flex_none().flex_row().child(input); }

// A box and its button in one row filling the width.
Element& box_and_button(Element& input, Element& button) {
    return mv_ui::div().flex_row().items_center().gap(rem(0.5f)).w_full().child(input).child(button);
}

// The pairing code of a running instance: sent, never stored. `pair_code`
// of a provider is the only such setting.
bool is_pairing_code(const mv_core::FieldSpec& field, const KeyPath& key_path) {
    // The size test comes before the indexing, and it is also what lets secret_field take
    // key_path[1] as the provider instance's name.
    return field.run_only && field.key == "pair_code" && key_path.size() == 3 && key_path[0] == "providers";
}

// A number field with − and + buttons that set `down` and `up`.
Element& stepped_number_field(FormContext& form, const mv_core::FieldSpec& field, const KeyPath& key_path,
                              std::string_view key, std::string_view text, TomlValue down, TomlValue up) {
    const std::string label = lower(field.label);
    auto& arena = mv_ui::current_arena();
    // The prefixes keep the ids of the two buttons apart from each other and from the text box,
    // which uses the plain key.
    const mv_ui::AnyElement steppers[] = {
        number_stepper(form.root, form.view, arena.concat("dec-", key), kMinusGlyph, key_path, label,
                       std::move(down)),
        number_stepper(form.root, form.view, arena.concat("inc-", key), kPlusGlyph, key_path, label,
                       std::move(up)),
    };
    return number_box(text_input(form.root, key, text, "", setting_target(key_path, field), TextLook::Number, steppers,
                                 form.window, form.view));
}

Element& integer_field(FormContext& form, const mv_core::FieldSpec& field, const SettingKind::Integer& kind,
                       const TomlValue& value, const KeyPath& key_path, std::string_view key) {
    const IntegerNeighbours n = integer_neighbours(kind, value);
    const std::string shown = std::to_string(n.shown);
    // Without steppers the range is too wide to walk by ones, so the number can only be typed.
    if (!n.steppers) {
        return number_box(text_input(form.root, key, shown, "", setting_target(key_path, field), TextLook::Number, {},
                                     form.window, form.view));
    }
    return stepped_number_field(form, field, key_path, key, shown, TomlValue(n.lower), TomlValue(n.upper));
}

Element& float_field(FormContext& form, const mv_core::FieldSpec& field, const SettingKind::Float& kind,
                     const TomlValue& value, const KeyPath& key_path, std::string_view key) {
    const FloatNeighbours n = float_neighbours(kind, value);
    return stepped_number_field(form, field, key_path, key, n.text, TomlValue(n.lower), TomlValue(n.upper));
}

Element& switch_field(FormContext& form, const mv_core::FieldSpec& field, const TomlValue& value,
                      const KeyPath& key_path, std::string_view key) {
    // A missing or non-boolean value counts as off.
    const bool on = value.as_bool() && *value.as_bool();
    Element& toggle = toggle_switch_with_id(std::string(mv_ui::current_arena().concat("sw-", key)), on);
    // The label tells what the click will have done, so it names the opposite of the state drawn:
    // a switch that is on gets "Turned ... off".
    std::string label = fmt::format("Turned {} {}", lower(field.label), on ? "off" : "on");
    // The listener keeps the state as it was drawn and writes its opposite, so it must be rebuilt
    // with each redraw to follow the setting.
    toggle.on_click(root_listener<mv_ui::ClickEvent>(
        form.view, [key_path, label = std::move(label), on](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
            apply_settings_change(root, label, key_path, TomlValue(!on));
        }));
    return toggle;
}

Element& secret_field(FormContext& form, const mv_core::FieldSpec& field, const TomlValue& value,
                      const KeyPath& key_path, std::string_view key) {
    // The code goes to a target of its own that carries the instance name, not to a setting
    // target, and the box starts empty whatever the value holds.
    if (is_pairing_code(field, key_path)) {
        Element& box = text_input(form.root, key, "", "000000", {TextEditTarget::PairingCode{key_path[1]}},
                                  TextLook::Digits, {}, form.window, form.view);
        return mv_ui::div().flex_row().w_full().child(box);
    }
    // The stored secret is never put into the box; only the placeholder tells whether there is
    // one. The Clear button is drawn just for a stored secret.
    const bool stored = !text_or_empty(value).empty();
    Element& box = text_input(form.root, key, "", stored ? "Saved. Type to replace it" : "Not set",
                              setting_target(key_path, field), TextLook::Plain, {}, form.window, form.view);
    if (!stored) return mv_ui::div().flex_row().w_full().child(box);
    Element& clear =
        button_with_id(ElementId{mv_ui::current_arena().concat("clear-", key), std::nullopt}, "Clear", ButtonKind::Subtle);
    clear.on_click(root_listener<mv_ui::ClickEvent>(
        form.view, [key_path, label = "Cleared " + lower(field.label)](Root& root, const mv_ui::ClickEvent&,
                                                                        mv_ui::EventContext&) {
            // Clearing writes an empty string and does not remove the key; the test for a stored
            // secret above reads that as not set.
            apply_settings_change(root, label, key_path, TomlValue(std::string()));
        }));
    return box_and_button(box, clear);
}

Element& path_field(FormContext& form, const mv_core::FieldSpec& field, const SettingKind::Path& kind,
                    const TomlValue& value, const KeyPath& key_path, std::string_view key) {
    // The accepted file patterns serve as the placeholder, so they are seen only while no path is
    // set.
    Element& box = text_input(form.root, key, text_or_empty(value), extension_patterns(kind.extensions),
                              setting_target(key_path, field), TextLook::Plain, {}, form.window, form.view);
    Element& browse = button_with_id(ElementId{mv_ui::current_arena().concat("browse-", key), std::nullopt},
                                     "Browse\u2026", ButtonKind::Secondary);
    // The label is handed on as written because the dialog title uses it that way;
    // apply_picked_setting_path puts it in sentence form itself.
    browse.on_click(root_listener<mv_ui::ClickEvent>(
        form.view, [key_path, label = field.label.str(), view = form.view](Root&, const mv_ui::ClickEvent&,
                                                                            mv_ui::EventContext& cx) {
            browse_for_setting_path(cx.app(), view, key_path, label);
        }));
    return box_and_button(box, browse);
}

// A dropdown trigger that fills the row.
Element& filling(Element& trigger) { return trigger.grow(1).shrink(1).basis(px(0)).min_w(px(0)); }

Element& choice_field(FormContext& form, const mv_core::FieldSpec& field, const SettingKind::Choice& kind,
                      const TomlValue& value, const KeyPath& key_path, std::string_view key) {
    // A current value that matches none of the options is still shown, as its raw text, though no
    // row of the menu is marked.
    const std::string& current = text_or_empty(value);
    const MenuTarget target{MenuTarget::SettingChoice{key_path, field.label.str()}};
    return mv_ui::div().flex_row().w_full().child(filling(dropdown_trigger(
        form.root, key, choice_shown_text(kind, current), choice_rows(kind, current), target, form.view)));
}

Element& provider_field(FormContext& form, const mv_core::FieldSpec& field,
                        const SettingKind::ProviderInstance& kind, const TomlValue& value, const KeyPath& key_path,
                        std::string_view key) {
    // A demo run adds its own provider: what is offered (and saved) is what
    // the file's configuration has, which is what starts without --demo.
    const ConfigStore& store = form.root.controller.store();
    // Outside a demo run this stays empty and the rows come from the configuration the form was
    // drawn with.
    std::optional<Config> saved;
    if (store.overrides.demo) saved = Config::parse(store.current, form.registry);
    std::vector<MenuChoice> rows =
        provider_instance_rows(form.registry, saved ? *saved : form.config, kind.capability, value);
    // This is a view of a label inside the rows, so the rows must not change before the trigger is
    // built. provider_instance_rows marks at least one row as current, so the loop always finds
    // one; if several match, the first wins.
    std::string_view shown;
    for (const MenuChoice& row : rows) {
        if (row.current) {
            shown = row.label;
            break;
        }
    }
    const MenuTarget target{MenuTarget::SettingChoice{key_path, provider_dropdown_title(field.label)}};
    return mv_ui::div().flex_row().w_full().child(
        filling(dropdown_trigger(form.root, key, shown, rows, target, form.view)));
}

}  // namespace

// Works out the number shown and what the two buttons write. With a range of 0 to 10, a value of
// 10 gives 9 and 10. A value of 50 is shown as 50, but both buttons write 10, so one press brings
// it back into range. A missing or non-integer value starts at the minimum.
IntegerNeighbours integer_neighbours(const SettingKind::Integer& kind, const TomlValue& value) {
    IntegerNeighbours n;
    n.shown = value.as_integer() ? *value.as_integer() : kind.min;
    int64_t span = 0;
    // The subtraction is checked because a range such as the full 64-bit one does not fit in the
    // span; an overflow counts as too wide. A span of 1000 still gets buttons, 1001 does not.
    n.steppers = !__builtin_sub_overflow(kind.max, kind.min, &span) && span <= 1000;
    // v ∓ 1 held at the 64-bit limits, then kept in the field's range.
    const auto clamp = [&](int64_t v) { return v < kind.min ? kind.min : (v > kind.max ? kind.max : v); };
    n.lower = clamp(n.shown == std::numeric_limits<int64_t>::min() ? n.shown : n.shown - 1);
    n.upper = clamp(n.shown == std::numeric_limits<int64_t>::max() ? n.shown : n.shown + 1);
    return n;
}

// Gives the number of decimals that a float field with this step is printed with. The negated
// comparison also catches NaN, which gets 0 like a zero, negative or infinite step.
int float_decimals(double step) {
    if (!(step > 0) || !std::isfinite(step)) return 0;
    // The fewest decimals that write the step itself (0.25 keeps 2), so
    // every multiple of it prints exactly; a step no short decimal writes
    // (1/3) gets ceil(−log10 step).
    double scale = 1;
    // For 0.25 the scaled values are 0.25, 2.5 and 25; the third is whole, so the answer is 2.
    for (int d = 0; d <= 6; ++d, scale *= 10) {
        const double scaled = step * scale;
        // The tolerance absorbs binary rounding: 0.07 times 100 comes out slightly above 7 and
        // must still count as whole. It grows with the scaled value because the rounding error
        // does too.
        if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, scaled)) return d;
    }
    // For 1/3 the negated logarithm is about 0.48, which gives one decimal. The small subtraction
    // keeps a logarithm that lands a hair above a whole number from adding a decimal, and the
    // outer maximum keeps large steps from giving a negative count.
    return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
}

namespace {

// The nearest double to the decimal `x` printed with `decimals`.
double as_printed(double x, int decimals) {
    // Multiplying a step count by the step leaves binary noise: 3 times 0.1 is
    // 0.30000000000000004. Printing it with one decimal and reading it back gives the plain 0.3,
    // so that is what gets saved. Infinity and NaN have no such decimal form and are returned as
    // they are.
    if (!std::isfinite(x)) return x;
    const std::string text = fmt::format("{:.{}f}", x, decimals);
    double out = x;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

// NaN fails both comparisons and would come back unchanged, which is why float_neighbours replaces
// a value that is not finite with the minimum before using it.
double clamp_to(double x, double min, double max) {
    if (x < min) return min;
    if (x > max) return max;
    return x;
}

}  // namespace

// Works out the text shown and the values the two buttons write. The text is the value itself,
// neither snapped to the step nor kept in range; only the buttons do that.
FloatNeighbours float_neighbours(const SettingKind::Float& kind, const TomlValue& value) {
    double v = kind.min;
    if (const double* f = value.as_float()) v = *f;
    // A whole number in the configuration is read as an integer, so 1 has to be accepted here as
    // well as 1.0.
    if (const int64_t* i = value.as_integer()) v = static_cast<double>(*i);
    const int decimals = float_decimals(kind.step);
    FloatNeighbours n;
    n.text = fmt::format("{:.{}f}", v, decimals);
    if (!(kind.step > 0) || !std::isfinite(kind.step) || !std::isfinite(v)) {
        // No usable step or value: the buttons hold the value kept in range.
        const double kept = std::isfinite(v) ? clamp_to(v, kind.min, kind.max) : kind.min;
        n.lower = n.upper = kept;
        return n;
    }
    // The buttons land on multiples of the step counted from zero, not on the value plus or minus
    // a step. With a step of 0.05 and a value of 0.37, down gives 0.32 / 0.05 = 6.4, rounded to 6,
    // so 0.30; up gives 8.4, rounded to 8, so 0.40.
    const double down = std::round((v - kind.step) / kind.step);
    const double up = std::round((v + kind.step) / kind.step);
    // The range is applied after the rounding, so a limit that is not a multiple of the step can
    // still be reached exactly.
    n.lower = clamp_to(as_printed(down * kind.step, decimals), kind.min, kind.max);
    n.upper = clamp_to(as_printed(up * kind.step, decimals), kind.min, kind.max);
    return n;
}

// The extensions "a" and "b" give "*.a *.b"; an empty list gives an empty string.
std::string extension_patterns(const std::vector<mv_core::SchemaText>& extensions) {
    std::string out;
    for (const mv_core::SchemaText& e : extensions) {
        if (!out.empty()) out += ' ';
        out += "*.";
        out += e.view();
    }
    return out;
}

std::vector<MenuChoice> choice_rows(const SettingKind::Choice& kind, std::string_view current) {
    std::vector<MenuChoice> rows;
    rows.reserve(kind.options.size());
    for (const mv_core::ChoiceOption& option : kind.options)
        rows.push_back({option.value.str(), option.label.str(), {}, option.value == current});
    return rows;
}

// Falls back to the raw value when no option has it, so a hand-written setting stays visible.
std::string choice_shown_text(const SettingKind::Choice& kind, std::string_view current) {
    for (const mv_core::ChoiceOption& option : kind.options)
        if (option.value == current) return option.label.str();
    return std::string(current);
}

// Lists what a provider setting can be set to: the two fixed choices, then the configured
// instances that fit. The result always has a row marked as current.
std::vector<MenuChoice> provider_instance_rows(const mv_core::ModuleRegistry& registry, const Config& config,
                                               std::string_view capability, const TomlValue& value) {
    // Any other capability leaves this empty, which switches the filter below off and lists every
    // configured instance.
    std::optional<mv_core::TrackingCapability> wanted;
    if (capability == "eye") wanted = mv_core::TrackingCapability::Eye;
    if (capability == "lip") wanted = mv_core::TrackingCapability::Lip;
    // A missing or non-text value means automatic.
    const std::string current = value.as_string() ? *value.as_string() : std::string("auto");

    std::vector<MenuChoice> rows;
    rows.push_back({"auto", "Automatic", "The best enabled one", current == "auto"});
    rows.push_back({"none", "None", "Don't use it from any provider", current == "none"});
    for (const auto& [name, instance] : config.providers) {
        const auto kind = registry.providers.find(instance.type);
        const bool registered = kind != registry.providers.end() && kind->second;
        // The order matters: the module pointer is followed only once it is known to be registered
        // and not null. Capabilities are asked with the instance's own settings, so two instances
        // of one type can differ in what they offer.
        if (wanted && !(registered && instance.enabled && kind->second->capabilities(instance.settings).contains(*wanted)))
            continue;
        const mv_core::ModuleDescriptor* descriptor = registry.descriptor(mv_core::SectionKind::Provider, instance.type);
        std::string hint;
        // The type's display name is added as a hint only when the instance has a name of its own.
        if (descriptor && name != instance.type) hint = descriptor->display_name.str();
        rows.push_back({name, instance_title(descriptor, name, instance.type), std::move(hint), current == name});
    }
    const bool any = std::any_of(rows.begin(), rows.end(), [](const MenuChoice& row) { return row.current; });
    // The chosen name may be absent from the configuration or dropped by the filter above, for
    // example because the instance is disabled. It is kept as a row so that the menu shows what is
    // set instead of nothing.
    if (!any) rows.push_back({current, current, "not configured", true});
    return rows;
}

// "Eyes from" becomes "Eyes source"; a label without that ending just gets the word added.
std::string provider_dropdown_title(std::string_view label) {
    while (label.ends_with(" from")) label.remove_suffix(5);
    return std::string(label) + " source";
}

// The dialog is made on first use and kept as an app global. One that was set beforehand is used
// as it is, so another dialog can take the system one's place.
std::shared_ptr<mv_ui::OpenDialog> window_dialog(mv_ui::App& app) {
    WindowDialog* held = app.global<WindowDialog>();
    if (!held) {
        app.set_global(WindowDialog{std::make_shared<mv_ui::SystemDialog>()});
        // Read again because the pointer fetched above is null and does not follow what was just
        // stored.
        held = app.global<WindowDialog>();
    }
    return held->dialog;
}

void browse_for_setting_path(mv_ui::App& app, const RootHandle& view, KeyPath key_path, std::string label) {
    WindowServices* services = app.global<WindowServices>();
    if (!services || !services->pool || !services->ui) return;  // no window loop: nothing could answer
    mv_ui::PickRequest request{"Choose " + label, false, false};
    // The picking callback works only with what it captured, and its shared pointer keeps the
    // dialog alive until it is done. The root is touched only in the second callback, which is
    // handed it together with the answer.
    mv_ui::spawn_for_view(
        *services->pool, services->ui->poster(), app, view,
        [dialog = window_dialog(app), request = std::move(request)](const mv_base::CancelToken& cancel) {
            return dialog->pick(request, cancel);
        },
        [key_path = std::move(key_path), label = std::move(label)](Root& root, mv_base::Result<mv_ui::Picked> answer,
                                                                   mv_ui::Context<Root>&) {
            apply_picked_setting_path(root, key_path, label, answer);
        });
}

void apply_picked_setting_path(Root& root, const KeyPath& key_path, std::string_view label,
                               const mv_base::Result<mv_ui::Picked>& answer) {
    // Failure, cancelling and an empty answer all leave the setting as it was, without a message.
    // The success test must come first, since the others look inside the answer.
    if (!answer.ok() || answer->cancelled || answer->paths.empty()) return;
    const std::string path = answer->paths.front().string();
    // The validator returns something truthy for bad bytes, hence the test without a negation.
    // Such a path is refused before it becomes a setting value, and the message uses a lossy copy
    // because the name itself can't be shown as text.
    if (mv_base::validate_utf8(path)) {
        root.controller.set_status(
            fmt::format("{} can't be used: its name is not valid UTF-8", mv_base::utf8_lossy(path)),
            StatusKind::Error, UndoPill::Hidden);
        root.repaint();
        return;
    }
    apply_settings_change(root, "Changed " + lower(label), key_path, TomlValue(path));
}

// The tag decides which kind is fetched, so each dereference below relies on the tag and the
// stored kind agreeing. A new kind needs a case here, or it ends in the empty element at the
// bottom.
Element& render_setting_field(FormContext& form, const mv_core::FieldSpec& field, const TomlValue& value,
                              const KeyPath& key_path) {
    const std::string key = join_key(key_path);
    switch (field.kind.tag()) {
        case SettingKind::Tag::Bool:
            return switch_field(form, field, value, key_path, key);
        case SettingKind::Tag::Integer:
            return integer_field(form, field, *field.kind.get_if<SettingKind::Integer>(), value, key_path, key);
        case SettingKind::Tag::Float:
            return float_field(form, field, *field.kind.get_if<SettingKind::Float>(), value, key_path, key);
        case SettingKind::Tag::Text:
            return mv_ui::div().flex_row().w_full().child(text_input(form.root, key, text_or_empty(value), "",
                                                                     setting_target(key_path, field), TextLook::Plain,
                                                                     {}, form.window, form.view));
        case SettingKind::Tag::Secret:
            return secret_field(form, field, value, key_path, key);
        case SettingKind::Tag::Path:
            return path_field(form, field, *field.kind.get_if<SettingKind::Path>(), value, key_path, key);
        case SettingKind::Tag::Choice:
            return choice_field(form, field, *field.kind.get_if<SettingKind::Choice>(), value, key_path, key);
        // Engine tables get no control here: the form sorts them out and draws them with
        // render_lip_model_section.
        case SettingKind::Tag::EngineTable:
            return mv_ui::div();
        case SettingKind::Tag::ProviderInstance:
            return provider_field(form, field, *field.kind.get_if<SettingKind::ProviderInstance>(), value, key_path,
                                  key);
    }
    return mv_ui::div();
}

// The pieces "providers", "cam" and "port" give "providers.cam.port". The form compares this text
// with the keys of overrides, problems and pending input, so its shape must stay the same as
// theirs.
std::string join_key(const KeyPath& key_path) {
    std::string out;
    for (const std::string& piece : key_path) {
        if (!out.empty()) out += '.';
        out += piece;
    }
    return out;
}

}  // namespace mv_gui
