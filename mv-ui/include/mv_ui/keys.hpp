#pragma once

// Keystrokes, key contexts, actions and the keymap.
//
// A keystroke is a key name with modifiers, written "escape", "ctrl-z",
// "shift-tab". Key names: "escape", "tab", "enter", "space", "backspace",
// "delete", "insert", "home", "end", "pageup", "pagedown", "up", "down",
// "left", "right", "a".."z", "0".."9", "f1".."f24".
//
// A key context is declared on an element as text: names and key=value pairs
// separated by spaces ("Mirava", "EditableText mode=single"). The contexts of
// the elements from the root to the focused element form the focus path's
// contexts; a binding applies when its context name is among them, and the
// binding whose context sits deepest wins.
//
// An action is a named command without data of its own. Kinds are entered in
// an `ActionRegistry` under their names and built from data; the keymap binds
// keystrokes to actions in contexts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/input_events.hpp"

namespace mv_ui {

struct Keystroke {
    std::string key;
    Modifiers modifiers;

    // Whether a key going down with `modifiers` is this keystroke.
    bool matches(std::string_view key_name, const Modifiers& mods) const {
        return key == key_name && modifiers == mods;
    }
    std::string to_string() const;
    friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

bool is_key_name(std::string_view key);

// "ctrl-z" → {z, control}. Modifiers: "ctrl", "shift", "alt", "super".
mv_base::Result<Keystroke> parse_keystroke(std::string_view text);

class KeyContext {
public:
    mv_base::Result<KeyContext> static parse(std::string_view text);

    bool contains(std::string_view name) const;
    // The value of a key=value entry; empty when there is none.
    std::string_view value(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;  // a bare name has an empty value
};

class Action {
public:
    virtual ~Action() = default;
    virtual std::string_view name() const = 0;
    virtual std::unique_ptr<Action> clone() const = 0;
    // The same kind (actions carry no data).
    bool equals(const Action& other) const { return typeid(*this) == typeid(other); }
};

// An action kind without data: `struct Dismiss : SimpleAction<Dismiss> {
// static constexpr std::string_view kName = "mirava::Dismiss"; };`
template <class Derived>
class SimpleAction : public Action {
public:
    std::string_view name() const override { return Derived::kName; }
    std::unique_ptr<Action> clone() const override { return std::make_unique<Derived>(); }
    // The data of a binding is read by kinds that take some; these take none.
    static std::unique_ptr<Action> build(std::string_view /*data*/) { return std::make_unique<Derived>(); }
};

class ActionRegistry {
public:
    using Build = std::function<mv_base::Result<std::unique_ptr<Action>>(std::string_view data)>;

    // Enters a kind under its name; a second kind with a taken name is an error.
    mv_base::Result<void> add(std::string_view name, Build build);
    template <class A>
    mv_base::Result<void> add() {
        return add(A::kName, [](std::string_view data) -> mv_base::Result<std::unique_ptr<Action>> {
            return A::build(data);
        });
    }

    // "unknown action `name`" when no kind has that name.
    mv_base::Result<std::unique_ptr<Action>> build(std::string_view name, std::string_view data = {}) const;
    bool contains(std::string_view name) const { return m_kinds.find(name) != m_kinds.end(); }
    std::vector<std::string> names() const;

private:
    std::map<std::string, Build, std::less<>> m_kinds;
};

struct KeyBinding {
    Keystroke keystroke;
    std::shared_ptr<const Action> action;
    std::string context;  // empty: applies everywhere, as the outermost context
};

class Keymap {
public:
    // Parses the keystroke and the context name; a fault names what is wrong.
    mv_base::Result<void> bind(std::string_view keystroke, std::unique_ptr<Action> action, std::string_view context);
    // The same with the action built by name from the registry.
    mv_base::Result<void> bind(std::string_view keystroke, const ActionRegistry& registry, std::string_view action,
                               std::string_view context);

    // The actions bound to the key in the given contexts, best first: the
    // binding whose context is deepest in `contexts` (outermost first) before
    // shallower ones, a later binding before an earlier one in one context.
    std::vector<std::shared_ptr<const Action>> match(std::string_view key, const Modifiers& mods,
                                                     const std::vector<const KeyContext*>& contexts) const;

    const std::vector<KeyBinding>& bindings() const { return m_bindings; }

private:
    std::vector<KeyBinding> m_bindings;
};

}  // namespace mv_ui
