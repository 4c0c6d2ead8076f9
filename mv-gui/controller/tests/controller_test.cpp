// test-labels: unit
#include "mv_gui/controller.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_base::Error;
using mv_formats::TomlArray;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ControllerApply = ControllerFixture;

// Reads the rate from the config the runtime is running, not from the controller's store. TOML
// keeps 30 and 30.0 as different types, so an integer is widened to compare with a double. The
// rate must be present, since at() throws on a missing key.
double running_rate(const RuntimeControl& runtime) {
    const TomlValue& rate = runtime.config().consumers.at("vrchat").settings.at("rate_hz");
    return rate.as_float() ? *rate.as_float() : static_cast<double>(*rate.as_integer());
}
using ControllerEdits = ControllerFixture;
using ControllerUndo = ControllerFixture;
using ControllerWatch = ControllerFixture;
using ControllerPairing = ControllerFixture;

// Builds the runtime's answer to an apply. The lists are positional, so a report with only stopped
// modules needs two empty lists in front: report({}, {}, {key}).
ApplyReport report(std::vector<ModuleKey> restart, std::vector<ModuleKey> start = {},
                   std::vector<ModuleKey> stop = {}, std::vector<ModuleKey> live = {}) {
    ApplyReport r;
    r.restart = std::move(restart);
    r.start = std::move(start);
    r.stop = std::move(stop);
    r.live = std::move(live);
    return r;
}

// One edit, the runtime's scripted answer to it, and the status line that must follow. The detail
// is compared as an optional, so an empty one demands that the status has no detail at all.
struct ApplyCase {
    const char* name;
    std::vector<std::string> overrides;
    KeyPath key;
    TomlValue value;
    std::string label;
    std::function<mv_base::Result<ApplyReport>()> answer;  // empty: the runtime is not asked
    std::string text;
    std::optional<std::string> detail;
    bool error;
};

TEST_F(ControllerApply, OutcomesAndReportWording) {
    // Copies the report into a callable so that a row can leave its answer out with {}, which
    // gives an empty std::function that tests as false.
    auto answer = [](ApplyReport r) { return [r] { return mv_base::Result<ApplyReport>(r); }; };
    // The detail lists restarts, then starts, then stops, and capitalizes only the first verb. In
    // the second row one restart, two starts and one stop become "Restarted VRChat (OSC), started
    // Demo, gone, stopped console", where an instance that is not configured falls back to its
    // plain name. A label beginning with "Turned " or "Removed " drops the detail when just one
    // module changed, as it would only repeat the label.
    const ApplyCase cases[] = {
        {"one restart is reported", {}, {"consumers", "vrchat", "port"}, int64_t{9001}, "Changed port",
         answer(report({ModuleKey::consumer("vrchat")})), "Changed port", "Restarted VRChat (OSC)", false},
        {"restarted, started, stopped in that order; a gone instance by its name",
         {}, {"consumers", "vrchat", "port"}, int64_t{9001}, "Changed port",
         answer(report({ModuleKey::consumer("vrchat")}, {ModuleKey::provider("demo"), ModuleKey::provider("gone")}, {ModuleKey::consumer("console")})),
         "Changed port", "Restarted VRChat (OSC), started Demo, gone, stopped console", false},
        {"modules given new settings live are not mentioned", {}, {"consumers", "vrchat", "rate_hz"}, 30.0,
         "Changed rate", answer(report({}, {}, {}, {ModuleKey::consumer("vrchat")})), "Changed rate", std::nullopt, false},
        {"a Turned label that started one module says it all", {}, {"consumers", "vrchat", "enabled"}, false,
         "Turned VRChat (OSC) off", answer(report({}, {}, {ModuleKey::consumer("vrchat")})), "Turned VRChat (OSC) off",
         std::nullopt, false},
        {"a Removed label with two modules changed keeps its report", {}, {"consumers", "vrchat", "port"},
         int64_t{9002}, "Removed Demo", answer(report({ModuleKey::consumer("vrchat")}, {}, {ModuleKey::provider("demo")})), "Removed Demo",
         "Restarted VRChat (OSC), stopped Demo", false},
        {"the prefixes are case-sensitive", {}, {"consumers", "vrchat", "port"}, int64_t{9003}, "turned up",
         answer(report({ModuleKey::consumer("vrchat")})), "turned up", "Restarted VRChat (OSC)", false},
        {"a validation problem is refused before the runtime",
         {}, {"consumers", "vrchat", "enabled"}, "yes", "Turned it on", {},
         "Not applied yet: consumers.vrchat.enabled: expected true or false", std::nullopt, true},
        {"a bad override is refused before the runtime", {"no equals sign"}, {"consumers", "vrchat", "port"},
         int64_t{9001}, "Changed port", {}, "Not applied: --set expects key=value, got 'no equals sign'",
         std::nullopt, true},
        {"the runtime's refusal carries its whole chain", {}, {"consumers", "vrchat", "port"}, int64_t{9001},
         "Changed port",
         [] {
             // The context wraps the message, and the status prints the chain from the outside in:
             // first what was being started, then why it failed.
             return mv_base::Result<ApplyReport>(
                 Error::message("address in use").context("starting consumer:vrchat"));
         },
         "Not applied: starting consumer:vrchat: address in use", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(kCommentedConfig, RunOverrides{c.overrides, false});
        const std::string before = file();
        // Applies are counted as a difference, so only the one made by this edit matters.
        const int applies = runtime.applies;
        // The answer must be queued before the edit, because set_setting applies within the call.
        // Rows refused before the runtime queue nothing.
        if (c.answer) runtime.script.push_back(c.answer());

        ctl->set_setting(runtime, c.label, c.key, c.value);

        ASSERT_TRUE(ctl->status());
        EXPECT_EQ(ctl->status()->text, c.text);
        EXPECT_EQ(ctl->status()->detail, c.detail);
        EXPECT_EQ(ctl->status()->error, c.error);
        // Even a refused edit offers undo, since its step is recorded and undoing it is one way to
        // drop the pending value.
        EXPECT_TRUE(ctl->status()->undoable);
        // A refusal by the runtime still counts as one apply, because it was asked. Validation and
        // override errors must stop earlier and count none.
        EXPECT_EQ(runtime.applies - applies, c.answer ? 1 : 0);
        EXPECT_EQ(ctl->change_pending(), c.error) << "a refused change stays pending";
        if (c.error) {
            EXPECT_EQ(file(), before) << "a refused change never touches the file";
        } else {
            // A save has to keep the user's own comments in the file, not just the values.
            EXPECT_THAT(file(), HasSubstr("# VRChat's own port"));
            EXPECT_TRUE(mv_formats::toml_table_eq(file_as_values(), ctl->store().current));
        }
    }
}

TEST_F(ControllerApply, AFailedSaveNamesTheStepAndLeavesNothingPending) {
    open();
    // Saves go through this temporary path. A directory standing there makes opening it for
    // writing fail, after the runtime has already accepted the change.
    std::filesystem::create_directory(dir / "mirava.toml.tmp");
    const std::string before = file();
    runtime.script.push_back(report({ModuleKey::consumer("vrchat")}));

    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9001});

    // The label stays as the text because the change did take effect; only the detail and the
    // error flag tell of the failed save.
    EXPECT_EQ(ctl->status()->text, "Changed port");
    ASSERT_TRUE(ctl->status()->detail);
    EXPECT_THAT(*ctl->status()->detail, StartsWith("Saving failed: writing " + (dir / "mirava.toml.tmp").string()));
    EXPECT_TRUE(ctl->status()->error);
    EXPECT_FALSE(ctl->change_pending()) << "the runtime runs the change";
    // Two separate states: change_pending means the runtime does not run the edit, edit_unsaved
    // means the file does not hold it.
    EXPECT_TRUE(ctl->edit_unsaved());
    EXPECT_EQ(file(), before);

    std::filesystem::remove(dir / "mirava.toml.tmp");
    // A save writes the whole document, so a later edit of another key also brings the earlier
    // port 9001 to disk.
    ctl->set_setting(runtime, "Changed rate", {"consumers", "vrchat", "rate_hz"}, 30.0);
    EXPECT_FALSE(ctl->status()->error);
    EXPECT_THAT(file(), HasSubstr("port = 9001"));
}

TEST_F(ControllerApply, SetStatusOffersUndoOnlyWhenThereIsAStep) {
    open();
    // Offered is only a request: with an empty undo list the pill stays off. After the edit below,
    // the same call turns it on.
    ctl->set_status("Conversion finished", StatusKind::News, UndoPill::Offered);
    EXPECT_FALSE(ctl->status()->undoable);
    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9001});
    ctl->set_status("Conversion finished", StatusKind::News, UndoPill::Offered);
    EXPECT_TRUE(ctl->status()->undoable);
    // Hidden wins even though there is a step to undo.
    ctl->set_status("Names can have letters, digits, - and _", StatusKind::Error, UndoPill::Hidden);
    EXPECT_FALSE(ctl->status()->undoable);
}

// What each edit leaves at one key path; `changed` false means the edit must
// leave no undo step, no status and no apply.
struct EditCase {
    const char* name;
    std::vector<std::string> overrides;
    std::function<void(Controller&, RuntimeControl&)> edit;
    bool changed;
    KeyPath key;
    std::optional<std::string> value_text;  // the value at `key` rendered, or none when absent
};

// The renderer takes a table, so the value is wrapped under the key "v": a number gives "v = 1.5"
// and a table gives a "[v]" section. A null pointer gives nullopt, and so does a failed rendering,
// so the two look alike to the caller.
std::optional<std::string> render(const TomlValue* value) {
    if (!value) return std::nullopt;
    TomlTable wrapper{{"v", *value}};
    auto text = mv_formats::render_toml_item(wrapper);
    return text.ok() ? std::optional<std::string>(*text) : std::nullopt;
}

TEST_F(ControllerEdits, EachEditChangesItsKeysOrNothing) {
    // In order: targets, multiplier, bias, and whether the range is observed. The row for the
    // replacing rule shows each of them written out.
    const RuleValues observed{{"JawOpen", "@lip"}, 2.0, -0.25, true};
    // The toggles take the state before the click and write its opposite. A fixed range is stored
    // as no range key, so choosing it for a rule without one changes nothing. An edit counts as a
    // change when either the values or the overrides differ: with 9000 in the file and --set at
    // 9100, setting 9000 leaves the values alone but drops the override, so it still makes a step
    // and an apply. Replacing a rule appears twice to check that the old name goes and the new one
    // arrives.
    const EditCase cases[] = {
        {"toggle an instance off", {}, [](auto& c, auto& r) { c.toggle_instance_enabled(r, "Turned Demo off", "providers", "demo", true); },
         true, {"providers", "demo", "enabled"}, "v = false\n"},
        {"remove an instance", {}, [](auto& c, auto& r) { c.remove_instance(r, "Removed Demo", "providers", "demo"); },
         true, {"providers", "demo"}, std::nullopt},
        {"remove an instance that only --set made", {"consumers.console.enabled=true"},
         [](auto& c, auto& r) { c.remove_instance(r, "Removed Console", "consumers", "console"); }, true,
         {"consumers", "console"}, std::nullopt},
        {"toggle a rule off", {}, [](auto& c, auto& r) { c.toggle_rule_enabled(r, "Turned smile off", "smile", true); },
         true, {"adjustments", "smile", "enabled"}, "v = false\n"},
        {"remove a rule", {}, [](auto& c, auto& r) { c.remove_rule(r, "Removed smile", "smile"); }, true,
         {"adjustments", "smile"}, std::nullopt},
        {"observed range", {}, [](auto& c, auto& r) { c.set_rule_range(r, "Changed smile's range", "smile", mv_core::RangeMode::Observed); },
         true, {"adjustments", "smile", "range"}, "v = \"observed\"\n"},
        {"fixed range on a rule without one", {}, [](auto& c, auto& r) { c.set_rule_range(r, "Changed smile's range", "smile", mv_core::RangeMode::Fixed); },
         false, {"adjustments", "smile", "range"}, std::nullopt},
        {"replace a rule under a new name", {}, [&](auto& c, auto& r) { c.replace_rule(r, "Adjusted grin", "smile", "grin", observed); },
         true, {"adjustments", "smile"}, std::nullopt},
        {"the replacing rule", {}, [&](auto& c, auto& r) { c.replace_rule(r, "Adjusted grin", "smile", "grin", observed); },
         true, {"adjustments", "grin"}, "[v]\nbias = -0.25\nmultiplier = 2.0\nrange = \"observed\"\ntargets = [\"JawOpen\", \"@lip\"]\n"},
        {"add a rule", {}, [](auto& c, auto& r) { c.add_rule(r, "Added frown", "frown"); }, true,
         {"adjustments", "frown"}, "[v]\nbias = 0.0\nmultiplier = 1.0\ntargets = []\n"},
        {"add a rule that exists resets its three keys", {}, [](auto& c, auto& r) { c.add_rule(r, "Added smile", "smile"); },
         true, {"adjustments", "smile", "multiplier"}, "v = 1.0\n"},
        {"commit a rule", {}, [&](auto& c, auto& r) { c.commit_rule(r, "Adjusted smile", "smile", observed); }, true,
         {"adjustments", "smile", "bias"}, "v = -0.25\n"},
        {"commit one number", {}, [](auto& c, auto& r) { c.commit_rule_value(r, "Adjusted smile", "smile", "bias", 0.5); },
         true, {"adjustments", "smile", "bias"}, "v = 0.5\n"},
        {"commit the number it has", {}, [](auto& c, auto& r) { c.commit_rule_value(r, "Adjusted smile", "smile", "multiplier", 1.5); },
         false, {"adjustments", "smile", "multiplier"}, "v = 1.5\n"},
        {"rename an instance", {}, [](auto& c, auto& r) { EXPECT_TRUE(c.rename_instance(r, "Renamed demo to face", "providers", "demo", "face")); },
         true, {"providers", "face", "type"}, "v = \"demo\"\n"},
        {"rename onto a taken name", {}, [](auto& c, auto& r) { EXPECT_FALSE(c.rename_instance(r, "Renamed demo to vrchat", "consumers", "demo", "vrchat")); },
         false, {"consumers", "vrchat", "port"}, "v = 9000\n"},
        {"set targets", {}, [](auto& c, auto& r) { c.set_rule_targets(r, "Changed what smile targets", "smile", TomlArray{"@eye"}); },
         true, {"adjustments", "smile", "targets"}, "v = [\"@eye\"]\n"},
        {"rename a rule", {}, [](auto& c, auto& r) { c.rename_rule(r, "Renamed smile to grin", "smile", "grin"); }, true,
         {"adjustments", "grin", "multiplier"}, "v = 1.5\n"},
        {"rename a rule that is not there", {}, [](auto& c, auto& r) { c.rename_rule(r, "Renamed x to y", "x", "y"); }, false,
         {"adjustments", "y"}, std::nullopt},
        {"set a setting to the value it has", {}, [](auto& c, auto& r) { c.set_setting(r, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9000}); },
         false, {"consumers", "vrchat", "port"}, "v = 9000\n"},
        {"the same value drops a --set of that key", {"consumers.vrchat.port=9100"},
         [](auto& c, auto& r) { c.set_setting(r, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9000}); }, true,
         {"consumers", "vrchat", "port"}, "v = 9000\n"},
        {"remove a setting", {}, [](auto& c, auto& r) { c.remove_setting(r, "Changed rate", {"consumers", "vrchat", "rate_hz"}); },
         true, {"consumers", "vrchat", "rate_hz"}, std::nullopt},
        {"set a target list", {}, [](auto& c, auto& r) { c.set_rule_target_list(r, "Changed what smile targets", "smile", {"@lip", "JawOpen"}); },
         true, {"adjustments", "smile", "targets"}, "v = [\"@lip\", \"JawOpen\"]\n"},
        {"set a text", {}, [](auto& c, auto& r) { c.set_text_setting(r, "Changed host", {"consumers", "vrchat", "host"}, "[::1]"); },
         true, {"consumers", "vrchat", "host"}, "v = \"[::1]\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh controller, so the expected counts of steps and applies are
        // absolute.
        open(kCommentedConfig, RunOverrides{c.overrides, false});
        c.edit(*ctl, runtime);
        EXPECT_EQ(ctl->undo_entries().size(), c.changed ? 1u : 0u);
        EXPECT_EQ(ctl->status().has_value(), c.changed);
        EXPECT_EQ(runtime.applies, c.changed ? 1 : 0);
        EXPECT_EQ(render(current(c.key)), c.value_text);
        // A successful edit uses its label twice, as the status text and as the name of its newest
        // undo step.
        if (c.changed) {
            EXPECT_EQ(ctl->undo_entries().back().label, ctl->status()->text);
        }
    }
}

TEST_F(ControllerEdits, AddInstanceNamesTheNextFreeAndNestsDottedDraftKeys) {
    open();
    // The name demo is taken, so numbering starts at 2. The second call must see the first one's
    // result and go on to demo_3.
    EXPECT_EQ(ctl->add_instance(runtime, "Added Demo", "providers", "demo", {}), "demo_2");
    EXPECT_EQ(ctl->add_instance(runtime, "Added Demo", "providers", "demo", {}), "demo_3");
    // A free name is used without a number. The dotted draft key has to become a nested table, not
    // a key with a dot in it, and the type is added from the argument.
    const std::string name = ctl->add_instance(runtime, "Added HP Omnicept", "providers", "omnicept",
                                               {{"lip.model", TomlValue("lips.onnx")}, {"port", int64_t{7000}}});
    EXPECT_EQ(name, "omnicept");
    EXPECT_EQ(render(current({"providers", "omnicept"})),
              "[v]\nport = 7000\ntype = \"omnicept\"\n\n[v.lip]\nmodel = \"lips.onnx\"\n");
    EXPECT_EQ(ctl->undo_entries().size(), 3u);
}

TEST_F(ControllerEdits, WriteRuleSwitchesARuleOnAndRewritesNoUnchangedTargets) {
    open(R"([adjustments.off]
targets = ["JawOpen"]
enabled = false
)");
    // No runtime and no label are passed: write_rule only changes the values and leaves applying
    // and recording to its caller. A rule that was switched off comes back on when it is written.
    ctl->write_rule("off", {{"JawOpen"}, 1.0, 0.0, false});
    EXPECT_EQ(render(current({"adjustments", "off", "enabled"})), "v = true\n");
    // A rule that did not exist gets no enabled key, and the false for an observed range leaves
    // out the range key as well.
    ctl->write_rule("new", {{}, 1.0, 0.0, false});
    EXPECT_EQ(current({"adjustments", "new", "enabled"}), nullptr);
    EXPECT_EQ(current({"adjustments", "new", "range"}), nullptr);
}

// Two edits of the same key are not merged into one step. Undo goes back to the state between
// them, where demo is off, and not to the one before both.
TEST_F(ControllerEdits, TogglingTwiceGivesTwoStepsAndTheFirstUndoKeepsTheFirstToggle) {
    open();
    ctl->toggle_instance_enabled(runtime, "Turned Demo off", "providers", "demo", true);
    ctl->toggle_instance_enabled(runtime, "Turned Demo on", "providers", "demo", false);
    EXPECT_EQ(ctl->undo_entries().size(), 2u);
    EXPECT_EQ(render(current({"providers", "demo", "enabled"})), "v = true\n");
    ctl->undo(runtime);
    EXPECT_EQ(render(current({"providers", "demo", "enabled"})), "v = false\n");
    EXPECT_EQ(ctl->status()->text, "Undone: turned Demo on");
    EXPECT_FALSE(ctl->status()->undoable) << "no redo, and an undo offers no undo";
}

TEST_F(ControllerEdits, APreviewAppliesWithoutStepFileOrStatusAndAnInvalidOneNotAtAll) {
    open();
    const std::string before = file();
    // A preview reaches the runtime at once but leaves nothing to undo, save or report, so
    // dragging a slider does not fill the undo list.
    ctl->preview_rule_value(runtime, "smile", "multiplier", 2.5);
    EXPECT_EQ(runtime.applies, 1);
    EXPECT_FALSE(ctl->change_pending());
    EXPECT_EQ(runtime.config().rules.at("smile").multiplier, 2.5);

    // An unknown expression name fails validation, so the apply count stays at 1 and the
    // multiplier of the earlier preview, 2.5, keeps running.
    ctl->preview_rule(runtime, "smile", {{"NoSuchExpression"}, 1.0, 0.0, false});
    EXPECT_EQ(runtime.applies, 1) << "an invalid rule never reaches the runtime";
    EXPECT_EQ(runtime.config().rules.at("smile").multiplier, 2.5);
    EXPECT_TRUE(ctl->undo_entries().empty());
    EXPECT_FALSE(ctl->status());
    EXPECT_EQ(file(), before);
}

TEST_F(ControllerEdits, TheEffectiveConfigFollowsTheOverridesAsWellAsTheValues) {
    open(kCommentedConfig, RunOverrides{{"consumers.console.enabled=true"}, false});
    // The call returns either a config or an error text. An error counts as no consumers here,
    // which fails the checks below instead of crashing the test.
    auto consumers = [&] {
        const auto* config = std::get_if<Config>(&ctl->effective_config(runtime));
        return config ? config->consumers.size() : 0u;
    };
    // One consumer comes from the file and one from the override. The count must drop and return
    // as the override does, although the file's values stay the same, so a result kept from before
    // would be wrong.
    EXPECT_EQ(consumers(), 2u);
    // The file never had `console`: only the override list changes.
    ctl->remove_instance(runtime, "Removed Console", "consumers", "console");
    EXPECT_EQ(consumers(), 1u);
    ctl->undo(runtime);
    EXPECT_EQ(consumers(), 2u);

    // The first override makes fusion a number, and the second then needs it to be a table. The
    // error names the override that could not be placed.
    open(kCommentedConfig, RunOverrides{{"fusion=1", "fusion.eye=\"x\""}, false});
    const auto& broken = ctl->effective_config(runtime);
    ASSERT_TRUE(std::holds_alternative<std::string>(broken));
    EXPECT_EQ(std::get<std::string>(broken), "--set fusion.eye: 'fusion' is not a table");
}

TEST_F(ControllerUndo, FiftyStepsAreKeptAndTheOldestIsLostFirst) {
    open();
    // The edits set 9001 to 9051. The limit of fifty pushes out the step that led from 9000 to
    // 9001, so after fifty undos the last one undone is 9002 and the port rests at 9001.
    for (int i = 1; i <= 51; ++i)
        ctl->set_setting(runtime, fmt::format("Changed port to {}", 9000 + i), {"consumers", "vrchat", "port"},
                         int64_t{9000 + i});
    EXPECT_EQ(ctl->undo_entries().size(), 50u);
    for (int i = 0; i < 50; ++i) ctl->undo(runtime);
    EXPECT_EQ(ctl->status()->text, "Undone: changed port to 9002");
    EXPECT_EQ(render(current({"consumers", "vrchat", "port"})), "v = 9001\n") << "the first edit stays";
    // Copied, because the next undo could replace the status. With the list empty, undo must leave
    // both the text and the runtime alone.
    const StatusLine last = *ctl->status();
    const int applies = runtime.applies;
    ctl->undo(runtime);
    EXPECT_EQ(ctl->status()->text, last.text);
    EXPECT_EQ(runtime.applies, applies);
}

TEST_F(ControllerUndo, LabelsKeepEverythingButTheirFirstCharacter) {
    // The first character is lowered as a whole UTF-8 character: the two bytes of a capital U with
    // umlaut become those of the small one. The literals are split because the b after the escape
    // would otherwise be read as another hex digit. A digit has no lower case, and an empty label
    // must not be read past its end.
    const std::pair<const char*, const char*> labels[] = {
        {"Changed port", "Undone: changed port"},
        {"\xC3\x9C" "bernommen", "Undone: \xC3\xBC" "bernommen"},
        {"2 modules", "Undone: 2 modules"},
        {"", "Undone: "},
    };
    for (const auto& [label, shown] : labels) {
        open();
        ctl->set_setting(runtime, label, {"consumers", "vrchat", "port"}, int64_t{9001});
        ctl->undo(runtime);
        EXPECT_EQ(ctl->status()->text, shown);
    }
}

TEST_F(ControllerUndo, UndoAndDiscardBringBackTheSetValueInForce) {
    open(kCommentedConfig, RunOverrides{{"consumers.vrchat.rate_hz=30"}, false});
    // The override would go on hiding the new value, so editing the key removes it. An undo step
    // therefore has to hold the override list along with the values, or the 30 would be lost.
    ctl->set_setting(runtime, "Changed rate", {"consumers", "vrchat", "rate_hz"}, 45.0);
    EXPECT_TRUE(ctl->store().overrides.entries.empty()) << "an edit of the key drops its --set";
    ctl->undo(runtime);
    EXPECT_EQ(ctl->store().overrides.entries, std::vector<std::string>{"consumers.vrchat.rate_hz=30"});
    EXPECT_EQ(running_rate(runtime), 30.0);

    // The refused edit also drops the override from the store, while the runtime keeps 30.
    // Discarding must bring the override back, not just the value.
    ctl->set_setting(runtime, "Changed rate", {"consumers", "vrchat", "rate_hz"}, "fast");
    EXPECT_THAT(ctl->status()->text, StartsWith("Not applied yet: consumers.vrchat.rate_hz"));
    ctl->discard_change(runtime);
    EXPECT_EQ(ctl->status()->text, "Discarded the change");
    EXPECT_EQ(ctl->store().overrides.entries, std::vector<std::string>{"consumers.vrchat.rate_hz=30"});
    EXPECT_EQ(running_rate(runtime), 30.0);
    EXPECT_FALSE(ctl->change_pending());
}

TEST_F(ControllerUndo, UndoWhileAnEditIsPendingRunsTheValuesFromBeforeIt) {
    open();
    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9001});
    // The first edit is applied and saved, the second is refused and waits. Undo takes back only
    // the second, so port 9001 stays and nothing is pending.
    ctl->set_setting(runtime, "Turned it on", {"consumers", "vrchat", "enabled"}, "yes");
    ASSERT_TRUE(ctl->change_pending());
    ctl->undo(runtime);
    EXPECT_FALSE(ctl->change_pending());
    EXPECT_EQ(ctl->status()->text, "Undone: turned it on");
    EXPECT_THAT(file(), HasSubstr("port = 9001"));
}

TEST_F(ControllerPairing, ACodeReachesTheRunOnlyAndOutlivesUndo) {
    open(R"([providers.frame]
type = "mvruntime"
)");
    // This edit makes the one undo step that the count below expects; sending the code must add
    // none. A result of nullopt from send_pairing_code means it was sent.
    ctl->set_setting(runtime, "Changed address", {"providers", "frame", "address"}, "10.0.0.2");
    EXPECT_EQ(ctl->send_pairing_code(runtime, "frame", "123456"), std::nullopt);
    EXPECT_EQ(ctl->status()->text, "Pairing code sent to frame");
    EXPECT_FALSE(ctl->status()->error);
    EXPECT_EQ(ctl->undo_entries().size(), 1u);
    EXPECT_THAT(file(), Not(HasSubstr("123456")));

    // Undo applies the older values again, and these do not contain the code. It has to be added
    // to the run once more, or undoing the address would unpair the device, and it must still stay
    // out of the file.
    ctl->undo(runtime);
    EXPECT_EQ(*runtime.config().providers.at("frame").settings.at("pair_code").as_string(), "123456");
    EXPECT_THAT(file(), Not(HasSubstr("123456")));
}

TEST_F(ControllerPairing, ACodeGoesWithTheValuesInForceNotWithAPendingEdit) {
    open(R"([providers.frame]
type = "mvruntime"
)",
         RunOverrides{{"providers.frame.port=7001"}, false});
    // The refused "x" has replaced the port in the edited values and dropped its override. Sending
    // the code applies the settings last in force, so the runtime must still get 7001 together
    // with the code.
    ctl->set_setting(runtime, "Changed port", {"providers", "frame", "port"}, "x");
    ASSERT_TRUE(ctl->status()->error);
    EXPECT_EQ(ctl->send_pairing_code(runtime, "frame", "654321"), std::nullopt);
    const auto& settings = runtime.config().providers.at("frame").settings;
    EXPECT_EQ(*settings.at("port").as_integer(), 7001);
    EXPECT_EQ(*settings.at("pair_code").as_string(), "654321");
    EXPECT_TRUE(ctl->change_pending()) << "the refused edit is still waiting";
}

TEST_F(ControllerPairing, RefusalsAreShownAndReturned) {
    open();
    // One provider runs but has no such setting, the other name is not running at all. The bare
    // reason is returned to the caller, while the status shows it behind a prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"demo", "demo (demo) has no 'pair_code' setting"},
        {"nobody", "no provider 'nobody' is running"},
    };
    for (const auto& [instance, error] : cases) {
        EXPECT_EQ(ctl->send_pairing_code(runtime, instance, "123456"), std::optional<std::string>(error));
        EXPECT_EQ(ctl->status()->text, fmt::format("Pairing code not sent: {}", error));
        EXPECT_TRUE(ctl->status()->error);
        EXPECT_FALSE(ctl->status()->undoable);
    }
    // A refused code leaves no trace in the overrides or the undo list, so no later apply can pick
    // it up.
    EXPECT_TRUE(ctl->store().overrides.entries.empty());
    EXPECT_TRUE(ctl->undo_entries().empty());
}

TEST_F(ControllerWatch, AnOutsideChangeIsLoadedAfterAFullSecondAndOurOwnSavesAreNot) {
    open();
    // This save changes the file on disk. The controller must count its own write as seen, or the
    // next check would report a reload.
    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9001});
    tick();
    EXPECT_EQ(ctl->status()->text, "Changed port") << "our own save is no change on disk";

    write("[consumers.vrchat]\nport = 9005\n");
    // The last check was at the tick above, so 999 ms is one short. The early poll must not
    // restart the wait: one more millisecond makes 1000 and the file is loaded.
    now += std::chrono::milliseconds(999);
    ctl->poll_file(runtime);
    EXPECT_EQ(ctl->status()->text, "Changed port") << "the check waits a full second";
    tick(std::chrono::milliseconds(1));
    EXPECT_EQ(ctl->status()->text, "Reloaded the config file");
    EXPECT_EQ(render(current({"consumers", "vrchat", "port"})), "v = 9005\n");
    // A reload replaces the whole document, so a provider missing from the new file also leaves
    // the runtime.
    EXPECT_EQ(runtime.config().providers.count("demo"), 0u);

    write("[consumers.vrchat]\nport = 9006\n");
    // The time since the last check is now negative, which counts as not yet due.
    now -= std::chrono::seconds(5);
    ctl->poll_file(runtime);
    EXPECT_EQ(render(current({"consumers", "vrchat", "port"})), "v = 9005\n") << "a clock going back checks nothing";
}

TEST_F(ControllerWatch, AnOutsideChangeMeetingAnUnsavedEditRaisesTheConflict) {
    open();
    // The refused value exists only in the window. Loading the outside change would lose it, so
    // the poll raises the conflict and leaves the values as they are.
    ctl->set_setting(runtime, "Turned it on", {"consumers", "vrchat", "enabled"}, "yes");
    write("[consumers.vrchat]\nport = 9005\n");
    tick();
    EXPECT_TRUE(ctl->conflict());
    EXPECT_EQ(render(current({"consumers", "vrchat", "enabled"})), "v = \"yes\"\n") << "nothing loaded";

    // An explicit reload settles the conflict in favour of the file: the waiting edit goes, but
    // its undo step stays.
    ctl->reload_file(runtime);
    EXPECT_FALSE(ctl->conflict());
    EXPECT_EQ(ctl->status()->text, "Reloaded the config file");
    EXPECT_EQ(render(current({"consumers", "vrchat", "port"})), "v = 9005\n");
    EXPECT_EQ(ctl->undo_entries().size(), 1u) << "a reload keeps the steps";
}

TEST_F(ControllerWatch, KeepMineLetsTheNextEditOverwriteTheFile) {
    open();
    ctl->set_setting(runtime, "Turned it on", {"consumers", "vrchat", "enabled"}, "yes");
    write("[consumers.vrchat]\nport = 9005\n");
    tick();
    ASSERT_TRUE(ctl->conflict());
    // Accepts the file on disk as seen, so the same outside change does not raise the conflict
    // again at the next check.
    ctl->keep_mine();
    EXPECT_FALSE(ctl->conflict());
    tick();
    EXPECT_FALSE(ctl->conflict()) << "the file as it is counts as seen";

    // A valid value for the waiting key lets the save go through. It writes the window's document
    // with its comments, so the outside port 9005 is gone.
    ctl->set_setting(runtime, "Turned it on", {"consumers", "vrchat", "enabled"}, true);
    EXPECT_FALSE(ctl->status()->error);
    EXPECT_THAT(file(), HasSubstr("# VRChat's own port")) << "the window's document is written";
    EXPECT_THAT(file(), Not(HasSubstr("9005")));
    tick();
    EXPECT_FALSE(ctl->conflict());
}

// A hand edit that does not read yet (a typo left in) is the user's work:
// no edit from the window writes over it until they say so.
TEST_F(ControllerWatch, AnUnreadableHandEditIsNeverOverwrittenByAnEdit) {
    // Swaps the 16 characters of "multiplier = 1.5" for a new number, a comment and a bias line.
    // The stray comma after 0.2 is not valid TOML, so the text does not parse.
    const std::string hand_edit = [] {
        std::string text(kCommentedConfig);
        text.replace(text.find("multiplier = 1.5"), 16, "multiplier = 2.5 # stronger\nbias = 0.2,");
        return text;
    }();
    // The edit must hold back in both orders: when a poll has already noted the error, and when
    // the edit is the first to look at the file.
    for (const bool polled_first : {true, false}) {
        SCOPED_TRACE(polled_first ? "the poll saw it first" : "the edit came before the poll");
        open();
        write(hand_edit);
        if (polled_first) {
            tick();
            ASSERT_THAT(ctl->status()->text, HasSubstr("line 12"));
        }
        ctl->toggle_rule_enabled(runtime, "Turned smile off", "smile", true);
        EXPECT_EQ(file(), hand_edit);
        EXPECT_FALSE(std::filesystem::exists(dir / "mirava.toml.bak"));
        EXPECT_TRUE(ctl->conflict());
        ASSERT_TRUE(ctl->file_error());
        EXPECT_THAT(*ctl->file_error(), HasSubstr("line 12, column"));
        ASSERT_TRUE(ctl->status()->detail);
        EXPECT_THAT(*ctl->status()->detail, StartsWith("Not saved: the config file has an error ("));
        EXPECT_FALSE(runtime.config().rules.at("smile").enabled) << "the change runs";
        tick();
        // Neither a second edit after another check nor a failed reload may touch the file.
        ctl->toggle_rule_enabled(runtime, "Turned smile on", "smile", false);
        ctl->reload_file(runtime);
        EXPECT_THAT(ctl->status()->text, StartsWith("Reload failed: "));
        EXPECT_EQ(file(), hand_edit);
    }

    // Fixed, it reads over the waiting change.
    std::string fixed = hand_edit;
    // Goes on from the loop's last round, with a change still waiting. Without the comma the file
    // parses, so the poll clears the file error, but it takes the explicit reload to load it.
    fixed.replace(fixed.find("0.2,"), 4, "0.2");
    write(fixed);
    tick();
    EXPECT_FALSE(ctl->file_error()) << "it reads again";
    ctl->reload_file(runtime);
    EXPECT_FALSE(ctl->conflict());
    EXPECT_EQ(runtime.config().rules.at("smile").multiplier, 2.5);
    EXPECT_EQ(file(), fixed);

    // Or the window's values go over it, knowingly, at once.
    write(hand_edit);
    // The toggle runs but is held back from the broken file. As it has already been applied,
    // keep_mine can save it at once, without waiting for another edit.
    ctl->toggle_rule_enabled(runtime, "Turned smile off", "smile", true);
    ASSERT_TRUE(ctl->conflict());
    ctl->keep_mine();
    EXPECT_FALSE(ctl->conflict());
    EXPECT_EQ(ctl->status()->text, "Saved your change over the config file");
    // The window's document came from the repaired file, so it keeps the hand-made comment and the
    // bias without its comma, and adds the toggle.
    EXPECT_THAT(file(), HasSubstr("multiplier = 2.5 # stronger\nbias = 0.2\nenabled = false\n"));
}

TEST_F(ControllerWatch, AFileThatCannotBeReadIsReportedEverySecondAndNothingIsLost) {
    open();
    std::filesystem::remove(path);
    tick();
    ASSERT_TRUE(ctl->status());
    EXPECT_EQ(ctl->status()->text,
              fmt::format("Reading the config file: reading {}: No such file or directory (os error 2)", path.string()));
    EXPECT_TRUE(ctl->status()->error);
    EXPECT_TRUE(runtime.config().providers.count("demo")) << "the settings in force stay";
    // The second tick finds the same error. A later time on the same message shows that it is
    // reported again at each check.
    const SteadyTime first = ctl->status()->time;
    tick();
    EXPECT_GT(ctl->status()->time, first);

    // The array is left open, so the file exists but does not parse. A poll and a reload describe
    // this with different opening words.
    write("[consumers.vrchat]\nport = 9005\nrate_hz = [\n");
    tick();
    EXPECT_THAT(ctl->status()->text, StartsWith("Reading the config file: "));
    ctl->reload_file(runtime);
    EXPECT_THAT(ctl->status()->text, StartsWith("Reload failed: "));
}

TEST_F(ControllerWatch, NothingIsCheckedInTheFirstSecond) {
    open();
    write("[consumers.vrchat]\nport = 9005\n");
    // Opening counts as the first look at the file, so the wait runs from there: nothing at 999
    // ms, and the load at exactly 1000.
    tick(std::chrono::milliseconds(999));
    EXPECT_FALSE(ctl->status());
    tick(std::chrono::milliseconds(1));
    EXPECT_EQ(ctl->status()->text, "Reloaded the config file");
}

}  // namespace
}  // namespace mv_gui::testing
