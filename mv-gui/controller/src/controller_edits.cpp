/*
 * Turns each labelled edit into a change of m_store, and handles slider previews and pairing
 * codes, which follow paths of their own. A labelled edit goes through run_edit: snapshot, change,
 * comparison, undo step, apply. A preview changes m_store.current as well, but runs
 * m_store.applied with just the named rules replaced, and records the outcome in m_store.applied
 * and m_applied_overrides, the same pair that a full apply updates. Whoever starts a gesture must
 * take a snapshot before its first preview, since finish_gesture and abandon_preview both need
 * that earlier state.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mv_gui/controller.hpp"
#include "mv_runtime/setting_edit.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_formats::TomlArray;
using mv_formats::TomlValue;

namespace {

// Each argument becomes one piece of the path and is not split, so a name with a dot in it stays
// whole.
KeyPath key(std::string_view section, std::string_view name, std::string_view leaf) {
    return {std::string(section), std::string(name), std::string(leaf)};
}

KeyPath rule_key(std::string_view rule, std::string_view leaf) { return key("adjustments", rule, leaf); }

}  // namespace

// The edit runs exactly once and before this returns, so the lambdas may capture by reference and
// move their values out. The body is defined in this source file, so edits built on it belong here
// too.
template <typename Edit>
void Controller::run_edit(RuntimeControl& runtime, std::string label, Edit&& edit) {
    ConfigSnapshot before = snapshot();
    edit();
    // Also the way out for an edit that the store turned down: no undo step, no apply, and the old
    // status line stays.
    if (unchanged_since(before)) return;
    // The label is copied here because the apply still needs it.
    push_undo(std::move(before), label);
    apply(runtime, std::move(label), UndoPill::Offered);
}

// `enabled` is the state being left, not the one wanted: passing true writes false.
void Controller::toggle_instance_enabled(RuntimeControl& runtime, std::string label, std::string_view section,
                                         std::string_view name, bool enabled) {
    run_edit(runtime, std::move(label), [&] { m_store.set(key(section, name, "enabled"), !enabled); });
}

void Controller::remove_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                                 std::string_view name) {
    run_edit(runtime, std::move(label), [&] { m_store.remove({std::string(section), std::string(name)}); });
}

// As with instances, the opposite of `enabled` is written.
void Controller::toggle_rule_enabled(RuntimeControl& runtime, std::string label, std::string_view rule,
                                     bool enabled) {
    run_edit(runtime, std::move(label), [&] { m_store.set(rule_key(rule, "enabled"), !enabled); });
}

void Controller::remove_rule(RuntimeControl& runtime, std::string label, std::string_view rule) {
    run_edit(runtime, std::move(label), [&] { m_store.remove({"adjustments", std::string(rule)}); });
}

void Controller::set_rule_range(RuntimeControl& runtime, std::string label, std::string_view rule,
                                mv_core::RangeMode range) {
    run_edit(runtime, std::move(label), [&] {
        // Keeps to the form write_rule uses: "observed" is spelled out, and any other mode is the
        // absence of the key.
        if (range == mv_core::RangeMode::Observed)
            m_store.set(rule_key(rule, "range"), "observed");
        else
            m_store.remove(rule_key(rule, "range"));
    });
}

// Removal and writing share one undo step. Under a new name, keys of the old rule that write_rule
// does not set are not carried over; with the name unchanged they stay.
void Controller::replace_rule(RuntimeControl& runtime, std::string label, std::string_view old_name,
                              std::string_view new_name, const RuleValues& rule) {
    run_edit(runtime, std::move(label), [&] {
        if (old_name != new_name) m_store.remove({"adjustments", std::string(old_name)});
        write_rule(new_name, rule);
    });
}

std::string Controller::add_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                                     std::string_view kind,
                                     const std::map<std::string, mv_formats::TomlValue>& draft) {
    // Declared outside the edit because the store picks the name while the edit runs, and the
    // draft's paths need it.
    std::string name;
    run_edit(runtime, std::move(label), [&] {
        name = m_store.add_instance(section, kind);
        for (const auto& [dotted, value] : draft) {
            KeyPath path{std::string(section), name};
            // For an instance named "x", the draft key "lip.model" gives the path section, x, lip,
            // model.
            for (auto& piece : split_key_path(dotted)) path.push_back(std::move(piece));
            m_store.set(path, value);
        }
    });
    return name;
}

// The neutral start is no targets, multiplier 1 and bias 0. If the rule exists already, these
// three keys are overwritten and its others stay.
void Controller::add_rule(RuntimeControl& runtime, std::string label, std::string_view rule) {
    run_edit(runtime, std::move(label), [&] {
        m_store.set(rule_key(rule, "targets"), TomlArray{});
        m_store.set(rule_key(rule, "multiplier"), 1.0);
        m_store.set(rule_key(rule, "bias"), 0.0);
    });
}

// Goes through write_rule, so committing a rule that was switched off also switches it on.
void Controller::commit_rule(RuntimeControl& runtime, std::string label, std::string_view rule,
                             const RuleValues& values) {
    run_edit(runtime, std::move(label), [&] { write_rule(rule, values); });
}

// Touches this one key only; unlike commit_rule, it leaves a switched-off rule off.
void Controller::commit_rule_value(RuntimeControl& runtime, std::string label, std::string_view rule,
                                   std::string_view key_name, double value) {
    run_edit(runtime, std::move(label), [&] { m_store.set(rule_key(rule, key_name), value); });
}

bool Controller::rename_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                                 std::string_view old_name, std::string_view new_name) {
    // Tells whether the store took the new name, not whether the apply that followed succeeded.
    // When it refuses, nothing has changed and run_edit stops early.
    bool renamed = false;
    run_edit(runtime, std::move(label), [&] { renamed = m_store.rename_instance(section, old_name, new_name); });
    return renamed;
}

void Controller::set_rule_targets(RuntimeControl& runtime, std::string label, std::string_view rule,
                                  TomlValue targets) {
    run_edit(runtime, std::move(label), [&] { m_store.set(rule_key(rule, "targets"), std::move(targets)); });
}

void Controller::rename_rule(RuntimeControl& runtime, std::string label, std::string_view old_name,
                             std::string_view new_name) {
    run_edit(runtime, std::move(label), [&] { m_store.move_table("adjustments", old_name, new_name); });
}

// A run-only setting (a pairing code) becomes a run override, so it reaches
// the running module but never the file.
void Controller::set_setting(RuntimeControl& runtime, std::string label, const KeyPath& key_path,
                             TomlValue value) {
    // The change may land in the run overrides alone; unchanged_since compares their entries too,
    // so it still gets its undo step and apply.
    run_edit(runtime, std::move(label),
             [&] { edit_setting(m_store, runtime.registry(), key_path, std::move(value)); });
}

void Controller::remove_setting(RuntimeControl& runtime, std::string label, const KeyPath& key_path) {
    run_edit(runtime, std::move(label), [&] { m_store.remove(key_path); });
}

// An empty list is written as an empty array; the key is not removed.
void Controller::set_rule_target_list(RuntimeControl& runtime, std::string label, std::string_view rule,
                                      std::vector<TomlValue> targets) {
    run_edit(runtime, std::move(label),
             [&] { m_store.set(rule_key(rule, "targets"), TomlArray(std::move(targets))); });
}

void Controller::set_text_setting(RuntimeControl& runtime, std::string label, const KeyPath& key_path,
                                  std::string text) {
    run_edit(runtime, std::move(label),
             [&] { edit_setting(m_store, runtime.registry(), key_path, TomlValue(std::move(text))); });
}

namespace {

// The rule's table in `values`, or null.
const TomlValue* rule_in(const mv_formats::TomlTable& values, const std::string& rule) {
    // Null covers three cases: no "adjustments" entry, one that is not a table, and a table
    // without this rule.
    const TomlValue* rules = mv_formats::toml_table_get(values, "adjustments");
    return rules && rules->as_table() ? mv_formats::toml_table_get(*rules->as_table(), rule) : nullptr;
}

bool same_rule(const mv_formats::TomlTable& a, const mv_formats::TomlTable& b, const std::string& rule) {
    const TomlValue* x = rule_in(a, rule);
    const TomlValue* y = rule_in(b, rule);
    // With a null on either side the pointers themselves are compared: absent from both counts as
    // the same, absent from one as different.
    return x && y ? mv_formats::toml_value_eq(*x, *y) : x == y;
}

std::vector<std::string> rule_names(const mv_formats::TomlTable& values) {
    std::vector<std::string> out;
    const TomlValue* rules = mv_formats::toml_table_get(values, "adjustments");
    if (rules && rules->as_table())
        for (const auto& [name, rule] : *rules->as_table()) out.push_back(name);
    return out;
}

}  // namespace

// Builds a candidate beside the state in force and adopts it only once the runtime has accepted
// it. Each early return leaves that state as it was and reports nothing, so a slider passing
// through a bad value just keeps the last good one running.
void Controller::preview(RuntimeControl& runtime, const std::vector<std::string>& rules) {
    // The configuration in force, with only these rules as edited.
    mv_formats::TomlTable candidate = m_store.applied;
    RunOverrides overrides = m_applied_overrides;
    for (const std::string& rule : rules) {
        // Indexing creates the section when the applied values have none, and the next line makes
        // it a table before a rule is put in.
        TomlValue& section = candidate["adjustments"];
        if (!section.is_table()) section = mv_formats::TomlTable{};
        // A rule missing from the edited values is erased, which is how giving up a gesture takes
        // away a rule that it had created.
        if (const TomlValue* edited = rule_in(m_store.current, rule))
            (*section.as_table())[rule] = *edited;
        else
            section.as_table()->erase(rule);
        // An override of the rule's keys that the edit dropped is gone here too.
        const std::string prefix = "adjustments." + rule;
        // An entry is tested alone in a list of one, which comes back empty when its key lies
        // under the rule. For the rule "jaw", "adjustments.jaw.bias=0.2" lies under it, and is
        // dropped only if the edited overrides no longer hold it; overrides of other rules stay.
        std::erase_if(overrides.entries, [&](const std::string& entry) {
            std::vector<std::string> one{entry};
            remove_overrides_under(one, prefix);
            return one.empty() && std::find(m_store.overrides.entries.begin(), m_store.overrides.entries.end(),
                                            entry) == m_store.overrides.entries.end();
        });
    }
    auto merged = apply_overrides(overrides, candidate);
    if (!merged.ok()) return;
    Config config = Config::parse(*merged, runtime.registry());
    if (!config.entry_refs().empty()) return;
    if (!runtime.apply(std::move(config)).ok()) return;
    // Not note_applied, which would mark all edited values as running: m_store.current may hold a
    // pending edit elsewhere that this preview left out.
    m_store.applied = std::move(candidate);
    m_applied_overrides = std::move(overrides);
}

// The edited values keep the rule even when the preview is refused, so finish_gesture commits the
// last position and not the last one that ran.
void Controller::preview_rule(RuntimeControl& runtime, std::string_view rule, const RuleValues& values) {
    write_rule(rule, values);
    preview(runtime, {std::string(rule)});
}

// Sets one key and leaves the rule's on or off state alone, so the preview matches what
// commit_rule_value will write.
void Controller::preview_rule_value(RuntimeControl& runtime, std::string_view rule, std::string_view key_name,
                                    double value) {
    m_store.set(rule_key(rule, key_name), value);
    preview(runtime, {std::string(rule)});
}

void Controller::abandon_preview(RuntimeControl& runtime, ConfigSnapshot before) {
    // The rules the gesture moved are those that differ from before it.
    std::vector<std::string> moved;
    // Both lists are needed: the current names catch rules the gesture added, the earlier ones
    // rules it removed. With a and b now, and a and c before, b and c are moved, and a only if its
    // table differs. The search in `moved` keeps a rule found in both lists from being added
    // twice.
    for (const auto& names : {rule_names(m_store.current), rule_names(before.values)})
        for (const auto& name : names)
            if (!same_rule(m_store.current, before.values, name) &&
                std::find(moved.begin(), moved.end(), name) == moved.end())
                moved.push_back(name);
    // Only after the comparison above, which still reads both sets of values.
    m_store.current = std::move(before.values);
    m_store.overrides = std::move(before.overrides);
    preview(runtime, moved);
}

std::optional<std::string> Controller::send_pairing_code(RuntimeControl& runtime, std::string_view instance,
                                                         std::string_view code) {
    m_effective_cache.reset();
    // The code joins the overrides in force, not those of an edit still
    // pending: a refused edit that dropped a `--set` value must not take
    // that value out of the running system with it.
    RunOverrides pending = std::exchange(m_store.overrides, m_applied_overrides);
    auto sent = runtime.apply_provider_override(m_store, instance, "pair_code", TomlValue(std::string(code)));
    // Swapped back before the result is looked at, so the pending overrides return on failure too.
    RunOverrides in_force = std::exchange(m_store.overrides, std::move(pending));
    if (!sent.ok()) {
        std::string error = fmt::format("{}", sent.error());
        set_status_line(fmt::format("Pairing code not sent: {}", error), std::nullopt, StatusKind::Error,
                        UndoPill::Hidden);
        return error;
    }
    // For the instance "face" this is "providers.face.pair_code".
    const std::string code_key = fmt::format("providers.{}.pair_code", instance);
    // The code must join the pending overrides as well, or the next apply would merge without it
    // and take it from the running provider. The old entry is removed first, so sending a second
    // code leaves one entry for the key.
    if (auto text = find_override(in_force.entries, code_key)) {
        m_sent_codes[code_key] = *text;
        remove_override_key(m_store.overrides.entries, code_key);
        m_store.overrides.entries.push_back(*text);
    }
    // Reached only on success; after a failure the overrides in force stay as they were.
    m_applied_overrides = std::move(in_force);
    set_status_line(fmt::format("Pairing code sent to {}", instance), std::nullopt, StatusKind::News, UndoPill::Hidden);
    return std::nullopt;
}

}  // namespace mv_gui
