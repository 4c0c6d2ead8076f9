// Keystrokes, key contexts, the action registry and the keymap's choice of
// actions by key context.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/keys.hpp"

namespace mv_ui {
namespace {

// kName is the string the registry and keymap tests look up and compare. It need not match the
// type's name, as Undo shows with `mirava::UndoChange`.
struct DismissAction : SimpleAction<DismissAction> {
    static constexpr std::string_view kName = "mirava::Dismiss";
};
struct Undo : SimpleAction<Undo> {
    static constexpr std::string_view kName = "mirava::UndoChange";
};
struct Cancel : SimpleAction<Cancel> {
    static constexpr std::string_view kName = "editable::Cancel";
};

TEST(Keystroke, ParsesKeysAndModifiersOrNamesTheFault) {
    struct Case {
        std::string text;
        std::string key;  // empty: an error
        Modifiers mods;
        std::string error;
    };
    // The rows mark the edges of the grammar: f1 to f24 are keys but f0 and f25 are not, letters
    // must be lower case, and `ctrl-` leaves an empty key. The last part is the key and the parts
    // before it are modifiers, so `cmd-z` fails on the modifier and `ctrl-zz` on the key.
    const std::vector<Case> cases = {
        {"escape", "escape", {}, ""},
        {"ctrl-z", "z", {.control = true}, ""},
        {"shift-tab", "tab", {.shift = true}, ""},
        {"ctrl-alt-shift-super-f12", "f12", {true, true, true, true}, ""},
        {"7", "7", {}, ""},
        {"f24", "f24", {}, ""},
        {"pagedown", "pagedown", {}, ""},
        {"", "", {}, "empty keystroke"},
        {"ctrl-zz", "", {}, "unknown key `zz` in keystroke `ctrl-zz`"},
        {"escap", "", {}, "unknown key `escap` in keystroke `escap`"},
        {"f25", "", {}, "unknown key `f25` in keystroke `f25`"},
        {"f0", "", {}, "unknown key `f0` in keystroke `f0`"},
        {"Z", "", {}, "unknown key `Z` in keystroke `Z`"},
        {"ctrl-", "", {}, "unknown key `` in keystroke `ctrl-`"},
        {"cmd-z", "", {}, "unknown modifier `cmd` in keystroke `cmd-z`"},
        {"ctrl-k ctrl-s", "", {}, "keystroke `ctrl-k ctrl-s` holds a space; a binding takes one keystroke"},
    };
    for (const Case& c : cases) {
        auto k = parse_keystroke(c.text);
        // An empty key marks a row that must fail, and `error` is compared just for those rows.
        if (c.key.empty()) {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error().message(), c.error) << c.text;
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a good result.
            ASSERT_TRUE(k) << c.text << ": " << k.error().message();
            EXPECT_EQ(k.value().key, c.key) << c.text;
            EXPECT_EQ(k.value().modifiers, c.mods) << c.text;
            EXPECT_TRUE(k.value().matches(c.key, c.mods));
        }
    }
    // Printing uses a fixed modifier order, so two spellings of the same keystroke give the same
    // text.
    EXPECT_EQ(parse_keystroke("shift-ctrl-z").value().to_string(), "ctrl-shift-z");
}

TEST(KeyContext, ParsesNamesAndPairsOrNamesTheFault) {
    auto cx = KeyContext::parse("  EditableText mode=single Mirava ");
    ASSERT_TRUE(cx) << cx.error().message();
    EXPECT_TRUE(cx.value().contains("EditableText"));
    EXPECT_TRUE(cx.value().contains("Mirava"));
    // `single` is the value of `mode`, not a name of its own, so a lookup by name must not find
    // it.
    EXPECT_FALSE(cx.value().contains("single"));
    EXPECT_EQ(cx.value().value("mode"), "single");

    // Columns count from 1 and include spaces: in `Mir ava!` the `!` is the eighth character. A
    // text of nothing but spaces gives the same error as an empty one.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "empty key context"},
        {"   ", "empty key context"},
        {"Mir ava!", "unexpected `!` at column 8 in key context `Mir ava!`"},
        {"9lives", "unexpected `9` at column 1 in key context `9lives`"},
        {"mode=", "key context `mode=` ends after `=`"},
        {"mode==x", "unexpected `=` at column 6 in key context `mode==x`"},
        {"a && b", "unexpected `&` at column 3 in key context `a && b`"},
    };
    for (const auto& [text, error] : bad) {
        auto r = KeyContext::parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), error) << text;
    }
}

TEST(ActionRegistry, BuildsByNameAndRefusesUnknownAndRepeatedNames) {
    ActionRegistry registry;
    ASSERT_TRUE(registry.add<DismissAction>());
    ASSERT_TRUE(registry.add<Undo>());
    auto again = registry.add<DismissAction>();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "action `mirava::Dismiss` is registered twice");

    // These actions carry no data, so the argument text has no effect: the built action equals a
    // default one.
    auto built = registry.build("mirava::Dismiss", "{\"ignored\": true}");
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value()->name(), "mirava::Dismiss");
    EXPECT_TRUE(built.value()->equals(DismissAction()));
    EXPECT_FALSE(built.value()->equals(Undo()));
    EXPECT_TRUE(built.value()->clone()->equals(DismissAction()));

    auto unknown = registry.build("mirava::Nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown action `mirava::Nope`");
    // The refused second add and the failed lookup left nothing behind; both names are listed
    // once.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"mirava::Dismiss", "mirava::UndoChange"}));
}

TEST(Keymap, BindingErrorsNameTheFault) {
    ActionRegistry registry;
    ASSERT_TRUE(registry.add<DismissAction>());
    Keymap keymap;
    auto bad_key = keymap.bind("ctrl-esc", registry, "mirava::Dismiss", "Mirava");
    ASSERT_FALSE(bad_key);
    // The key error is wrapped with the name of the action being bound, so the whole chain is
    // formatted here; the two errors below are complete in their own message.
    EXPECT_EQ(mv_base::format_error_chain(bad_key.error()),
              "binding mirava::Dismiss: unknown key `esc` in keystroke `ctrl-esc`");
    auto bad_action = keymap.bind("escape", registry, "mirava::Missing", "Mirava");
    ASSERT_FALSE(bad_action);
    EXPECT_EQ(bad_action.error().message(), "unknown action `mirava::Missing`");
    // `Mir ava` would parse as an element's key context holding two names, but a binding takes a
    // single name, so bind refuses it.
    auto bad_context = keymap.bind("escape", registry, "mirava::Dismiss", "Mir ava");
    ASSERT_FALSE(bad_context);
    EXPECT_EQ(bad_context.error().message(), "key context `Mir ava` of binding `escape` is not a context name");
    // None of the three failed binds may leave a partial entry.
    EXPECT_TRUE(keymap.bindings().empty());
}

// Reduces the matches to their names in the order given, so that a case can list its expected
// actions as plain strings.
std::vector<std::string> names(const std::vector<std::shared_ptr<const Action>>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.emplace_back(a->name());
    return out;
}

TEST(Keymap, DeepestContextFirstThenLaterBindings) {
    Keymap keymap;
    ASSERT_TRUE(keymap.bind("escape", std::make_unique<DismissAction>(), "Mirava"));
    ASSERT_TRUE(keymap.bind("escape", std::make_unique<Cancel>(), "EditableText"));
    // An empty context applies anywhere but ranks below a named one. This is the last escape
    // binding added and still comes out last, which shows that depth is compared before binding
    // order.
    ASSERT_TRUE(keymap.bind("escape", std::make_unique<Undo>(), ""));
    ASSERT_TRUE(keymap.bind("ctrl-z", std::make_unique<Undo>(), "Mirava"));
    ASSERT_TRUE(keymap.bind("ctrl-z", std::make_unique<Cancel>(), "Mirava"));

    // The cases below store pointers to these two contexts, so both must stay alive until the loop
    // has finished.
    const KeyContext mirava = KeyContext::parse("Mirava").value();
    const KeyContext field = KeyContext::parse("EditableText").value();
    struct Case {
        std::string key;
        Modifiers mods;
        // A null entry stands for a level without a key context. It is passed over, and a path of
        // nothing but null still reaches bindings with an empty context.
        std::vector<const KeyContext*> path;  // outermost first
        std::vector<std::string> want;
    };
    // In the first row the field is deepest, so its Cancel leads, then Dismiss from the outer
    // context, then the contextless Undo. In the ctrl-z row the field has no binding for that key,
    // so the two from the outer context are returned. Modifiers must match exactly: shift-escape
    // and a bare z find nothing.
    const std::vector<Case> cases = {
        {"escape", {}, {&mirava, nullptr, &field},
         {"editable::Cancel", "mirava::Dismiss", "mirava::UndoChange"}},
        {"escape", {}, {&mirava}, {"mirava::Dismiss", "mirava::UndoChange"}},
        {"escape", {}, {nullptr}, {"mirava::UndoChange"}},
        {"escape", {.shift = true}, {&mirava}, {}},
        // Two bindings in one context: the later one first.
        {"z", {.control = true}, {&mirava, &field}, {"editable::Cancel", "mirava::UndoChange"}},
        {"z", {}, {&mirava}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names(keymap.match(c.key, c.mods, c.path)), c.want) << c.key << " in " << c.path.size();
    }
}

}  // namespace
}  // namespace mv_ui
