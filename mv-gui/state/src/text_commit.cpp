/*
 * Turns what was typed into a text box, or picked from a menu, into a change of the configuration.
 * An edit is first moved out of Root, its text is copied and trimmed, and the kind of its target
 * then decides the path: a setting is parsed, compared with the held value and applied, while
 * renames, rule targets and pairing codes have their own steps. Setting changes go either to the
 * draft of an entry being added or to the controller, depending on the front of the key path.
 * Controller writes need a runtime; without one they are skipped. Input that is refused leaves the
 * configuration alone and puts a message in the pending text or the status.
 */
#include "mv_gui/text_commit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mv_gui/lists.hpp"
#include "mv_gui/titles.hpp"
#include "mv_base/log.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_formats::TomlValue;

namespace {

constexpr std::string_view kLogTarget = "mirava::gui::text_commit";
// A key path that starts with this piece addresses the add draft, not the config store. Both
// reading and writing of settings branch on it.
constexpr std::string_view kAdding = "@adding";
constexpr std::string_view kNameCharacters = "Names can have letters, digits, - and _";

bool is_draft_path(const KeyPath& key_path) { return !key_path.empty() && key_path.front() == kAdding; }

// Skips the marker at index 0 and joins the rest with dots, so {"@adding", "a", "b"} gives "a.b",
// the key used in the draft's settings map. A path holding just the marker gives an empty key.
std::string draft_key(const KeyPath& key_path) {
    std::string key;
    for (size_t i = 1; i < key_path.size(); ++i) {
        if (i > 1) key += '.';
        key += key_path[i];
    }
    return key;
}

// Unlike draft_key this keeps the first piece, so the pending text of a draft field is filed under
// a key that still starts with the marker.
std::string joined(const KeyPath& key_path) {
    std::string key;
    for (const auto& piece : key_path) {
        if (!key.empty()) key += '.';
        key += piece;
    }
    return key;
}

std::string changed_label(std::string_view label) {
    return "Changed " + label_in_sentence(label);
}

// A leading "+" is ours to take: from_chars knows only "-", and "+-1" must
// not pass as -1.
std::optional<std::string_view> without_plus(std::string_view text) {
    // "+5" becomes "5", while "+" alone and "+-1" give nullopt. "++1" becomes "+1", which both
    // number parsers then refuse.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    return text;
}

// Decides whether a write is worth making, so that leaving a field untouched does not produce a
// settings change. With nothing held, an empty string counts as unchanged, but any other value
// counts as a change.
bool value_changed(const std::optional<TomlValue>& current, const TomlValue& next) {
    if (!current) {
        const std::string* s = next.as_string();
        return !(s && s->empty());
    }
    // A float field may hold a value written as an integer. Comparing as double makes a held 2
    // equal to a typed 2.0, so the entry is not rewritten just for its type.
    if (const double* x = next.as_float())
        if (const int64_t* held = current->as_integer()) return static_cast<double>(*held) != *x;
    return !mv_formats::toml_value_eq(*current, next);
}

void commit_setting(Root& root, TextEditTarget::Setting& setting, std::string_view text) {
    // An empty secret box means "leave it", so committing it does not overwrite the stored secret
    // with an empty string.
    if (setting.kind.get_if<mv_core::SettingKind::Secret>() && text.empty()) return;
    const auto current = current_setting_value(root, setting.key_path);
    SettingText parsed = read_setting_text(setting.kind, text);
    // read_setting_text fills either the refusal or the value, never both. The refusal must be
    // tested first, because the lines below dereference the value.
    if (parsed.refusal) {
        set_pending_text(root, joined(setting.key_path), *parsed.refusal);
        return;
    }
    if (!value_changed(current, *parsed.value)) return;
    apply_settings_change(root, changed_label(setting.label), setting.key_path, std::move(*parsed.value));
}

// Shared by both renames; `accept` runs the rename once the name passed.
template <class Accept>
void commit_rename(Root& root, std::optional<std::string>& renaming, std::string_view old_name,
                   std::string_view table, std::string_view text, Accept&& accept) {
    // An empty or unchanged name ends the rename without an error and without calling `accept`.
    // This also keeps the old name away from check_new_name, which would find it in the table and
    // report it as taken.
    if (text.empty() || text == old_name) {
        renaming.reset();
        root.rename.rename_text.reset();
        root.pending_text.reset();
        root.repaint();
        return;
    }
    // On refusal `renaming` stays set and the typed text is kept in rename_text, so the rename
    // remains open with what was typed.
    if (auto refusal = check_new_name(text, root.controller.store(), table)) {
        root.rename.rename_text = std::string(text);
        // Shown under the rename box, which keeps the focus; the status line
        // would only say it a second time.
        set_pending_text(root, "rename", *refusal, PendingShown::FieldOnly);
        return;
    }
    renaming.reset();
    root.rename.rename_text.reset();
    accept(fmt::format("Renamed {} to {}", old_name, text));
}

// Replaces the rule's whole target list with the one read from the text. If the store already
// holds an equal value, it returns before touching the controller, so no change labelled "Changed
// what ... targets" is made.
void commit_targets(Root& root, const std::string& rule, std::string_view text) {
    TomlValue targets(target_items_from_text(text));
    if (const TomlValue* held = root.controller.store().get({"adjustments", rule, "targets"}))
        if (mv_formats::toml_value_eq(*held, targets)) return;
    root.pending_text.reset();
    if (root.runtime)
        root.controller.set_rule_targets(*root.runtime, fmt::format("Changed what {} targets", rule), rule,
                                         std::move(targets));
    root.repaint();
}

// The code is never kept: not in pending text, a status, a log line or an
// undo step.
void commit_pairing_code(Root& root, const std::string& instance, std::string_view text) {
    // The count is taken after keep_digits, not on the raw text. No digits at all ends quietly,
    // six are sent, and any other count, such as five or seven, sets the error status and sends
    // nothing.
    const std::string digits = keep_digits(text);
    if (digits.empty()) return;
    if (digits.size() == 6) {
        if (root.runtime) root.controller.send_pairing_code(*root.runtime, instance, digits);
    } else {
        root.controller.set_status("The pairing code has 6 digits", StatusKind::Error, UndoPill::Hidden);
    }
    root.repaint();
}

// What was typed into a secret or pairing-code box must not stay in the
// field, nor come back through the field's own undo.
void forget_typed_secret(ActiveTextEdit& edit) {
    const auto* setting = std::get_if<TextEditTarget::Setting>(&edit.target.value);
    const bool secret = (setting && setting->kind.get_if<mv_core::SettingKind::Secret>()) ||
                        std::holds_alternative<TextEditTarget::PairingCode>(edit.target.value);
    if (secret) edit.text_state.get().buffer.set_text({});
}

}  // namespace

double clamp_f64(double value, double min, double max) {
    // Written as a negation so that a NaN bound lands here too, since every comparison with NaN is
    // false. The value is then returned unclamped.
    if (!(min <= max)) {
        mv_base::log::error(kLogTarget, "number range {}..{} is reversed or not a number; {} is kept", min, max, value);
        return value;
    }
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

// Out-of-range numbers are not refused but pulled to the nearest bound: with a range of 1 to 10, a
// typed 50 gives 10. Just text that fails to parse as a number is refused, and the message quotes
// it. Kinds without a branch of their own, secrets among them, pass through as plain text and are
// never quoted in a message.
SettingText read_setting_text(const mv_core::SettingKind& kind, std::string_view text) {
    if (const auto* integer = kind.get_if<mv_core::SettingKind::Integer>()) {
        auto n = parse_whole_number(text);
        if (!n) return {std::nullopt, fmt::format("\u201c{}\u201d is not a whole number. The old value is kept.", text)};
        // std::clamp has undefined behaviour when the lower bound exceeds the upper one, so a
        // reversed range leaves the number as typed.
        if (integer->min <= integer->max) *n = std::clamp(*n, integer->min, integer->max);
        return {TomlValue(*n), std::nullopt};
    }
    if (const auto* real = kind.get_if<mv_core::SettingKind::Float>()) {
        auto x = parse_decimal_number(text);
        if (!x) return {std::nullopt, fmt::format("\u201c{}\u201d is not a number. The old value is kept.", text)};
        *x = clamp_f64(*x, real->min, real->max);
        return {TomlValue(*x), std::nullopt};
    }
    if (kind.get_if<mv_core::SettingKind::Path>()) return {TomlValue(std::string(strip_path_quotes(text))), std::nullopt};
    return {TomlValue(std::string(text)), std::nullopt};
}

std::optional<int64_t> parse_whole_number(std::string_view text) {
    auto digits = without_plus(text);
    if (!digits) return std::nullopt;
    std::string_view rest = *digits;
    // The minus is dropped from `rest` alone, for the digit check. from_chars below still reads
    // `digits` with its sign. A lone "-" leaves `rest` empty and is refused.
    if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    // With the digits already checked, this mainly catches overflow: 9223372036854775808 is one
    // above the int64_t maximum and gives nullopt instead of a wrapped value.
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

std::optional<double> parse_decimal_number(std::string_view text) {
    auto number = without_plus(text);
    if (!number || number->empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] =
        std::from_chars(number->data(), number->data() + number->size(), value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "1,5" would read as 1 without the
    // end check. It also accepts "inf" and "nan", which isfinite turns away. "1.5e3" passes as
    // 1500.
    if (ec != std::errc() || end != number->data() + number->size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Removes every leading and trailing double quote, paired or not; quotes inside stay. The result
// is a view into `text`, so the caller's string must outlive it.
std::string_view strip_path_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

std::string_view section_table(mv_core::SectionKind section) {
    switch (section) {
        case mv_core::SectionKind::Provider: return "providers";
        case mv_core::SectionKind::Consumer: return "consumers";
        case mv_core::SectionKind::Engine: return "engines";
        case mv_core::SectionKind::Section: break;
    }
    // An empty name means the section has no table of named instances. check_new_name then tests
    // the characters alone.
    return {};
}

// Returns the reason a name is refused, or nullopt when it may be used. An empty name would pass
// the character test, so callers handle it beforehand, as commit_rename does.
std::optional<std::string> check_new_name(std::string_view name, const ConfigStore& store, std::string_view table) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!plain) return std::string(kNameCharacters);
    if (!table.empty() && store.get({std::string(table), std::string(name)})) return fmt::format("{} is taken", name);
    // The override would switch the renamed instance off for this run, and
    // what runs is what is saved.
    if (!table.empty())
        if (auto entry = find_override(store.overrides.entries, fmt::format("{}.{}.enabled", table, name))) {
            // The entry has the form key=value and the part after "=" is parsed. For table
            // "providers" and name "x", "providers.x.enabled=false" refuses the name; a value of
            // true, or one that is not a boolean, lets it through.
            const TomlValue value = parse_override_value(std::string_view(*entry).substr(entry->find('=') + 1));
            if (value.as_bool() && !*value.as_bool())
                return fmt::format("--set switches {} off for this run", name);
        }
    return std::nullopt;
}

void commit_text_edit(Root& root) {
    if (!root.text_edit) return;
    // Taken out first: whatever happens below, the edit is over and its
    // handles are released when `edit` goes.
    ActiveTextEdit edit = std::move(*root.text_edit);
    root.text_edit.reset();
    // Copied before forget_typed_secret empties the buffer; in the other order a typed secret or
    // pairing code would be lost before it is used. `text` refers to this copy, so it has to live
    // until the visit is done.
    const std::string typed = edit.text_state.get().buffer.text();
    forget_typed_secret(edit);
    const std::string_view text = trim_white_space(typed);

    std::visit(
        [&](auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, TextEditTarget::Setting>) {
                commit_setting(root, target, text);
            } else if constexpr (std::is_same_v<T, TextEditTarget::RenameInstance>) {
                commit_rename(root, root.rename.renaming, target.old_name, section_table(target.section), text,
                              [&](std::string label) {
                                  // The selection follows the instance to its new name if the
                                  // rename reports success; otherwise it stays on the old one.
                                  if (root.edit_rename_instance(std::move(label), section_table(target.section),
                                                                target.old_name, text))
                                      root.selection = Selection::instance(target.section, std::string(text));
                              });
            } else if constexpr (std::is_same_v<T, TextEditTarget::RenameRule>) {
                commit_rename(root, root.rename.renaming_rule, target.old_name, "adjustments", text,
                              [&](std::string label) { root.edit_rename_rule(std::move(label), target.old_name, text); });
            } else if constexpr (std::is_same_v<T, TextEditTarget::RuleTargets>) {
                commit_targets(root, target.rule, text);
            } else {
                commit_pairing_code(root, target.instance, text);
            }
        },
        edit.target.value);
}

// Commits the running edit once its field has lost focus or is no longer drawn. A null `events`
// counts as not focused. With a field last drawn in frame 10, frame 11 still passes as drawn, and
// frame 12 commits.
void commit_unfocused_text_edit(Root& root, const mv_ui::Dispatcher* events, uint64_t frame_number) {
    if (!root.text_edit) return;
    const bool focused = events && events->is_focused(root.text_edit->focus);
    // A field no longer drawn keeps its handle alive through the record, so
    // focus alone cannot tell that it went.
    const bool drawn = root.text_edit_frame + 1 >= frame_number;
    if (!focused || !drawn) commit_text_edit(root);
}

// Ends the edit without writing anything. The secret still has to be cleared, since the text state
// may outlive this record.
void drop_text_edit(Root& root) {
    if (!root.text_edit) return;
    ActiveTextEdit edit = std::move(*root.text_edit);
    root.text_edit.reset();
    forget_typed_secret(edit);
}

void apply_settings_change(Root& root, std::string label, const KeyPath& key_path, TomlValue value) {
    // A draft value goes into the draft's map, replacing an earlier one, and does not reach the
    // controller. If the draft is gone the value is dropped.
    if (is_draft_path(key_path)) {
        if (root.add_flow.add_draft) root.add_flow.add_draft->settings.insert_or_assign(draft_key(key_path), std::move(value));
        root.pending_text.reset();
        root.repaint();
        return;
    }
    root.pending_text.reset();
    if (root.runtime) root.controller.set_setting(*root.runtime, std::move(label), key_path, std::move(value));
    root.repaint();
}

// Returns a copy, so callers can go on to change the draft or the store without the result
// dangling. nullopt covers both a missing key and a missing draft.
std::optional<TomlValue> current_setting_value(const Root& root, const KeyPath& key_path) {
    if (is_draft_path(key_path)) {
        if (!root.add_flow.add_draft) return std::nullopt;
        auto it = root.add_flow.add_draft->settings.find(draft_key(key_path));
        if (it == root.add_flow.add_draft->settings.end()) return std::nullopt;
        return it->second;
    }
    if (const TomlValue* held = root.controller.store().get(key_path)) return *held;
    return std::nullopt;
}

// Applies the value picked in the open menu, whichever kind of target the menu has, and does
// nothing when no menu is open. The menu is moved out and closed first, so it is closed on every
// path below.
void edit_rule_targets(Root& root, std::string value) {
    if (!root.open_menu) return;
    MenuState menu = std::move(*root.open_menu);
    root.open_menu.reset();
    std::visit(
        [&](auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, MenuTarget::SettingChoice>) {
                const auto current = current_setting_value(root, target.key_path);
                const std::string* held = current ? current->as_string() : nullptr;
                // Picking the choice already held makes no change. A held value that is not a
                // string never matches, so picking then writes the new one.
                if (held && *held == value) return;
                apply_settings_change(root, changed_label(target.label), target.key_path, TomlValue(std::move(value)));
            } else if constexpr (std::is_same_v<T, MenuTarget::OptionalSetting>) {
                std::string label = changed_label(target.label);
                root.pending_text.reset();
                if (!root.runtime) return;
                // An empty value stands for "not set": the key is removed rather than stored as an
                // empty string.
                if (value.empty())
                    root.controller.remove_setting(*root.runtime, std::move(label), target.key_path);
                else
                    root.controller.set_text_setting(*root.runtime, std::move(label), target.key_path, std::move(value));
            } else {
                std::vector<TomlValue> list;
                const TomlValue* held = root.controller.store().get({"adjustments", target.rule, "targets"});
                if (const auto* array = held ? held->as_array() : nullptr) {
                    for (const auto& item : *array)
                        if (is_other_target(value, item)) list.push_back(item);
                    // The pick works as a toggle. From ["a", "b"], picking "b" filters one item
                    // out, the sizes differ and ["a"] is stored; picking "c" filters nothing, the
                    // sizes match and "c" is appended.
                    if (list.size() == array->size()) list.emplace_back(std::move(value));
                } else {
                    list.emplace_back(std::move(value));
                }
                root.pending_text.reset();
                if (root.runtime)
                    root.controller.set_rule_target_list(*root.runtime,
                                                         fmt::format("Changed what {} targets", target.rule),
                                                         target.rule, std::move(list));
            }
        },
        menu.target.value);
    root.repaint();
}

}  // namespace mv_gui
