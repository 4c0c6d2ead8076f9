#pragma once

// The root view's fields that the text commits, setting changes and menu
// choices work on, with the controller, the optional runtime, the way to ask
// for a repaint and each page's own record (page_state.hpp). The root view of
// the window is built around this record; everything here lives on the UI
// thread.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_runtime/config_store.hpp"
#include "mv_gui/controller.hpp"
#include "mv_gui/page_state.hpp"
#include "mv_gui/root_helpers.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_gui/tuner_state.hpp"
#include "mv_gui/view_settings.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_core/tracking.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/scroll.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/text_input.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

class RefreshThread;  // refresh_watch.hpp

// The page on display.
struct Selection {
    enum class Tag : uint8_t { Live = 0, Adjustments = 1, Section = 2, Instance = 3, AddPick = 4, AddKind = 5 };
    Tag tag = Tag::Live;
    mv_core::SectionKind section = mv_core::SectionKind::Provider;
    std::string name;  // Section, Instance, AddKind

    static Selection live() { return {}; }
    static Selection adjustments() { return {Tag::Adjustments, mv_core::SectionKind::Provider, {}}; }
    // `name` is "fusion" or "engines".
    static Selection section_page(std::string name) {
        return {Tag::Section, mv_core::SectionKind::Section, std::move(name)};
    }
    static Selection instance(mv_core::SectionKind section, std::string name) {
        return {Tag::Instance, section, std::move(name)};
    }
    static Selection add_pick(mv_core::SectionKind section) { return {Tag::AddPick, section, {}}; }
    static Selection add_kind(mv_core::SectionKind section, std::string kind) {
        return {Tag::AddKind, section, std::move(kind)};
    }
    friend bool operator==(const Selection& a, const Selection& b);
};

// "live", "adjustments", "section:fusion", "provider:demo", "add:consumer",
// "add:consumer:VRChat": keys per-page state such as scroll positions.
std::string page_key(const Selection& selection);

// What a text field edits.
struct TextEditTarget {
    struct Setting {
        mv_runtime::KeyPath key_path;  // a first piece "@adding" addresses the add-device draft
        std::string label;
        mv_core::SettingKind kind;
    };
    struct RenameInstance {
        std::string old_name;
        mv_core::SectionKind section = mv_core::SectionKind::Provider;
    };
    struct RenameRule {
        std::string old_name;
    };
    struct RuleTargets {
        std::string rule;
    };
    // Sent to the running provider, never stored.
    struct PairingCode {
        std::string instance;
    };
    std::variant<Setting, RenameInstance, RenameRule, RuleTargets, PairingCode> value;
};

// The field being edited: committed once focus leaves it.
struct ActiveTextEdit {
    TextEditTarget target;
    mv_ui::FocusHandle focus;
    mv_ui::View<mv_ui::TextState> text_state;
};

struct MenuChoice {
    std::string value;
    std::string label;
    std::string hint;
    bool current = false;  // the choice in effect now
};

// What choosing a row of an open menu does.
struct MenuTarget {
    struct SettingChoice {
        mv_runtime::KeyPath key_path;
        std::string label;
    };
    // An empty value removes the key.
    struct OptionalSetting {
        mv_runtime::KeyPath key_path;
        std::string label;
    };
    // The value is taken out of the rule's targets, or added at their end.
    struct QuickTarget {
        std::string rule;
    };
    std::variant<SettingChoice, OptionalSetting, QuickTarget> value;
};

struct MenuState {
    MenuTarget target;
    std::vector<MenuChoice> items;
    std::string id;  // "menu:" and the trigger's id
};

// A message shown beside the field it concerns ("rename" for the rename
// field, else the setting's dotted key path).
struct PendingText {
    std::string key;
    std::string message;
};

// What a slider changes: the open tuner's multiplier or bias, or a named
// rule's (`rule` names it).
struct AdjustField {
    enum class Kind : uint8_t { TunerMultiplier = 0, TunerBias = 1, RuleMultiplier = 2, RuleBias = 3 };
    Kind kind = Kind::TunerMultiplier;
    std::string rule;

    bool is_tuner() const { return kind == Kind::TunerMultiplier || kind == Kind::TunerBias; }
};

// What a value from a slider does: a preview runs live on the running
// system (no save, no undo step); a commit is saved as one undo step.
enum class ValueChange : uint8_t { Preview, Commit };

// A slider held down: previews go to the running system; the release
// records one undo step back to `before`.
struct DragEdit {
    AdjustField field;
    ConfigSnapshot before;
    std::optional<mv_ui::Instant> last_preview;
    std::shared_ptr<const std::string> slider_id;
    double value = 0.0;
    float grab_offset = 0.0f;
    // The slider's value at the press: until the pointer moves it away,
    // nothing is written (a plain click on a slider with no rule adds none).
    double start_value = 0.0;
};

// A run of step keys on a focused slider: previews go to the running
// system; the key release (or the slider losing focus) records one undo
// step back to `before`. `value` is the run's latest, from which the next
// key steps.
struct KeyStepEdit {
    AdjustField field;
    ConfigSnapshot before;
    std::shared_ptr<const std::string> slider_id;
    double value = 0.0;
    std::optional<mv_ui::FocusHandle> focus;  // the slider's, when known
};

// The value the last finished key run wrote, until the next frame rebuilds
// its slider with that value: a press that comes before then steps from
// here, not from the value the slider was last drawn with.
struct LastKeyStep {
    std::shared_ptr<const std::string> slider_id;
    double value = 0.0;
    uint64_t frame = 0;  // the frame number when it was written
};

// The slider gestures of the tuner and the rule cards: at most one drag and
// one key run at a time.
struct SliderGestures {
    std::optional<DragEdit> drag;
    std::optional<KeyStepEdit> key_step;
    std::optional<LastKeyStep> last_key_step;
};

// How the root view starts.
struct RootStart {
    bool open_settings = false;  // "--settings": the fusion page first
    std::optional<std::filesystem::path> view_settings;
    mv_ui::Instant now{};
    std::function<void()> repaint;
};

// The window's root view: the single owner of the window's state, on the UI
// thread only. Fields are dropped in reverse order: the runtime goes last.
struct Root {
    // Headless use (no filter field), as the edit tests run it.
    Root(std::unique_ptr<RuntimeControl> runtime, mv_runtime::ConfigStore store, std::function<void()> repaint = {});
    Root(mv_ui::App& app, std::unique_ptr<RuntimeControl> runtime, mv_runtime::ConfigStore store, RootStart start);

    // Absent once the program is quitting: edits then change nothing.
    std::unique_ptr<RuntimeControl> runtime;
    Controller controller;
    Selection selection;
    View view;
    mv_ui::FocusHandle focus;
    mv_core::TrackingSnapshot snapshot;
    uint64_t snapshot_version = 0;
    // The eye and the lip capability's status as shown, settled.
    std::array<SettledStatus, 2> shown_status;
    // Replaced images, handed back to the window at the next render.
    std::vector<std::string> retired_images;
    // One scroll state per page key, kept while the view lives, and the
    // time of each page's last wheel scroll.
    std::map<std::string, mv_ui::ScrollHandle, std::less<>> page_scroll;
    std::map<std::string, mv_ui::Instant, std::less<>> flash_times;
    mv_ui::ScrollHandle menu_scroll;
    std::optional<MenuState> open_menu;
    // The id of the menu last drawn: once shown, a menu whose trigger is no
    // longer drawn closes instead of staying open unseen.
    std::string menu_drawn_id;
    SliderGestures sliders;
    // Where elements were laid out, by id, and the frame being built.
    std::shared_ptr<FrameStates> frame_states = std::make_shared<FrameStates>();
    uint64_t frame_number = 0;
    std::optional<ActiveTextEdit> text_edit;
    uint64_t text_edit_frame = 0;  // the last frame that drew the edited field
    std::set<std::string, std::less<>> expanded;
    std::optional<PendingText> pending_text;
    mv_ui::FocusHandle menu_focus;
    mv_ui::ScrollHandle sidebar_scroll;
    // Each page's own record: before the subscriptions, which listen to the
    // Live filter's field and so are dropped first.
    RenameState rename;
    AddFlowState add_flow;
    LipConversionState lip_model;
    LiveState live;
    TunerState tuner;
    bool help_open = false;  // the Adjustments page's help
    std::vector<mv_ui::Subscription> subscriptions;
    mv_ui::Instant last_repaint{};
    // A tick asked for a repaint that no frame has drawn yet: it will take in
    // whatever news comes before it is drawn.
    bool repaint_waiting = false;
    bool hidden = true;
    bool window_active = true;
    uint64_t refresh_id = 0;
    std::function<void()> repaint_fn;
    // The refresh task's clock (the monotonic clock when empty; tests set
    // theirs) and the task itself, whose thread is joined when it goes: a
    // late field, so it goes before everything its ticks read.
    mv_ui::Clock refresh_clock;
    std::shared_ptr<RefreshThread> refresh_task;

    void repaint() const {
        if (repaint_fn) repaint_fn();
    }

    // Edit steps of the pages: each clears the pending text, runs its
    // controller edit while a runtime is present, and repaints.
    void edit_toggle_instance_enabled(std::string label, std::string_view section, std::string_view name,
                                      bool enabled);
    void edit_remove_instance(std::string label, std::string_view section, std::string_view name);
    void edit_toggle_rule_enabled(std::string label, std::string_view rule, bool enabled);
    void edit_remove_rule(std::string label, std::string_view rule);
    void edit_rule_range(std::string label, std::string_view rule, RangeMode range);
    // Whether the instance was renamed (false without a runtime).
    bool edit_rename_instance(std::string label, std::string_view section, std::string_view old_name,
                              std::string_view new_name);
    void edit_rename_rule(std::string label, std::string_view old_name, std::string_view new_name);

    // The tuner: opened over the running rules; Reset removes its rule and
    // remembers the values; Save writes it under its naming, replacing the
    // rule of the other naming.
    void open_tuner(mv_core::AdjustChannel channel, BothSidesChoice mode);
    void reset_tuner_rule();
    void save_tuner_rule();
    // A slider value, previewed or committed.
    void set_adjustment_value(const AdjustField& field, double value, ValueChange change);
    // The release of a slider drag: one undo step for the whole drag.
    void finish_slider_drag();
};

// The commit label of a gesture on `field`: "Adjusted " and the rule's name
// (the tuner's rule for tuner fields); empty when the tuner has closed.
std::string adjust_label(const Root& root, const AdjustField& field);

// Where a refusal shows: beside its field and, in red without undo, in the
// status line; or beside the field alone.
enum class PendingShown : uint8_t { FieldAndStatusLine, FieldOnly };

// The message beside the field under `key`, and where `shown` says.
void set_pending_text(Root& root, std::string key, std::string_view message,
                      PendingShown shown = PendingShown::FieldAndStatusLine);

}  // namespace mv_gui
