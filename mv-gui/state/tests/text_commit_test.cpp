// test-labels: unit

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/lists.hpp"
#include "mv_gui/text_commit.hpp"
#include "root_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::SettingKind;
using mv_formats::TomlValue;

// Commits typed text to a field and checks what became of it: the stored value, the status
// message, the text kept under the field, the undo steps and the repaints. Most tests open the
// fixture's root, pass a target with its text to commit and read the result back through current
// and status_text. A refused number leaves the store alone and sets pending_text, while an
// accepted change gets a status and an undo step. The last tests go past commit, to drafts of
// instances still being added and to choices from a menu. The repaint counts are those of the
// latest commit.
const KeyPath kPort = {"consumers", "vrchat", "port"};
const KeyPath kRate = {"consumers", "vrchat", "rate_hz"};

// The message quotes the text after trimming, between curly quotation marks, so the tests pass in
// the trimmed form.
std::string whole_refusal(std::string_view text) {
    return "\u201c" + std::string(text) + "\u201d is not a whole number. The old value is kept.";
}
std::string number_refusal(std::string_view text) {
    return "\u201c" + std::string(text) + "\u201d is not a number. The old value is kept.";
}

// One typed text and its outcome, shared by the whole-number and decimal tests. A double holds
// every port number exactly, so the cast back to an integer loses nothing.
struct Typed {
    const char* text;
    std::optional<double> stored;  // nothing: refused
};

TEST_F(RootFixture, WholeNumbersAreStrictAndClamped) {
    // A whole number outside the range is moved to the nearer end: 5000000 becomes 65535 and -3
    // becomes 1. White space around it goes, the no-break and ideographic spaces included.
    // 9223372036854775808 is one more than a signed 64-bit integer holds, so it is refused and not
    // clamped. Digits of other scripts, a second sign, hexadecimal, exponents and "4.0" are
    // refused too.
    const std::vector<Typed> cases = {
        {"  9001 ", 9001},    {"+7", 7},          {"5000000", 65535},  {"-3", 1},
        {"\u00a0 8000\u3000", 8000},
        {"", std::nullopt},   {"+", std::nullopt}, {"-", std::nullopt}, {"4 2", std::nullopt},
        {"4.0", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"\u0661\u0662", std::nullopt}, {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Opened anew for each case, so that a refusal can be told by the port still being 9000
        // and the undo list being empty.
        open();
        commit(setting(kPort, "Port", SettingKind::Integer{1, 65535}), c.text);
        if (c.stored) {
            ASSERT_TRUE(current(kPort)->as_integer());
            EXPECT_EQ(*current(kPort)->as_integer(), static_cast<int64_t>(*c.stored));
            EXPECT_EQ(status_text(), "Changed port");
            EXPECT_FALSE(root->pending_text);
        } else {
            const std::string trimmed(trim_white_space(c.text));
            EXPECT_EQ(*current(kPort)->as_integer(), 9000);
            ASSERT_TRUE(root->pending_text);
            // The pending text carries the dotted path of its field, which ties the message to
            // that field.
            EXPECT_EQ(root->pending_text->key, "consumers.vrchat.port");
            EXPECT_EQ(root->pending_text->message, whole_refusal(trimmed));
            EXPECT_EQ(status_text(), whole_refusal(trimmed));
            EXPECT_TRUE(status_error());
            EXPECT_TRUE(root->controller.undo_entries().empty());
        }
        // Holds for refusals too: the value stays the same, but the message has to be drawn.
        EXPECT_GE(repaints, 1);
    }
}

TEST_F(RootFixture, DecimalsAreFiniteAndClampedNotSnapped) {
    // The field has a step of 1.0, and 12.25 is still stored as typed. Clamping does apply: 1e3
    // becomes 240 and .5 becomes 1. 1e400 is too large for a double and is refused, as are inf and
    // nan, so no value that isn't finite gets as far as the clamp. A decimal comma is no number
    // either.
    const std::vector<Typed> cases = {
        {"1e3", 240},  {"5.", 5},   {".5", 1},     {"-2", 1},  {"+12.25", 12.25}, {"1E1", 10},
        {"inf", std::nullopt},  {"nan", std::nullopt}, {"infinity", std::nullopt}, {"1e", std::nullopt},
        {"0x10", std::nullopt}, {"1e400", std::nullopt}, {"1,5", std::nullopt}, {"", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        open();
        commit(setting(kRate, "Max send rate (Hz)", SettingKind::Float{1.0, 240.0, 1.0}), c.text);
        if (c.stored) {
            ASSERT_TRUE(current(kRate)->as_float());
            EXPECT_EQ(*current(kRate)->as_float(), *c.stored);
            EXPECT_EQ(status_text(), "Changed max send rate (Hz)");
        } else {
            EXPECT_EQ(*current(kRate)->as_float(), 60.0);
            ASSERT_TRUE(root->pending_text);
            // None of the refused texts has blanks around it, so they serve here without trimming.
            EXPECT_EQ(root->pending_text->message, number_refusal(c.text));
            EXPECT_TRUE(status_error());
        }
    }
}

TEST_F(RootFixture, AnUnchangedValueLeavesTheEarlierMessageAndDoesNotRepaint) {
    open();
    // A float field whose file holds the integer 5.
    const KeyPath rate = {"consumers", "vrchat", "rate_hz"};
    // Written to the store directly, past the controller, so it leaves no undo step and the check
    // at the end can expect none at all.
    root->controller.store().set(rate, TomlValue(int64_t{5}));
    // A refusal that leaves a message behind. The unchanged values that follow must not clear it.
    commit(setting(rate, "Rate", SettingKind::Float{1.0, 240.0, 1.0}), "x");
    ASSERT_TRUE(root->pending_text);
    for (const char* same : {"5", "5.0", " 5 "}) {
        commit(setting(rate, "Rate", SettingKind::Float{1.0, 240.0, 1.0}), same);
        EXPECT_EQ(repaints, 0) << same;
        // Equal as numbers is enough to count as unchanged: "5.0" doesn't turn the stored integer
        // into a float.
        EXPECT_TRUE(current(rate)->as_integer()) << same;
        EXPECT_TRUE(root->pending_text) << same;
    }
    commit(setting(kPort, "Port", SettingKind::Integer{1, 65535}), "9000");
    EXPECT_EQ(repaints, 0);
    EXPECT_TRUE(root->controller.undo_entries().empty());
}

TEST_F(RootFixture, TextPathAndSecretFields) {
    open();
    const KeyPath host = {"consumers", "vrchat", "host"};
    // Empty text without a stored value stays unset; with one it is a change.
    commit(setting(host, "Host", SettingKind::Text{}), "   ");
    // A null pointer means that the key is absent, which differs from a key that holds an empty
    // string.
    EXPECT_EQ(current(host), nullptr);
    EXPECT_EQ(repaints, 0);
    commit(setting(host, "Host", SettingKind::Text{}), " 127.0.0.1 ");
    EXPECT_EQ(*current(host)->as_string(), "127.0.0.1");
    commit(setting(host, "Host", SettingKind::Text{}), "");
    // Clearing a text field that has a value stores the empty string; the key itself stays.
    // Choosing "" from an optional setting's menu does remove it, as the menu test shows.
    ASSERT_TRUE(current(host));
    EXPECT_EQ(*current(host)->as_string(), "");

    const KeyPath avatar = {"consumers", "vrchat", "avatar_file"};
    // The raw string holds two quotation marks before the path and one after it. All three are
    // stripped from the ends, and those around "odd" inside the path stay.
    commit(setting(avatar, "Avatar file", SettingKind::Path{}), R"(""/tmp/my "odd" avatar.json")");
    ASSERT_TRUE(current(avatar));
    EXPECT_EQ(*current(avatar)->as_string(), R"(/tmp/my "odd" avatar.json)");

    // The host's key again, which holds the empty string by now. Blanks alone trim to the same, so
    // nothing is stored or drawn.
    const KeyPath secret = {"consumers", "vrchat", "host"};
    commit(setting(secret, "Secret", SettingKind::Secret{}), "  ");
    EXPECT_EQ(*current(secret)->as_string(), "");
    EXPECT_EQ(repaints, 0);
}

TEST_F(RootFixture, InstanceRenames) {
    struct Case {
        const char* typed;
        // The loop reads this without a check, so every row of the table has to give a refusal.
        // Accepted and closing renames are tested further down.
        std::optional<std::string> refusal;  // nothing: accepted or closed
        // An extra override for this run, put into the store before the rename is committed.
        const char* run_override = nullptr;
    };
    const std::vector<Case> cases = {
        {"cam 2", "Names can have letters, digits, - and _"},
        {"c\u00e1m", "Names can have letters, digits, - and _"},
        {"demo", "demo is taken"},
        {"cam.2", "Names can have letters, digits, - and _"},
        // Renamed, it would not run this run, yet be saved as if it did.
        {"cam", "--set switches cam off for this run", "providers.cam.enabled = false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        open();
        if (c.run_override) root->controller.store().overrides.entries.push_back(c.run_override);
        root->rename.renaming = "demo2";
        commit({TextEditTarget::RenameInstance{"demo2", mv_core::SectionKind::Provider}}, c.typed);
        ASSERT_TRUE(root->pending_text);
        EXPECT_EQ(root->pending_text->key, "rename");
        EXPECT_EQ(root->pending_text->message, *c.refusal);
        // The rename box shows its own message from pending_text, so the status line must not say
        // the same thing again.
        EXPECT_NE(status_text(), *c.refusal) << "said under the rename box only";
        // After a refusal the box stays open with the trimmed text in it, ready to be corrected,
        // and the instance keeps its old name.
        EXPECT_TRUE(root->rename.renaming);
        EXPECT_EQ(root->rename.rename_text, std::string(trim_white_space(c.typed)));
        EXPECT_TRUE(current({"providers", "demo2"}));
    }

    // Same name or nothing typed: the rename just closes.
    for (const char* closing : {"demo", "  "}) {
        open();
        root->rename.renaming = "demo";
        // Planted so that the test can see the closing clear an old refusal.
        root->pending_text = PendingText{"rename", "old"};
        commit({TextEditTarget::RenameInstance{"demo", mv_core::SectionKind::Provider}}, closing);
        EXPECT_FALSE(root->rename.renaming);
        EXPECT_FALSE(root->pending_text);
        EXPECT_FALSE(root->controller.status());
        // One repaint, for the box that disappears. There is no status, as nothing was renamed.
        EXPECT_EQ(repaints, 1);
    }

    // Names compare exactly: "Demo" is free beside "demo"; the page follows.
    open();
    root->rename.renaming = "demo";
    root->rename.rename_text = "x";
    root->selection = Selection::instance(mv_core::SectionKind::Provider, "demo");
    // The name has a letter of either case, a digit, a hyphen and an underscore, one of each kind
    // that is allowed; the blanks around it are trimmed.
    commit({TextEditTarget::RenameInstance{"demo", mv_core::SectionKind::Provider}}, " cam-2_B ");
    EXPECT_FALSE(root->rename.renaming);
    EXPECT_FALSE(root->rename.rename_text);
    EXPECT_TRUE(current({"providers", "cam-2_B"}));
    EXPECT_FALSE(current({"providers", "demo"}));
    EXPECT_EQ(status_text(), "Renamed demo to cam-2_B");
    // The page was open on the old name. Had the selection kept it, it would point to an instance
    // that no longer exists.
    EXPECT_EQ(root->selection, Selection::instance(mv_core::SectionKind::Provider, "cam-2_B"));
    commit({TextEditTarget::RenameInstance{"cam-2_B", mv_core::SectionKind::Provider}}, "Demo");
    EXPECT_TRUE(current({"providers", "Demo"}));
}

TEST_F(RootFixture, RuleRenameLeavesTheSelection) {
    open();
    root->rename.renaming_rule = "smile";
    // Unlike an instance's rename, a rule's must leave the selected page as it is.
    root->selection.tag = Selection::Tag::Adjustments;
    commit({TextEditTarget::RenameRule{"smile"}}, "grin");
    EXPECT_FALSE(root->rename.renaming_rule);
    EXPECT_TRUE(current({"adjustments", "grin"}));
    EXPECT_EQ(root->selection.tag, Selection::Tag::Adjustments);
    EXPECT_EQ(status_text(), "Renamed smile to grin");
}

TEST_F(RootFixture, TargetsAreSplitAndAnUnchangedListIsNoEdit) {
    open();
    // Split at the commas and trimmed, with empty parts dropped: five parts, of which the second
    // and the last are empty, leave three targets.
    commit({TextEditTarget::RuleTargets{"smile"}}, " JawOpen , , MouthClosed,  JawForward ,");
    const auto* targets = current({"adjustments", "smile", "targets"});
    ASSERT_TRUE(targets && targets->as_array());
    ASSERT_EQ(targets->as_array()->size(), 3u);
    EXPECT_EQ(*(*targets->as_array())[2].as_string(), "JawForward");
    EXPECT_EQ(status_text(), "Changed what smile targets");
    // The same three targets written without blanks. The lists are equal once split, so the undo
    // list still has its one step.
    commit({TextEditTarget::RuleTargets{"smile"}}, "JawOpen,MouthClosed,JawForward");
    EXPECT_EQ(repaints, 0);
    EXPECT_EQ(root->controller.undo_entries().size(), 1u);
}

TEST_F(RootFixture, PairingCodesAreSentAndNeverKept) {
    open();
    // Text without a single digit is passed over in silence, with no message and no repaint.
    commit({TextEditTarget::PairingCode{"demo"}}, "abc");
    EXPECT_EQ(repaints, 0);
    EXPECT_FALSE(root->controller.status());

    root->pending_text = PendingText{"rename", "kept"};
    // Five digits once the hyphen and the blank are left out. The refusal goes to the status line
    // and can't be undone, and the text pending for the rename box is left alone.
    commit({TextEditTarget::PairingCode{"demo"}}, "12-34 5");
    EXPECT_EQ(status_text(), "The pairing code has 6 digits");
    EXPECT_TRUE(status_error());
    EXPECT_FALSE(root->controller.status()->undoable);
    EXPECT_EQ(root->pending_text->message, "kept");

    // Six digits, so the code is accepted and sending is tried. It fails because the demo kind has
    // no such setting, which lets the test look at the failure's message.
    commit({TextEditTarget::PairingCode{"demo"}}, "123 456");
    EXPECT_EQ(status_text(), "Pairing code not sent: demo (demo) has no 'pair_code' setting");
    EXPECT_EQ(repaints, 1);
    EXPECT_TRUE(root->controller.undo_entries().empty());
    // The code must not turn up in the message, not even when sending it failed.
    EXPECT_EQ(status_text().find("123"), std::string::npos);
}

TEST_F(RootFixture, DraftValuesSkipTheControllerAndSurviveWithoutARuntime) {
    open();
    // A path that starts with "@adding" leads into the draft of an instance being added, not into
    // the configuration.
    const KeyPath model = {"@adding", "lip", "model"};
    root->pending_text = PendingText{"x", "y"};
    apply_settings_change(*root, "Changed model", model, TomlValue("m.onnx"));
    EXPECT_FALSE(root->pending_text);  // cleared even with no draft
    // Without a draft the value has nowhere to go and is dropped.
    EXPECT_FALSE(current_setting_value(*root, model));

    root->add_flow.add_draft = AddDraft{"vrchat", {}};
    // Draft values pass through the same checks as stored ones, so 70000 is clamped to 65535.
    commit(setting({"@adding", "port"}, "Port", SettingKind::Integer{1, 65535}), "70000");
    apply_settings_change(*root, "Changed model", model, TomlValue("m.onnx"));
    EXPECT_EQ(*root->add_flow.add_draft->settings.at("port").as_integer(), 65535);
    EXPECT_EQ(*current_setting_value(*root, model)->as_string(), "m.onnx");
    // A draft isn't part of the configuration yet, so filling it in gives neither a status nor an
    // undo step.
    EXPECT_FALSE(root->controller.status());
    EXPECT_TRUE(root->controller.undo_entries().empty());

    // Without a runtime configuration changes are dropped; the draft still fills.
    root->runtime.reset();
    commit(setting(kPort, "Port", SettingKind::Integer{1, 65535}), "9100");
    EXPECT_EQ(*current(kPort)->as_integer(), 9000);
    // The view is drawn again even though the change was dropped.
    EXPECT_EQ(repaints, 1);
    commit(setting({"@adding", "port"}, "Port", SettingKind::Integer{1, 65535}), "9100");
    EXPECT_EQ(*root->add_flow.add_draft->settings.at("port").as_integer(), 9100);
    commit({TextEditTarget::RenameInstance{"demo", mv_core::SectionKind::Provider}}, "cam");
    EXPECT_TRUE(current({"providers", "demo"}));
    EXPECT_EQ(root->selection, Selection::live());
}

// A null pointer or a value that isn't an array gives an empty list, and an item that isn't a
// string shows as "?", so a wrong type fails the comparison without crashing the test.
std::vector<std::string> target_texts(const mv_formats::TomlValue* value) {
    std::vector<std::string> out;
    if (value && value->as_array())
        for (const auto& item : *value->as_array()) out.push_back(item.as_string() ? *item.as_string() : "?");
    return out;
}

TEST_F(RootFixture, MenuChoices) {
    open();
    // Opens the menu by hand and resets the repaint count itself, since edit_rule_targets is
    // called here without going through commit. Whatever the choice does, the menu has to close
    // and the view to repaint.
    auto choose = [&](MenuTarget target, std::string value) {
        root->open_menu = MenuState{std::move(target), {}, "menu:x"};
        repaints = 0;
        edit_rule_targets(*root, std::move(value));
        EXPECT_FALSE(root->open_menu);
        EXPECT_GE(repaints, 1);
    };
    const KeyPath targets = {"adjustments", "smile", "targets"};
    choose({MenuTarget::QuickTarget{"smile"}}, "jawopen");
    EXPECT_EQ(target_texts(current(targets)), (std::vector<std::string>{"@jaw"}));
    EXPECT_EQ(status_text(), "Changed what smile targets");
    // A target not yet in the list is added at its end, and the group @jaw stays.
    choose({MenuTarget::QuickTarget{"smile"}}, "MouthClosed");
    EXPECT_EQ(target_texts(current(targets)), (std::vector<std::string>{"@jaw", "MouthClosed"}));
    // With the key gone altogether, the next choice has to create the list.
    root->controller.store().remove(targets);
    choose({MenuTarget::QuickTarget{"smile"}}, "MouthClosed");
    EXPECT_EQ(target_texts(current(targets)), (std::vector<std::string>{"MouthClosed"}));

    const KeyPath host = {"consumers", "vrchat", "host"};
    choose({MenuTarget::OptionalSetting{host, "Host"}}, "10.0.0.2");
    EXPECT_EQ(*current(host)->as_string(), "10.0.0.2");
    // The empty choice means "not set", so the key is removed and no empty string is stored.
    choose({MenuTarget::OptionalSetting{host, "Host"}}, "");
    EXPECT_EQ(current(host), nullptr);
    EXPECT_EQ(status_text(), "Changed host");

    // Taken before the kind that demo already has is chosen again. The menu closes as usual, but
    // the undo list must not grow.
    const size_t steps = root->controller.undo_entries().size();
    choose({MenuTarget::SettingChoice{{"providers", "demo", "type"}, "Kind"}}, "demo");
    EXPECT_EQ(root->controller.undo_entries().size(), steps);

    // No open menu: the choice goes nowhere.
    repaints = 0;
    edit_rule_targets(*root, "JawOpen");
    EXPECT_EQ(repaints, 0);
}

}  // namespace
}  // namespace mv_gui::testing
