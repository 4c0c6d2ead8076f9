/*
 * Takes the edited values to the running modules and then to the file, and keeps the undo steps,
 * the status line and a cached effective configuration up to date along the way. An apply merges
 * the run overrides into m_store.current, parses the result, runs it, marks it as in force and
 * only then saves, so values that do not run are not written. Each early return leaves the edit in
 * the store and says why in the status line. An undo step has to be pushed before its apply,
 * because the undo pill is offered only while m_undo holds something.
 */
#include "mv_gui/controller.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mv_gui/titles.hpp"
#include "mv_base/error.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_formats::TomlTable;
using mv_formats::TomlValue;

namespace {

// The entries compare in order, so the same overrides in another order count as different.
bool same_overrides(const RunOverrides& a, const RunOverrides& b) {
    return a.entries == b.entries && a.demo == b.demo;
}

// A module report is left out for a label that already says what happened
// to the one module it names.
bool report_kept(std::string_view label, const ApplyReport& report) {
    // The trailing space makes the prefix a whole word.
    constexpr std::array<std::string_view, 3> kSelfExplaining{"Turned ", "Removed ", "Added "};
    bool self_explaining = false;
    for (auto prefix : kSelfExplaining) self_explaining = self_explaining || label.starts_with(prefix);
    // "Removed X" with one stopped module counts 0 + 0 + 1 = 1 and drops the report; if another
    // module restarts as well the sum is 2 and the report stays.
    return !self_explaining || report.restart.size() + report.start.size() + report.stop.size() >= 2;
}

// "restarted A, started B, C, stopped D", or nothing.
std::optional<std::string> module_report(const ApplyReport& report, const RuntimeControl& runtime) {
    std::string out;
    const std::pair<const char*, const std::vector<ModuleKey>*> pieces[] = {
        {"restarted", &report.restart}, {"started", &report.start}, {"stopped", &report.stop}};
    for (const auto& [word, keys] : pieces) {
        if (keys->empty()) continue;
        if (!out.empty()) out += ", ";
        out += word;
        out += ' ';
        // Called after the runtime took the new configuration, so a module that was just removed
        // is no longer found there and shows under its plain name.
        out += fmt::format("{}", fmt::join(collect_instance_labels(*keys, runtime.config(), runtime.registry()), ", "));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

Controller::Controller(ConfigStore store, Clock clock)
    : m_store(std::move(store)), m_clock(std::move(clock)) {
    // The parameter has been moved from by now; only the member can be called.
    m_last_file_check = m_clock();
    // Until the first apply, the overrides the store came with count as those in force.
    m_applied_overrides = m_store.overrides;
}

// Only values are compared, not run overrides. A successful preview updates `applied` too, so a
// moving slider does not by itself look like a pending change.
bool Controller::change_pending() const { return !mv_formats::toml_table_eq(m_store.current, m_store.applied); }

bool Controller::edit_unsaved() const { return !mv_formats::toml_table_eq(m_store.current, m_store.file_values); }

ConfigSnapshot Controller::snapshot() const {
    return ConfigSnapshot{m_store.current, m_store.overrides, m_store.document, m_document_generation};
}

// The file's layout is not compared: it travels with the snapshot but does not make a change on
// its own.
bool Controller::unchanged_since(const ConfigSnapshot& snapshot) const {
    return mv_formats::toml_table_eq(snapshot.values, m_store.current) &&
           snapshot.overrides.entries == m_store.overrides.entries;
}

void Controller::set_status_line(std::string text, std::optional<std::string> detail, StatusKind kind,
                                 UndoPill undo) {
    // An offer is dropped here when there is no step to undo, so callers need not check for one.
    m_status = StatusLine{std::move(text), std::move(detail), m_clock(), kind == StatusKind::Error,
                          undo == UndoPill::Offered && !m_undo.empty()};
}

void Controller::set_status(std::string text, StatusKind kind, UndoPill undo) {
    set_status_line(std::move(text), std::nullopt, kind, undo);
}

// Values and overrides move together: a preview builds on the pair, and updating one alone would
// mix two states.
void Controller::note_applied() {
    m_store.mark_applied();
    m_applied_overrides = m_store.overrides;
}

void Controller::apply(RuntimeControl& runtime, std::string label, UndoPill undo) {
    auto merged = apply_overrides(m_store.overrides, m_store.current);
    if (!merged.ok()) {
        set_status_line(fmt::format("Not applied: {}", merged.error()), std::nullopt, StatusKind::Error, undo);
        return;
    }
    Config config = Config::parse(*merged, runtime.registry());
    // Parsing collects problems instead of failing, so they must be asked for. A single one holds
    // back the whole apply, and the status names only the first.
    if (auto problems = config.entry_refs(); !problems.empty()) {
        set_status_line(fmt::format("Not applied yet: {}: {}", problems.front()->where, problems.front()->message),
                        std::nullopt, StatusKind::Error, undo);
        return;
    }
    auto applied = runtime.apply(std::move(config));
    if (!applied.ok()) {
        set_status_line(fmt::format("Not applied: {}", applied.error()), std::nullopt, StatusKind::Error, undo);
        return;
    }
    // Comes before the save, because the modules run these values even if the write fails or has
    // to wait.
    note_applied();

    std::optional<std::string> report;
    if (report_kept(label, *applied)) report = module_report(*applied, runtime);

    // The file holds these values already (a reload, a discard, an undo
    // back to them) and nobody changed it since: writing it again would
    // only move its time.
    const bool must_save = m_file_overruled || !m_store.existed ||
                           !mv_formats::toml_table_eq(m_store.current, m_store.file_values) ||
                           file_modified_time(m_store.path) != m_store.modified;
    // A deleted file has no time, which differs from the recorded one, so must_save holds; yet it
    // does not count as changed on disk, and the save goes ahead.
    if (must_save && file_changed_on_disk()) {
        // Never over a hand edit that the window has not read: the change
        // runs, and waits for the user to choose between the two.
        check_file_on_disk();
        m_conflict = true;
        set_status_line(std::move(label),
                        m_file_error ? fmt::format("Not saved: the config file has an error ({}); this change waits",
                                                   *m_file_error)
                                     : std::string("Not saved: the config file changed on disk; this change waits"),
                        StatusKind::Error, undo);
        return;
    }
    // With nothing to write, an ok result stands in for the save and both cases share the status
    // line below.
    if (auto saved = must_save ? m_store.save() : mv_base::ok(); !saved.ok()) {
        set_status_line(std::move(label), fmt::format("Saving failed: {}", saved.error()), StatusKind::Error, undo);
        return;
    }
    // Cleared only after success, so a failed save leaves "Keep mine" in force for the next apply.
    m_file_overruled = false;
    if (report) report = capitalize_first(*report);
    set_status_line(std::move(label), std::move(report), StatusKind::News, undo);
}

bool Controller::file_changed_on_disk() const {
    // A file deleted since is no one's edit: saving brings it back.
    const auto on_disk = file_modified_time(m_store.path);
    // Tests for a different time, not a later one: an older copy put in its place counts as a
    // change too.
    return on_disk && on_disk != m_store.modified;
}

void Controller::check_file_on_disk() {
    const auto on_disk = file_modified_time(m_store.path);
    // A missing file gives no time and is therefore tried again at each call.
    if (m_checked_file_time && on_disk == m_checked_file_time) return;
    m_checked_file_time = on_disk;
    // Loaded into a store of its own, of which only the error is kept; the edited values stay
    // untouched.
    auto fresh = ConfigStore::load(m_store.path, m_store.overrides);
    if (fresh.ok()) m_file_error.reset();
    else m_file_error = fmt::format("{}", fresh.error());
}

void Controller::push_undo(ConfigSnapshot snapshot, std::string label) {
    // The snapshot is from before the edit, so this must be called after it; otherwise the two are
    // equal and nothing is recorded.
    if (unchanged_since(snapshot)) return;
    // At 50 steps the oldest goes first, so the list never grows past the limit.
    if (m_undo.size() >= kUndoLimit) m_undo.pop_front();
    m_undo.push_back(UndoEntry{std::move(snapshot.overrides), std::move(snapshot.values), std::move(label),
                               std::move(snapshot.document), snapshot.document_generation});
}

void Controller::finish_gesture(RuntimeControl& runtime, ConfigSnapshot before, std::string label) {
    // A press and release that moved nothing, or a drag that came back to
    // where it started: no step, no save, and the status stays.
    if (unchanged_since(before)) return;
    // The step stays even if the apply below refuses the values.
    push_undo(std::move(before), label);
    apply(runtime, std::move(label), UndoPill::Offered);
}

const EffectiveConfig& Controller::effective_config(const RuntimeControl& runtime) {
    // A failure is cached like a result, so a broken edit is not merged again at each call. The
    // registry is not part of the key and has to stay the same.
    if (m_effective_cache && mv_formats::toml_table_eq(m_effective_cache->values, m_store.current) &&
        same_overrides(m_effective_cache->overrides, m_store.overrides))
        return m_effective_cache->result;
    // Only a failed merge gives the error text; a configuration with problems in its entries still
    // comes back as a Config.
    EffectiveConfig result = [&]() -> EffectiveConfig {
        auto merged = apply_overrides(m_store.overrides, m_store.current);
        if (!merged.ok()) return fmt::format("{}", merged.error());
        return Config::parse(*merged, runtime.registry());
    }();
    m_effective_cache = CachedConfig{m_store.current, m_store.overrides, std::move(result)};
    return m_effective_cache->result;
}

void Controller::write_rule(std::string_view name, const RuleValues& rule) {
    const std::string rule_name(name);
    const KeyPath targets_path{"adjustments", rule_name, "targets"};
    const TomlValue* held = m_store.get(targets_path);
    const mv_formats::TomlArray* held_targets = held ? held->as_array() : nullptr;
    // A missing key, a value that is no array, another length or another order all count as
    // different; an equal list is left as it stands.
    bool same_targets = held_targets && held_targets->size() == rule.targets.size();
    for (size_t i = 0; same_targets && i < rule.targets.size(); ++i)
        same_targets = mv_formats::toml_value_eq((*held_targets)[i], TomlValue(rule.targets[i]));
    if (!same_targets) {
        mv_formats::TomlArray targets(rule.targets.begin(), rule.targets.end());
        m_store.set(targets_path, std::move(targets));
    }
    m_store.set({"adjustments", rule_name, "multiplier"}, rule.multiplier);
    m_store.set({"adjustments", rule_name, "bias"}, rule.bias);
    // The absence of the key means the range is not observed, so nothing else is written for that
    // case.
    if (rule.observed)
        m_store.set({"adjustments", rule_name, "range"}, "observed");
    else
        m_store.remove({"adjustments", rule_name, "range"});
    // Only an explicit false is turned to true; a missing key is not added.
    const TomlValue* enabled = m_store.get({"adjustments", rule_name, "enabled"});
    if (enabled && enabled->as_bool() && !*enabled->as_bool()) m_store.set({"adjustments", rule_name, "enabled"}, true);
}

}  // namespace mv_gui
