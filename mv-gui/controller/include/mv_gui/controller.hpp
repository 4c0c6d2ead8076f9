#pragma once

// The window's one road to the configuration: every edit is labelled,
// recorded as one undo step, validated, handed to the running system and
// saved with the file's comments kept, and one status line says what
// happened. It also undoes, discards a refused edit and watches the file for
// changes made by other programs. It lives on the UI thread and has no lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_core/adjust.hpp"
#include "mv_formats/toml_document.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

using SteadyTime = std::chrono::steady_clock::time_point;

// The state before an edit. The file's layout goes with the values, so
// that undoing a removal puts the table back where it was, comments and all.
struct ConfigSnapshot {
    mv_formats::TomlTable values;
    mv_runtime::RunOverrides overrides;
    mv_formats::TomlDocument document;
    uint64_t document_generation = 0;  // which reading of the file the layout is of
};

struct UndoEntry {
    mv_runtime::RunOverrides overrides;
    mv_formats::TomlTable values;
    std::string label;
    mv_formats::TomlDocument document;
    uint64_t document_generation = 0;
};

struct StatusLine {
    std::string text;
    std::optional<std::string> detail;
    SteadyTime time;
    bool error = false;
    bool undoable = false;  // the window offers the undo pill beside it
};

// What a status line tells: news, or an error (shown in red).
enum class StatusKind : uint8_t { News, Error };
// Whether a status line offers the undo pill beside it (only while there
// is a step to undo).
enum class UndoPill : uint8_t { Hidden, Offered };

// One adjustment rule as the rule edits write it.
struct RuleValues {
    std::vector<std::string> targets;
    double multiplier = 1.0;
    double bias = 0.0;
    bool observed = false;
};

// The effective configuration, or why there is none.
using EffectiveConfig = std::variant<mv_runtime::Config, std::string>;

class Controller {
public:
    static constexpr size_t kUndoLimit = 50;
    using Clock = std::function<SteadyTime()>;

    explicit Controller(mv_runtime::ConfigStore store, Clock clock = std::chrono::steady_clock::now);

    const mv_runtime::ConfigStore& store() const { return m_store; }
    mv_runtime::ConfigStore& store() { return m_store; }
    const std::deque<UndoEntry>& undo_entries() const { return m_undo; }
    const std::optional<StatusLine>& status() const { return m_status; }
    bool conflict() const { return m_conflict; }
    // Why the file on disk does not read, while it does not (it changed
    // since the window read it); shown in the conflict banner.
    const std::optional<std::string>& file_error() const { return m_file_error; }
    // The controller's clock, which stamps the status line.
    SteadyTime now() const { return m_clock(); }

    // The edited values differ from those last handed to the runtime (the
    // window's pending-change banner); from those in the file.
    bool change_pending() const;
    bool edit_unsaved() const;

    ConfigSnapshot snapshot() const;
    // Whether the values and run overrides are those of the snapshot.
    bool unchanged_since(const ConfigSnapshot& snapshot) const;
    // Saves only when the file does not hold the values already (a reload,
    // or an undo back to what is in the file, writes nothing).
    void apply(RuntimeControl& runtime, std::string label, UndoPill undo);
    void push_undo(ConfigSnapshot snapshot, std::string label);
    // The end of a slider gesture (a drag, a run of step keys): one undo
    // step and an apply, or nothing at all when it left everything as it was.
    void finish_gesture(RuntimeControl& runtime, ConfigSnapshot before, std::string label);
    void set_status(std::string text, StatusKind kind, UndoPill undo);
    // Cached on the values and the run overrides; valid until the next
    // operation of this controller.
    const EffectiveConfig& effective_config(const RuntimeControl& runtime);
    // Writes one rule into the edited values (no undo step, no apply); the
    // rule is left switched on.
    void write_rule(std::string_view name, const RuleValues& rule);

    // The labelled edits. Each records one undo step and applies, unless it
    // changed nothing.
    void toggle_instance_enabled(RuntimeControl& runtime, std::string label, std::string_view section,
                                 std::string_view name, bool enabled);
    void remove_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                         std::string_view name);
    void toggle_rule_enabled(RuntimeControl& runtime, std::string label, std::string_view rule, bool enabled);
    void remove_rule(RuntimeControl& runtime, std::string label, std::string_view rule);
    void set_rule_range(RuntimeControl& runtime, std::string label, std::string_view rule, mv_core::RangeMode range);
    void replace_rule(RuntimeControl& runtime, std::string label, std::string_view old_name,
                      std::string_view new_name, const RuleValues& rule);
    // Gives the new instance's name: the kind, or "<kind>_2", "<kind>_3"…;
    // a draft key "lip.model" lands in the table `lip`.
    std::string add_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                             std::string_view kind, const std::map<std::string, mv_formats::TomlValue>& draft);
    void add_rule(RuntimeControl& runtime, std::string label, std::string_view rule);
    void commit_rule(RuntimeControl& runtime, std::string label, std::string_view rule, const RuleValues& values);
    void commit_rule_value(RuntimeControl& runtime, std::string label, std::string_view rule,
                           std::string_view key, double value);
    // False when the new name is taken (and nothing changed).
    bool rename_instance(RuntimeControl& runtime, std::string label, std::string_view section,
                         std::string_view old_name, std::string_view new_name);
    void set_rule_targets(RuntimeControl& runtime, std::string label, std::string_view rule,
                          mv_formats::TomlValue targets);
    void rename_rule(RuntimeControl& runtime, std::string label, std::string_view old_name,
                     std::string_view new_name);
    void set_setting(RuntimeControl& runtime, std::string label, const mv_runtime::KeyPath& key_path,
                     mv_formats::TomlValue value);
    void remove_setting(RuntimeControl& runtime, std::string label, const mv_runtime::KeyPath& key_path);
    void set_rule_target_list(RuntimeControl& runtime, std::string label, std::string_view rule,
                              std::vector<mv_formats::TomlValue> targets);
    void set_text_setting(RuntimeControl& runtime, std::string label, const mv_runtime::KeyPath& key_path, std::string text);

    // Live previews while a slider moves: no undo step, no save, no status.
    // Only the rule moves: what runs is the configuration in force with the
    // rule as edited, so a problem in a pending edit elsewhere does not hold
    // the slider back.
    void preview_rule(RuntimeControl& runtime, std::string_view rule, const RuleValues& values);
    void preview_rule_value(RuntimeControl& runtime, std::string_view rule, std::string_view key, double value);
    // A gesture given up half-way: the values from before it go back to the
    // running system the way its previews came, with no undo step and no save.
    void abandon_preview(RuntimeControl& runtime, ConfigSnapshot before);

    // Hands a pairing code to a running provider for this run only; the
    // error text (without the status prefix) on failure.
    std::optional<std::string> send_pairing_code(RuntimeControl& runtime, std::string_view instance,
                                                 std::string_view code);

    void undo(RuntimeControl& runtime);
    void discard_change(RuntimeControl& runtime);
    void reload_file(RuntimeControl& runtime);
    // The periodic check of the file; asks the file system at most once a
    // second.
    void poll_file(RuntimeControl& runtime);
    // The conflict banner's "Keep mine": the file as it is now counts as
    // seen and the window's values are written over it: now when the edit
    // is running, else at the next save.
    void keep_mine();

private:
    // The shared steps of every labelled edit around `edit`.
    template <typename Edit>
    void run_edit(RuntimeControl& runtime, std::string label, Edit&& edit);
    // Runs the configuration in force with these rules taken from the
    // edited values.
    void preview(RuntimeControl& runtime, const std::vector<std::string>& rules);
    void set_status_line(std::string text, std::optional<std::string> detail, StatusKind kind, UndoPill undo);
    // Reads the file again and runs it (the reload and the poll); when it
    // does not read, the status line gives `failure` and the error.
    void reload_and_apply(RuntimeControl& runtime, std::string_view failure);
    void note_applied();
    // Someone else wrote the file since the window last read or wrote it,
    // and "Keep mine" has not said to write over it.
    bool file_changed_on_disk() const;
    // Learns whether the file on disk reads, once per change of its time.
    void check_file_on_disk();

    mv_runtime::ConfigStore m_store;
    std::deque<UndoEntry> m_undo;
    std::optional<StatusLine> m_status;
    struct CachedConfig {
        mv_formats::TomlTable values;
        mv_runtime::RunOverrides overrides;
        EffectiveConfig result;
    };
    std::optional<CachedConfig> m_effective_cache;
    SteadyTime m_last_file_check;
    bool m_conflict = false;
    std::optional<std::string> m_file_error;
    // The file time that `m_file_error` was found for.
    std::optional<int64_t> m_checked_file_time;
    Clock m_clock;
    // The run overrides in force at the last successful apply, which a
    // discard puts back with the file's values.
    mv_runtime::RunOverrides m_applied_overrides;
    // Counts the readings of the file (load, reload): an undo step's layout
    // is put back only over the reading it was taken from.
    uint64_t m_document_generation = 0;
    // "Keep mine" made the file on disk differ from the values last read:
    // the next apply writes it even when the values equal those.
    bool m_file_overruled = false;
    // Pairing codes sent this run (override key → "key=value" text); they
    // stay for the whole run, whatever is undone.
    std::map<std::string, std::string> m_sent_codes;
};

}  // namespace mv_gui
