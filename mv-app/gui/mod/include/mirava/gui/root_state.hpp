#pragma once

// The root view's fields that the text commits, setting changes and menu
// choices work on, with the controller, the optional runtime and the way to
// ask for a repaint. The root view of the window is built around this record;
// everything here lives on the UI thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirava/config_store.hpp"
#include "mirava/gui/controller.hpp"
#include "mirava/gui/runtime_control.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/text_input.hpp"
#include "mv_ui/view.hpp"

namespace mirava::gui {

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
        KeyPath key_path;  // a first piece "@adding" addresses the add-device draft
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

// The settings of a device being added, by dotted key below its table.
struct AddDraft {
    std::string kind;
    std::map<std::string, mv_formats::TomlValue> settings;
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
        KeyPath key_path;
        std::string label;
    };
    // An empty value removes the key.
    struct OptionalSetting {
        KeyPath key_path;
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

struct Root {
    Root(std::unique_ptr<RuntimeControl> runtime, ConfigStore store, std::function<void()> repaint = {});

    // Absent once the program is quitting: edits then change nothing.
    std::unique_ptr<RuntimeControl> runtime;
    Controller controller;
    Selection selection;
    std::optional<MenuState> open_menu;
    std::optional<ActiveTextEdit> text_edit;
    std::optional<std::string> renaming;
    std::optional<std::string> renaming_rule;
    std::optional<AddDraft> add_draft;
    std::optional<PendingText> pending_text;
    std::optional<std::string> rename_text;
    std::function<void()> repaint_fn;

    void repaint() const {
        if (repaint_fn) repaint_fn();
    }

    // Whether the instance was renamed (false without a runtime).
    bool edit_rename_instance(std::string label, std::string_view section, std::string_view old_name,
                              std::string_view new_name);
    void edit_rename_rule(std::string label, std::string_view old_name, std::string_view new_name);
};

// The message beside the field under `key` and, in red without undo, in the
// status line.
void set_pending_text(Root& root, std::string key, std::string_view message);

}  // namespace mirava::gui
