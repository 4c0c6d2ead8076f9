/*
 * Turns key presses into actions. Bindings are parsed from text such as `ctrl-shift-f5`, with
 * actions given directly or built by name from a registry. A key context is a list of names, some
 * with values, that describes one level of the focused part of the tree. Matching takes the
 * pressed key and the contexts from the root inwards, and gives the bound actions with the
 * innermost first. Malformed text is reported as an error when it is parsed or bound, so matching
 * has no errors to report.
 */
#include "mv_ui/keys.hpp"

#include <algorithm>
#include <array>

#include "mv_base/error.hpp"

namespace mv_ui {

using mv_base::Error;
using mv_base::Result;

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == ':'; }

bool is_name(std::string_view s) {
    if (s.empty() || !is_name_start(s[0])) return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

}  // namespace

// Names are lower case: `a` is a key and `A` is not. A dash is no key either, which lets
// parse_keystroke treat each dash as a separator.
bool is_key_name(std::string_view key) {
    static constexpr std::array<std::string_view, 15> kNamed = {
        "escape", "tab", "enter", "space", "backspace", "delete", "insert", "home",
        "end", "pageup", "pagedown", "up", "down", "left", "right"};
    if (std::find(kNamed.begin(), kNamed.end(), key) != kNamed.end()) return true;
    if (key.size() == 1) return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
    // Accepts f1 to f24. The length limit keeps n at two digits, and the test of key[1] refuses f0
    // and spellings such as f05; a lone `f` was taken as a letter above.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return key[1] != '0' && n >= 1 && n <= 24;
    }
    return false;
}

// The modifiers come in a fixed order, whatever order was parsed: `shift-ctrl-a` is written as
// `ctrl-shift-a`.
std::string Keystroke::to_string() const {
    std::string out;
    if (modifiers.control) out += "ctrl-";
    if (modifiers.alt) out += "alt-";
    if (modifiers.shift) out += "shift-";
    if (modifiers.super) out += "super-";
    return out + key;
}

// Each part before a dash must be a modifier and the last part a key. `ctrl-shift-f5` sets
// control, then shift, then ends with the key f5. Modifiers may come in any order, and a repeated
// one changes nothing.
Result<Keystroke> parse_keystroke(std::string_view text) {
    if (text.empty()) return Error::message("empty keystroke");
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
        return Error::format("keystroke `{}` holds a space; a binding takes one keystroke", text);
    }
    Keystroke k;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dash = text.find('-', pos);
        const std::string_view part = text.substr(pos, dash == std::string_view::npos ? text.npos : dash - pos);
        if (dash == std::string_view::npos) {
            // A trailing dash, as in `ctrl-`, leaves an empty part, which is refused here.
            if (!is_key_name(part)) return Error::format("unknown key `{}` in keystroke `{}`", part, text);
            k.key = std::string(part);
            return k;
        }
        if (part == "ctrl") {
            k.modifiers.control = true;
        } else if (part == "shift") {
            k.modifiers.shift = true;
        } else if (part == "alt") {
            k.modifiers.alt = true;
        } else if (part == "super") {
            k.modifiers.super = true;
        } else {
            return Error::format("unknown modifier `{}` in keystroke `{}`", part, text);
        }
        pos = dash + 1;
    }
}

// Reads entries separated by spaces, each a name or name=value. `Editor mode=insert` gives
// (Editor, "") and (mode, insert). Tabs do not separate, and blank text is an error rather than an
// empty context.
Result<KeyContext> KeyContext::parse(std::string_view text) {
    KeyContext cx;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && text[i] == ' ') ++i;
    };
    auto read_name = [&]() -> std::string_view {
        const std::size_t start = i;
        if (i < text.size() && is_name_start(text[i])) {
            ++i;
            while (i < text.size() && is_name_char(text[i])) ++i;
        }
        return text.substr(start, i - start);
    };
    auto unexpected = [&]() {
        // The end of the text can be reached here just after `=`, because the loop starts an entry
        // only while characters remain.
        if (i >= text.size()) return Error::format("key context `{}` ends after `=`", text);
        return Error::format("unexpected `{}` at column {} in key context `{}`", text[i], i + 1, text);
    };
    skip_space();
    if (i == text.size()) return Error::message("empty key context");
    while (i < text.size()) {
        const std::string_view name = read_name();
        if (name.empty()) return unexpected();
        std::string_view value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            // A value follows the same rule as a name, so it cannot start with a digit: `level=3`
            // fails at column 7.
            value = read_name();
            if (value.empty()) return unexpected();
        }
        // Without this, `a=b=c` would go on as if a new entry began at the second `=`.
        if (i < text.size() && text[i] != ' ') return unexpected();
        cx.m_entries.emplace_back(std::string(name), std::string(value));
        skip_space();
    }
    return cx;
}

bool KeyContext::contains(std::string_view name) const {
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == name; });
}

// Gives the first entry's value when a name is repeated. An empty result means either no such name
// or a name without a value; contains tells them apart. The view points into this context's
// entries.
std::string_view KeyContext::value(std::string_view key) const {
    for (const auto& e : m_entries) {
        if (e.first == key) return e.second;
    }
    return {};
}

// emplace does not overwrite, so after a duplicate the first builder stays in place.
Result<void> ActionRegistry::add(std::string_view name, Build build) {
    if (!is_name(name)) return Error::format("action name `{}` is not a name", name);
    if (!m_kinds.emplace(std::string(name), std::move(build)).second) {
        return Error::format("action `{}` is registered twice", name);
    }
    return mv_base::ok();
}

// The data goes to the builder as it is, and the builder's own error is passed on.
Result<std::unique_ptr<Action>> ActionRegistry::build(std::string_view name, std::string_view data) const {
    auto it = m_kinds.find(name);
    if (it == m_kinds.end()) return Error::format("unknown action `{}`", name);
    return it->second(data);
}

std::vector<std::string> ActionRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, build] : m_kinds) out.push_back(name);
    return out;
}

// The checks come before the push, so a failed bind leaves the keymap as it was. The context is a
// single name without a value. Binding the same keystroke again does not replace the earlier
// binding; match puts the later one first.
Result<void> Keymap::bind(std::string_view keystroke, std::unique_ptr<Action> action, std::string_view context) {
    if (!action) return Error::format("binding of `{}` has no action", keystroke);
    Keystroke k = MV_TRY_CONTEXT(parse_keystroke(keystroke), "binding " + std::string(action->name()));
    if (!context.empty() && !is_name(context)) {
        return Error::format("key context `{}` of binding `{}` is not a context name", context, keystroke);
    }
    // Ownership becomes shared, so an action returned by match stays alive independently of the
    // keymap.
    m_bindings.push_back({std::move(k), std::shared_ptr<const Action>(std::move(action)), std::string(context)});
    return mv_base::ok();
}

Result<void> Keymap::bind(std::string_view keystroke, const ActionRegistry& registry, std::string_view action,
                          std::string_view context) {
    std::unique_ptr<Action> a = MV_TRY(registry.build(action));
    return bind(keystroke, std::move(a), context);
}

// `contexts` runs from the root to the innermost, and null entries are skipped. With contexts Root
// and Editor, and bindings 0 in Editor, 1 without context, 2 in Root and 3 in Editor, the depths
// are 1, -1, 0 and 1, and the result is 3, 0, 2, 1.
std::vector<std::shared_ptr<const Action>> Keymap::match(std::string_view key, const Modifiers& mods,
                                                         const std::vector<const KeyContext*>& contexts) const {
    struct Candidate {
        int depth;
        std::size_t order;
        const KeyBinding* binding;
    };
    std::vector<Candidate> found;
    for (std::size_t i = 0; i < m_bindings.size(); ++i) {
        const KeyBinding& b = m_bindings[i];
        if (!b.keystroke.matches(key, mods)) continue;
        int depth = -1;  // a binding without a context sits outside the root's
        if (!b.context.empty()) {
            // Stands for a context that was not found, kept apart from the -1 of a binding without
            // one.
            depth = -2;
            // Searched from the innermost, so a name present at depths 1 and 3 counts as 3.
            // Testing before the decrement lets the unsigned index stop at 0 and copes with an
            // empty list.
            for (std::size_t d = contexts.size(); d-- > 0;) {
                if (contexts[d] && contexts[d]->contains(b.context)) {
                    depth = int(d);
                    break;
                }
            }
            if (depth == -2) continue;
        }
        found.push_back({depth, i, &b});
    }
    // Registration indexes are unique, so no two candidates compare equal and the order does not
    // depend on the sort being stable.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
    });
    std::vector<std::shared_ptr<const Action>> out;
    out.reserve(found.size());
    for (const Candidate& c : found) out.push_back(c.binding->action);
    return out;
}

}  // namespace mv_ui
