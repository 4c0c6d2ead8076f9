// test-labels: unit tsan
// The root view headless: navigation, edit steps, the tuner's operations,
// Escape and undo, the refresh cadence on a fake clock, and the lip-model
// conversion over a synthetic SRanipal install.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/titles.hpp"
#include "mv_base/error.hpp"
#include "mv_core/fusion.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"
#include "root_fixture.hpp"
#include "support/tvm_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;
using mv_core::AdjustChannel;
using mv_core::SectionKind;
using mv_formats::TomlValue;

// Unlike a plain lookup, a name that does not exist fails the test here. It still returns pupil
// dilation, so that the caller has a channel to go on with.
AdjustChannel channel(std::string_view name) {
    for (size_t i = 0;; ++i) {
        auto c = AdjustChannel::at(i);
        if (!c) ADD_FAILURE() << "no channel " << name;
        if (!c || mv_core::channel_name(*c) == name) return c.value_or(AdjustChannel::pupil_dilation());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A root view as the start-up makes it: an entity of the application, with
// the executors (on a fake clock) and a quit hook as window services.
class root_view : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-root-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The services hold plain pointers to the fixture's executors. The dispatcher stays null
        // here; tests that need focus or keys put their own in.
        app.set_global(WindowServices{&ui, &pool, nullptr, [this] { ++quits; }});
    }
    void TearDown() override {
        // Background jobs end first, then the UI executor, and only then the view goes, so no job
        // is still running while the view is torn down.
        pool.shutdown();
        ui.shutdown();
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // May be called more than once in a test: the file is truncated and rewritten, the view is
    // replaced, and `runtime` then points to the new fake. Pointers and watches taken from the
    // earlier one must not be used after that.
    void open(std::string_view text = kRootConfig, bool settings = false) {
        const auto path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = ConfigStore::load(path, {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        // The plain pointer is taken before ownership moves into the view. It lets a test send
        // data and read what was applied while the view owns the fake.
        runtime = fake.get();
        RootStart start{settings, dir / "view.toml", now, [this] { repainted(); }};
        root = app.new_view<Root>(app, std::move(fake), store.release_value(), std::move(start));
    }

    // What the render would do with a repaint: take in the versions.
    void repainted() {
        ++repaints;
        Root& r = root->get();
        // Some tests move the runtime out of the view to play a shutdown. The repaint still
        // counts, but there are no versions to take in.
        if (!r.runtime) return;
        r.snapshot_version = r.runtime->snapshot_watch().version();
        r.live.camera_version = r.runtime->camera_watch().version();
    }

    template <class F>
    void update(F fn) {
        // Gives the test body the view together with its context, which the actions and ticks need
        // to ask for repaints.
        app.update(*root, [&](Root& r, mv_ui::Context<Root>& cx) { fn(r, cx); });
    }
    Root& r() { return root->get(); }
    std::string status_text() { return r().controller.status() ? r().controller.status()->text : ""; }
    std::string file() { return read_file(dir / "mirava.toml"); }
    const TomlValue* value(const KeyPath& key_path) { return r().controller.store().get(key_path); }

    // Runs UI tasks until `done` or about ten seconds.
    template <class Pred>
    bool run_until(Pred done) {
        // At most 1000 rounds of 10 ms real time. The wait uses the real clock, not `now`, because
        // the work comes from other threads, and `done` is asked once more after the last round.
        for (int i = 0; i < 1000 && !done(); ++i) {
            waker->wait(10ms);
            ui.run_pending();
        }
        return done();
    }

    // Moved by hand, so no test depends on the speed of the machine. It starts at 100 s, which
    // leaves room to step back, as with `now - 2s`.
    mv_ui::Instant now{std::chrono::seconds(100)};
    std::shared_ptr<mv_ui::CondvarWaker> waker = std::make_shared<mv_ui::CondvarWaker>();
    // Reads `now` through the fixture on each call, so moving the field moves the executor's time
    // too.
    mv_ui::UiExecutor ui{waker, [this] { return now; }};
    mv_ui::BackgroundExecutor pool{1, "root-test"};
    mv_ui::App app;
    std::filesystem::path dir;
    // Not owned: it is valid as long as the view, or the test that took it out of the view, keeps
    // the fake alive.
    FakeRuntime* runtime = nullptr;
    // Declared after the application and the executors, so it is destroyed before them.
    std::optional<mv_ui::View<Root>> root;
    int repaints = 0;
    int quits = 0;
};

// ---- state and navigation

TEST_F(root_view, PageKeys) {
    const std::vector<std::pair<Selection, std::string>> cases = {
        {Selection::live(), "live"},
        {Selection::adjustments(), "adjustments"},
        {Selection::section_page("fusion"), "section:fusion"},
        {Selection::instance(SectionKind::Provider, "demo"), "provider:demo"},
        {Selection::add_pick(SectionKind::Engine), "add:engine"},
        {Selection::add_kind(SectionKind::Consumer, "VRChat"), "add:consumer:VRChat"},
    };
    for (const auto& [selection, key] : cases) EXPECT_EQ(page_key(selection), key);
}

TEST_F(root_view, StartsOnLiveOrForTheSettingsOnFusionWithTheSavedFilter) {
    // Written before `open`, since the view reads its saved filter while it is being built.
    std::ofstream(dir / "view.toml") << "filter = \"jaw\"\n";
    for (const bool settings : {false, true}) {
        open(kRootConfig, settings);
        EXPECT_EQ(r().selection, settings ? Selection::section_page("fusion") : Selection::live());
        ASSERT_TRUE(r().live.filter_input);
        EXPECT_EQ((*r().live.filter_input)->buffer.text(), "jaw");
        EXPECT_FALSE(r().tuner.is_open());
        // A new view counts as hidden and has no refresh running until one is started.
        EXPECT_TRUE(r().hidden);
        EXPECT_EQ(r().refresh_id, 0u);
    }
}

TEST_F(root_view, NavigationClearsPageTransientsOnlyOnAChange) {
    // One move between two pages. `changes` says whether the transients are cleared; `keeps_draft`
    // is separate because an add draft can outlive a real change of page.
    struct Case {
        const char* what;
        Selection from;
        Selection to;
        bool changes;
        bool keeps_draft;
    };
    // The draft survives a move to an add-kind page within the same section, as from "demo" to
    // "vive". Going back to the pick page drops it, and so does leaving for another page. An
    // instance is the same only if both kind and name match.
    const std::vector<Case> cases = {
        {"same page", Selection::live(), Selection::live(), false, true},
        {"same instance", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Provider, "demo"), false, true},
        {"other instance", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Provider, "demo2"), true, false},
        {"same name, other kind", Selection::instance(SectionKind::Provider, "demo"),
         Selection::instance(SectionKind::Consumer, "demo"), true, false},
        {"add kind to add kind", Selection::add_kind(SectionKind::Provider, "demo"),
         Selection::add_kind(SectionKind::Provider, "vive"), true, true},
        {"add pick to add kind", Selection::add_pick(SectionKind::Provider),
         Selection::add_kind(SectionKind::Provider, "demo"), true, true},
        {"add kind to add pick", Selection::add_kind(SectionKind::Provider, "demo"),
         Selection::add_pick(SectionKind::Provider), true, false},
        {"section to section", Selection::section_page("fusion"), Selection::section_page("engines"), true, false},
        {"add pick of another section", Selection::add_pick(SectionKind::Provider),
         Selection::add_pick(SectionKind::Consumer), true, false},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every transient is filled in anew for each case, so that one case's clearing cannot pass
        // for the next one's.
        r().selection = c.from;
        r().rename.renaming = "demo";
        r().rename.renaming_rule = "smile";
        r().rename.rename_text = "typed";
        r().pending_text = PendingText{"rename", "taken"};
        r().open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, {}, "menu:x"};
        r().add_flow.add_draft = AddDraft{"demo", {}};
        r().help_open = true;
        repaints = 0;
        update([&](Root& view, auto& cx) { navigate(view, c.to, cx); });
        EXPECT_EQ(r().selection, c.to);
        // Selecting the page that is already open still asks for one repaint.
        EXPECT_EQ(repaints, 1);
        EXPECT_EQ(r().rename.renaming.has_value(), !c.changes);
        EXPECT_EQ(r().rename.renaming_rule.has_value(), !c.changes);
        EXPECT_EQ(r().rename.rename_text.has_value(), !c.changes);
        EXPECT_EQ(r().pending_text.has_value(), !c.changes);
        EXPECT_EQ(r().open_menu.has_value(), !c.changes);
        EXPECT_EQ(r().add_flow.add_draft.has_value(), c.keeps_draft);
        // Help does not belong to a page, so it stays open through every move.
        EXPECT_TRUE(r().help_open);
    }
}

TEST_F(root_view, EditStepsChangeNothingOnceTheRuntimeIsGone) {
    open();
    const std::string before = file();
    // The fake is only moved, not destroyed, so it can be put back below and the same edit tried
    // with a runtime present.
    auto quitting = std::move(r().runtime);
    r().pending_text = PendingText{"x", "y"};
    repaints = 0;
    r().edit_remove_rule("Removed smile", "smile");
    r().edit_toggle_instance_enabled("Turned off demo", "providers", "demo", false);
    r().edit_rule_range("Changed smile", "smile", RangeMode::Observed);
    EXPECT_FALSE(r().pending_text);
    // One repaint for each of the three refused edits: they clear the pending text and repaint
    // even though neither the file nor the undo list changes.
    EXPECT_EQ(repaints, 3);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().controller.undo_entries().empty());

    r().runtime = std::move(quitting);
    r().edit_remove_rule("Removed smile", "smile");
    EXPECT_EQ(status_text(), "Removed smile");
    EXPECT_EQ(file().find("smile"), std::string::npos);
    // One entry: the three edits tried without a runtime left nothing behind in the undo list.
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
}

// ---- tuner

constexpr std::string_view kRulesConfig = R"([providers.demo]
type = "demo"

[adjustments.EyeOpenness]
targets = ["EyeOpennessLeft", "EyeOpennessRight"]
multiplier = 1.5
bias = 0.25
range = "observed"

[adjustments.JawOpen]
targets = ["JawOpen"]
multiplier = 2.0
)";

TEST_F(root_view, OpeningReadsTheRunningRulesNotTheEditedOnes) {
    open(kRulesConfig);
    // Edited but not applied: the tuner still shows what runs.
    r().controller.store().set({"adjustments", "JawOpen", "multiplier"}, TomlValue(3.0));
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    EXPECT_EQ(r().tuner.multiplier, 2.0);

    // Opened from the left eye alone, Auto finds the rule that targets both eyes and shows its
    // values.
    r().open_tuner(channel("EyeOpennessLeft"), BothSidesChoice::Auto);
    EXPECT_TRUE(r().tuner.both_sides);
    EXPECT_EQ(r().tuner.multiplier, 1.5);
    EXPECT_EQ(r().tuner.range, RangeMode::Observed);

    // Closed first, so that a tuner left open from the step above cannot hide whether this call
    // opened one.
    r().tuner = {};
    auto quitting = std::move(r().runtime);
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    EXPECT_FALSE(r().tuner.is_open());
}

TEST_F(root_view, ResetRemovesTheRuleAndSavingTheMemoryPutsItBack) {
    open(kRulesConfig);
    // The right eye leads to the same shared rule, so the reset below removes EyeOpenness as a
    // whole and not one side of it.
    r().open_tuner(channel("EyeOpennessRight"), BothSidesChoice::Auto);
    r().reset_tuner_rule();
    EXPECT_EQ(status_text(), "Removed EyeOpenness");
    // The bracket ties the search to the heading; the target names in the file continue with Left
    // or Right.
    EXPECT_EQ(file().find("EyeOpenness]"), std::string::npos);
    EXPECT_EQ(r().tuner.multiplier, 1.0);
    EXPECT_EQ(r().tuner.range, RangeMode::Fixed);
    // A filled `undo_range` marks that there is a reset to take back. Asserted rather than
    // expected, because it is dereferenced below.
    ASSERT_EQ(r().tuner.undo_range, RangeMode::Observed);

    // "Undo reset": the popover puts the memory back and saves.
    r().tuner.multiplier = r().tuner.undo_multiplier;
    r().tuner.bias = r().tuner.undo_bias;
    r().tuner.range = *r().tuner.undo_range;
    // The rule no longer exists at this point, so saving has to create it again under the name for
    // both sides, with 1.5, 0.25 and observed.
    r().save_tuner_rule();
    EXPECT_EQ(status_text(), "Adjusted EyeOpenness");
    EXPECT_EQ(*value({"adjustments", "EyeOpenness", "multiplier"})->as_float(), 1.5);
    EXPECT_EQ(*value({"adjustments", "EyeOpenness", "bias"})->as_float(), 0.25);
    EXPECT_EQ(*value({"adjustments", "EyeOpenness", "range"})->as_string(), "observed");
}

TEST_F(root_view, SavingUnderTheOtherNamingReplacesTheRuleInOneStep) {
    open(kRulesConfig);
    r().open_tuner(channel("EyeOpennessLeft"), BothSidesChoice::Auto);
    r().tuner.both_sides = false;
    r().save_tuner_rule();
    EXPECT_EQ(status_text(), "Adjusted EyeOpennessLeft");
    // Removing the rule for both eyes and adding the one for the left eye is a single step, so one
    // undo takes back both halves.
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_FALSE(value({"adjustments", "EyeOpenness"}));
    ASSERT_TRUE(value({"adjustments", "EyeOpennessLeft", "targets"}));
    // The running configuration has to follow as well, or the old rule would go on acting beside
    // the new one.
    EXPECT_EQ(runtime->config().rules.count("EyeOpennessLeft"), 1u);
    EXPECT_EQ(runtime->config().rules.count("EyeOpenness"), 0u);
}

TEST_F(root_view, AWholeDragIsOneUndoStepSavedOnRelease) {
    open(kRulesConfig);
    const std::string before = file();
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    r().tuner.undo_range = RangeMode::Fixed;  // a reset earlier
    // Holds the state from before the first preview, which is what the single undo step has to
    // lead back to, and the start value 2.0.
    r().sliders.drag = DragEdit{{AdjustField::Kind::TunerMultiplier, {}}, r().controller.snapshot(), {}, {}, 2.0, 0.0f};
    const int applies_before = runtime->applies;
    for (int i = 1; i <= 20; ++i) {
        // Goes 1.9, 1.8 and so on to about 0. Repeated tenths are not exact in binary, which is
        // why the result is compared with a tolerance.
        r().sliders.drag->value = 2.0 - i * 0.1;
        r().set_adjustment_value(r().sliders.drag->field, r().sliders.drag->value, ValueChange::Preview);
    }
    // Each preview reaches the runtime with at least one apply, while the file and the undo list
    // stay as they were.
    EXPECT_GE(runtime->applies - applies_before, 20);
    EXPECT_NEAR(runtime->config().rules.at("JawOpen").multiplier, 0.0, 1e-9);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().controller.undo_entries().empty());

    r().finish_slider_drag();
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(status_text(), "Adjusted JawOpen");
    EXPECT_NE(file(), before);
    // The memory of an earlier reset is dropped by the saved drag, so an old "Undo reset" cannot
    // overwrite the newer value.
    EXPECT_FALSE(r().tuner.undo_range);

    // A release without a drag changes nothing.
    r().finish_slider_drag();
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);

    // Undo with the tuner open shows the restored values.
    update([](Root& view, auto& cx) { undo_action(view, cx); });
    EXPECT_EQ(status_text(), "Undone: adjusted JawOpen");
    // The tuner holds its own copy of the values, so undo has to read them again for the open
    // popover: 2.0, not the 0 of the drag.
    EXPECT_EQ(r().tuner.multiplier, 2.0);
    EXPECT_TRUE(r().tuner.is_open());
}

TEST_F(root_view, ADragOfARuleFieldNamesTheRule) {
    open(kRulesConfig);
    // The tuner is closed and no preview was sent. The field itself names the rule, and the
    // release alone has to save the drag's value of 0.3.
    r().sliders.drag = DragEdit{{AdjustField::Kind::RuleBias, "JawOpen"}, r().controller.snapshot(), {}, {}, 0.3, 0.0f};
    r().finish_slider_drag();
    EXPECT_EQ(status_text(), "Adjusted JawOpen");
    EXPECT_EQ(*value({"adjustments", "JawOpen", "bias"})->as_float(), 0.3);
}

// ---- Escape

TEST_F(root_view, EscapeTakesOneStepAtATime) {
    open();
    mv_ui::Dispatcher events(app);
    // Escape moves the focus, so the view needs a dispatcher. The fixture leaves it null.
    app.global<WindowServices>()->dispatcher = &events;
    auto state = app.new_view<mv_ui::TextState>();
    // Everything Escape can close is open at once, on a page that itself has two steps back, so
    // the order of the steps shows.
    r().selection = Selection::add_kind(SectionKind::Provider, "demo");
    r().add_flow.add_draft = AddDraft{"demo", {}};
    r().text_edit = ActiveTextEdit{{TextEditTarget::RenameRule{"smile"}}, state->focus, state};
    r().open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, {}, "menu:x"};
    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    r().rename.renaming_rule = "smile";
    r().rename.rename_text = "smi";
    events.focus(state->focus);

    // What is still open after one more Escape, and the page it leaves the view on.
    struct Step {
        const char* what;
        bool text_edit, menu, tuner, renaming;
        Selection page;
    };
    const auto add_kind = Selection::add_kind(SectionKind::Provider, "demo");
    // Each row closes one thing and keeps the rest. The page moves only when nothing is open on it
    // any more: from the kind to the list of kinds, then to Live, where another Escape has no
    // effect.
    const std::vector<Step> ladder = {
        {"the edit only", false, true, true, true, add_kind},
        {"the menu", false, false, true, true, add_kind},
        {"the tuner", false, false, false, true, add_kind},
        {"the rename", false, false, false, false, add_kind},
        {"back to the kinds", false, false, false, false, Selection::add_pick(SectionKind::Provider)},
        {"to Live", false, false, false, false, Selection::live()},
        {"nothing more", false, false, false, false, Selection::live()},
    };
    for (const auto& step : ladder) {
        SCOPED_TRACE(step.what);
        update([](Root& view, auto& cx) { dismiss_action(view, cx); });
        EXPECT_EQ(r().text_edit.has_value(), step.text_edit);
        EXPECT_EQ(r().open_menu.has_value(), step.menu);
        EXPECT_EQ(r().tuner.is_open(), step.tuner);
        EXPECT_EQ(r().rename.renaming_rule.has_value(), step.renaming);
        EXPECT_EQ(r().selection, step.page);
        // The focus returns to the root on each step; otherwise the next Escape would go to a
        // field that is no longer edited.
        EXPECT_TRUE(events.is_focused(r().focus));
    }
    EXPECT_EQ(r().controller.store().get({"adjustments", "smi"}), nullptr);  // the edit was not committed

    // Only the add pages are left by Escape. The page of an existing instance stays.
    r().selection = Selection::instance(SectionKind::Provider, "demo");
    update([](Root& view, auto& cx) { dismiss_action(view, cx); });
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "demo"));
}

// The keys as the window binds them, through the root element's listeners.
TEST_F(root_view, KeysReachTheHandlersThroughTheRootElement) {
    open();
    mv_ui::HeadlessDriver d(app, {400, 200});
    // The view and the text fields must share one dispatcher, or focus set by one would not be
    // seen by the other.
    app.global<WindowServices>()->dispatcher = &d.dispatcher();
    app.set_global(mv_ui::TextServices{&d.dispatcher(), nullptr, nullptr, nullptr});
    mv_ui::ActionRegistry registry;
    ASSERT_TRUE(register_root_actions(registry).ok());
    EXPECT_FALSE(register_root_actions(registry).ok());  // a name is entered once
    mv_ui::Keymap keymap;
    ASSERT_TRUE(mv_ui::bind_editable_text_keys(keymap).ok());
    // Bound for the context "Mirava", which the root element below declares with `key_context`.
    // The two names have to match for the keys to arrive.
    ASSERT_TRUE(keymap.bind("escape", registry, "mirava::Dismiss", "Mirava").ok());
    ASSERT_TRUE(keymap.bind("ctrl-z", registry, "mirava::UndoChange", "Mirava").ok());
    app.set_global(std::move(keymap));

    auto port = app.new_view<mv_ui::TextState>();
    auto other = app.new_view<mv_ui::TextState>();
    // The element's listeners get a weak handle, so they do not keep the view alive.
    const mv_ui::WeakView<Root> weak = root->downgrade();
    // Runs for each frame and builds the elements anew. There are two fields so that Tab has
    // somewhere to go.
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        auto& e = mv_ui::div().id("root").key_context("Mirava").track_focus(r().focus).flex_col();
        return on_root_actions(e, weak)
            .child(mv_ui::text_input(cx, mv_ui::TextInputProps("port", port)).focusable().w(mv_ui::px(100)).h(mv_ui::px(30)))
            .child(mv_ui::text_input(cx, mv_ui::TextInputProps("other", other)).focusable().w(mv_ui::px(100)).h(mv_ui::px(30)));
    });
    // A first frame has to be laid out before a click can find its element by path.
    d.frame();
    const KeyPath key = {"consumers", "vrchat", "port"};
    // Clicks into the port field, then sets the typed text and the edit record directly. The
    // record ties the field to its setting and to the allowed range of 1 to 65535.
    auto edit = [&](std::string_view typed) {
        ASSERT_TRUE(d.click("root/tfw:port"));
        d.run_until_idle();
        ASSERT_TRUE(d.dispatcher().is_focused(port->focus));
        port->buffer.set_text(typed);
        r().text_edit = ActiveTextEdit{setting(key, "Port", mv_core::SettingKind::Integer{1, 65535}), port->focus, port};
    };

    edit("9001");
    // Enter saves the text and ends the edit; the focus goes back to the root, where the window's
    // own keys work.
    ASSERT_TRUE(d.press_key("enter"));
    EXPECT_FALSE(r().text_edit);
    EXPECT_EQ(*value(key)->as_integer(), 9001);
    EXPECT_TRUE(d.dispatcher().is_focused(r().focus));

    edit("9002");
    // Escape ends the edit the same way but drops 9002, so the stored value is still 9001.
    ASSERT_TRUE(d.press_key("escape"));
    EXPECT_FALSE(r().text_edit);
    EXPECT_EQ(*value(key)->as_integer(), 9001);
    EXPECT_TRUE(d.dispatcher().is_focused(r().focus));

    edit("9003");
    ASSERT_TRUE(d.press_key("tab"));
    EXPECT_TRUE(d.dispatcher().is_focused(other->focus));

    // Inside a field Ctrl+Z is the field's own; from the root view it undoes.
    ASSERT_TRUE(d.press_key("escape"));
    ASSERT_TRUE(d.press_key("ctrl-z"));
    EXPECT_EQ(status_text(), "Undone: changed port");
    // One undo leads from 9001 straight back to 9000. Had 9002 or 9003 become a step of its own,
    // the value here would be 9001.
    EXPECT_EQ(*value(key)->as_integer(), 9000);
}

// ---- refresh

// The refresh thread's part run by hand on the fake clock: a look every 8 ms,
// the tick on the UI thread only when a look says wake.
struct RefreshRun {
    std::vector<mv_ui::Instant> ticks;     // the UI thread woke
    std::vector<mv_ui::Instant> repaints;  // and the tick repainted
};

enum class Data { Moving, TimeOnly };

// A snapshot from fusion at `at`: with `Moving` its values change every time.
mv_core::TrackingSnapshot fusion_output(mv_ui::Instant at, Data data, int serial) {
    // The time is set from `at`, so two snapshots differ in time even when nothing else in them
    // does.
    auto s = mv_core::TrackingSnapshot::initial(mv_core::Instant(std::chrono::duration_cast<mv_core::Instant::duration>(at)));
    // Serial 7 gives 0.07 and 100 wraps to 0.0. Neighbouring serials always differ, which is all
    // the tests need.
    if (data == Data::Moving) s.expressions[0] = float(serial % 100) / 100.0f;
    return s;
}

// One state of the window and the pace it must keep. The gaps are inclusive, and equal bounds ask
// for an exact gap.
struct Cadence {
    const char* what;
    bool active;
    Selection page;
    bool tuner_open;
    Data data;
    std::chrono::milliseconds min_gap, max_gap;  // between two repaints
    size_t max_ticks;                            // UI ticks over the 200 looks (1.6 s)
};

TEST_F(root_view, TheUiThreadTicksOnlyForRepaintsTheFileOrAStop) {
    // Looks come every 8 ms, so 40 ms is five looks and 256 ms is 32. Over 1600 ms that makes 40
    // and 6 repaints; the limits of 42 and 8 leave two ticks for other work. On the active Live
    // page data comes every 10 ms: that of 10 ms is seen at 16, of 20 at 24, of 40 at 40 and of 50
    // at 56, so gaps are 8 or 16 ms.
    const std::vector<Cadence> cases = {
        {"active, Live", true, Selection::live(), false, Data::Moving, 8ms, 16ms, 200},
        {"inactive, Live", false, Selection::live(), false, Data::Moving, 40ms, 40ms, 42},
        {"inactive, Adjustments", false, Selection::adjustments(), false, Data::Moving, 40ms, 40ms, 42},
        {"active, Sources", true, Selection::instance(SectionKind::Provider, "demo"), false, Data::Moving, 256ms,
         256ms, 8},
        {"inactive, Sources, tuner open", false, Selection::instance(SectionKind::Provider, "demo"), true,
         Data::Moving, 40ms, 40ms, 42},
        // No provider: fusion's time moves, nothing else does.
        {"active, Live, only fusion's time moves", true, Selection::live(), false, Data::TimeOnly, 256ms, 256ms, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        r().window_active = c.active;
        r().selection = c.page;
        if (c.tuner_open) r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
        r().hidden = false;
        // No refresh thread runs here. The number only has to equal the one given to
        // `refresh_tick` below, so that the tick counts as the current one.
        r().refresh_id = 7;
        r().last_repaint = now;
        // Made anew for each case, because `open` has just replaced the runtime whose channels it
        // watches.
        RefreshWatch watch(runtime->snapshots, runtime->camera, runtime->stop_requested);
        // Hands the view's state to the watch before the first look. The looks decide from this
        // shared copy and not from the view.
        after_refresh_tick(r(), watch.shown, now);
        RefreshRun run;
        int data_ticks = 0, serial = 0;
        mv_ui::Instant next_data = now + 10ms;
        for (int look = 0; look < 200; ++look) {
            now += 8ms;
            bool fresh = false;
            // Sends everything due up to now. A look can find no new data, as at 8 ms, and `fresh`
            // counts a look once however much came.
            while (next_data <= now) {
                runtime->snapshots.send(fusion_output(next_data, c.data, ++serial));
                next_data += 10ms;
                fresh = true;
            }
            data_ticks += fresh;
            const RefreshWake wake = watch.look(now);
            // The point of the watch: without a wake the UI thread is not touched at all.
            if (!wake.wake) continue;
            run.ticks.push_back(now);
            const int before = repaints;
            bool go_on = false;
            // The tick decides by itself whether to repaint. That shows in the `repaints` counter,
            // which the view's repaint hook raises.
            update([&](Root& view, auto& cx) { go_on = refresh_tick(view, 7, now, wake.news, cx); });
            ASSERT_TRUE(go_on);
            after_refresh_tick(r(), watch.shown, now);
            if (repaints != before) run.repaints.push_back(now);
            // The window draws the repaint before the next look.
            r().repaint_waiting = false;
            // Tells the watch that the repaint has been drawn and which versions it took in.
            // Without this, later news would go on waiting for it.
            share_with_refresh(r(), watch.shown);
        }
        // With fewer than two repaints the loop below would check no gap and pass for nothing.
        ASSERT_GE(run.repaints.size(), 2u);
        for (size_t i = 1; i < run.repaints.size(); ++i) {
            EXPECT_GE(run.repaints[i] - run.repaints[i - 1], c.min_gap);
            EXPECT_LE(run.repaints[i] - run.repaints[i - 1], c.max_gap);
        }
        EXPECT_LE(run.ticks.size(), c.max_ticks);
        if (c.active && c.page == Selection::live() && c.data == Data::Moving) {
            // No data may be lost or drawn twice: each look that found new data leads to exactly
            // one repaint.
            EXPECT_EQ(static_cast<int>(run.repaints.size()), data_ticks);  // every tick that brought data
        }
    }
}

TEST_F(root_view, AQuietLookStaysOffTheUiThreadAndAChangedValueRepaintsAtOnce) {
    open();
    r().window_active = true;
    r().hidden = false;
    r().refresh_id = 1;
    r().last_repaint = now;
    RefreshWatch watch(runtime->snapshots, runtime->camera, runtime->stop_requested);
    after_refresh_tick(r(), watch.shown, now);

    // Fusion's time alone, for most of the slow repaint's wait: no wake.
    for (int i = 1; i <= 20; ++i) {
        // Twenty looks are 160 ms, well short of the 256 ms after which a repaint comes even
        // without news.
        now += 8ms;
        runtime->snapshots.send(fusion_output(now, Data::TimeOnly, i));
        EXPECT_FALSE(watch.look(now).wake) << "look " << i;
    }
    // One value moves: the next look wakes with news, and the tick repaints.
    auto moved = fusion_output(now, Data::TimeOnly, 0);
    // Same time as the last snapshot and one eye value changed, so only the content can be what
    // wakes.
    moved.left.openness = 0.25f;
    runtime->snapshots.send(moved);
    now += 8ms;
    const RefreshWake wake = watch.look(now);
    EXPECT_TRUE(wake.wake);
    EXPECT_TRUE(wake.news);
    repaints = 0;
    // The tick is given the wake's own `news`, so it repaints now although the slow repaint is not
    // yet due.
    update([&](Root& view, auto& cx) { refresh_tick(view, 1, now, wake.news, cx); });
    EXPECT_EQ(repaints, 1);
    after_refresh_tick(r(), watch.shown, now);
    EXPECT_FALSE(watch.look(now + 8ms).wake);  // handed over once

    // A stop wakes whatever else holds.
    runtime->stop_requested.cancel();
    // Nothing new was sent and no repaint is due, so the wake can only come from the stop.
    EXPECT_TRUE(watch.look(now + 16ms).wake);
}

// News that comes while a repaint a tick asked for is still to be drawn
// wakes nobody: that repaint takes in the newest snapshot. Once drawn, the
// next news wakes at once.
TEST_F(root_view, NewsWhileAnAskedRepaintWaitsToBeDrawnWakesNobody) {
    open();
    r().window_active = true;
    r().hidden = false;
    r().refresh_id = 1;
    r().last_repaint = now;
    RefreshWatch watch(runtime->snapshots, runtime->camera, runtime->stop_requested);
    after_refresh_tick(r(), watch.shown, now);
    int serial = 0;
    // One round: a snapshot whose eye value differs from the last, 8 ms on the clock, and a look.
    // The growing serial makes each round real news.
    auto news = [&] {
        auto moved = fusion_output(now, Data::Moving, ++serial);
        moved.left.openness = 0.01f * float(serial);
        runtime->snapshots.send(moved);
        now += 8ms;
        return watch.look(now);
    };
    RefreshWake wake = news();
    ASSERT_TRUE(wake.wake && wake.news);
    repaints = 0;
    update([&](Root& view, auto& cx) { refresh_tick(view, 1, now, wake.news, cx); });
    after_refresh_tick(r(), watch.shown, now);
    EXPECT_EQ(repaints, 1);
    // Set by the tick that asked for the repaint. It stays until the window has drawn, which the
    // test plays by clearing it below.
    EXPECT_TRUE(r().repaint_waiting);
    // Not drawn yet (the frame interval): three more snapshots, no wake.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(news().wake) << "look " << i;
    // Drawn: the window takes the newest snapshot and says so.
    r().repaint_waiting = false;
    share_with_refresh(r(), watch.shown);
    // Looks 1 ms ahead without moving the clock. The three snapshots sent while waiting were all
    // taken in by the one drawing.
    EXPECT_FALSE(watch.look(now + 1ms).wake) << "what was drawn is no news";
    wake = news();
    EXPECT_TRUE(wake.wake && wake.news);
}

TEST_F(root_view, NewsThatCannotRepaintYetOutlivesATickForTheFile) {
    open();
    RefreshWatch watch(runtime->snapshots, runtime->camera, runtime->stop_requested);
    r().window_active = false;
    r().last_repaint = now;
    // The last tick is put two seconds back, so the look wakes for the file even though the window
    // may not repaint yet.
    after_refresh_tick(r(), watch.shown, now - 2s);  // the file is overdue
    auto moved = fusion_output(now, Data::TimeOnly, 0);
    moved.expressions[5] = 0.5f;
    runtime->snapshots.send(moved);
    now += 8ms;
    const RefreshWake file_only = watch.look(now);
    EXPECT_TRUE(file_only.wake);
    EXPECT_FALSE(file_only.news);  // an inactive window repainted 8 ms ago
    // Stands in for a tick that dealt with the file and did not repaint. The file is no longer
    // due, so the next wake must have another cause.
    watch.shown.last_tick = now.count();
    // 8 ms and 32 ms make the 40 ms an inactive window waits between repaints. The snapshot was
    // seen at the earlier look and must not have been forgotten there.
    now += 32ms;  // 40 ms after the repaint, no new data since
    const RefreshWake later = watch.look(now);
    EXPECT_TRUE(later.wake);
    EXPECT_TRUE(later.news);
}

TEST_F(root_view, SnapshotsDifferOnlyInWhatTheWindowShows) {
    // Every case starts from a copy of this one and changes a single thing, so the result depends
    // on that alone.
    const auto base = fusion_output(1s, Data::TimeOnly, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(mv_core::TrackingSnapshot&)> change;
        // Whether the window would look the same. A wrong true would leave an old value on screen,
        // a wrong false would repaint for nothing.
        bool same;
    };
    const std::vector<Case> cases = {
        {"fusion's time", [](auto& s) { s.time += std::chrono::milliseconds(10); }, true},
        {"an expression", [](auto& s) { s.expressions[40] = 0.5f; }, false},
        {"an eye", [](auto& s) { s.right.gaze_y = -0.1f; }, false},
        {"pupil dilation", [](auto& s) { s.pupil_dilation = 0.6f; }, false},
        {"the lips' status", [](auto& s) { s.lip_status = mv_core::ModuleStatus::degraded("noisy"); }, false},
        {"a new range list, equal", [](auto& s) { s.ranges = std::make_shared<const std::vector<mv_core::ObservedRange>>(); }, true},
        {"a range learnt",
         [](auto& s) {
             s.ranges = std::make_shared<const std::vector<mv_core::ObservedRange>>(std::vector<mv_core::ObservedRange>{
                 {"wide", AdjustChannel::pupil_dilation(), "demo", 0.1f, 0.9f}});
         },
         false},
        {"a NaN appears", [nan](auto& s) { s.expressions[3] = nan; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = base;
        c.change(changed);
        // Range lists are compared by content: a new list that is equal counts as the same, one
        // with an entry more does not.
        EXPECT_EQ(mv_core::same_content(base, changed), c.same);
        // NaN is unequal to itself as a float. Compared that way, a single NaN would make every
        // snapshot news and keep the window repainting.
        EXPECT_TRUE(mv_core::same_content(changed, changed));  // NaN included: bits, not values
    }
}

TEST_F(root_view, ACameraFrameCountsOnlyWhileTheCameraShows) {
    for (const bool show : {true, false}) {
        open();
        RefreshWatch watch(runtime->snapshots, runtime->camera, runtime->stop_requested);
        // Set before the state is handed to the watch, which is how a look learns whether the
        // camera counts.
        r().view.show_camera = show;
        r().window_active = true;
        r().last_repaint = now;
        after_refresh_tick(r(), watch.shown, now);
        // An empty frame is enough: sending it moves the channel's version on, and no snapshot is
        // sent that could count as news.
        runtime->camera.send(std::nullopt);
        now += 8ms;
        EXPECT_EQ(watch.look(now).news, show);
    }
}

TEST_F(root_view, TheRefreshThreadEndsWhenItsViewOrItsTurnIsOver) {
    // Atomic because the refresh thread reads the time while the test moves it; the fixture's
    // plain `now` would be a data race.
    std::atomic<int64_t> refresh_now{now.count()};
    const auto advance = [&](std::chrono::nanoseconds by) { refresh_now += by.count(); };
    const auto start = [&] {
        open();
        // The clock is put in before the refresh starts, so the thread never runs on another one.
        // The page is one with slow repaints, so ticks come only when the test moves the time.
        r().refresh_clock = [&refresh_now] { return mv_ui::Instant(refresh_now.load()); };
        r().selection = Selection::instance(SectionKind::Provider, "demo");
        update([](Root& view, auto& cx) { start_refresh(view, cx); });
        return r().refresh_task;
    };

    // A second start ends the first task at once: its thread is joined.
    std::weak_ptr<RefreshThread> first = start();
    // The test kept only a weak pointer to the first task, so its expiry shows that the view held
    // the last reference and let it go.
    update([](Root& view, auto& cx) { start_refresh(view, cx); });
    auto second = r().refresh_task;
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second->running());
    EXPECT_FALSE(r().hidden);

    // Hidden: the first tick after ends the task, and no tick comes after it.
    r().hidden = true;
    // More than the 256 ms between slow repaints. The tick is needed because the hidden state is
    // noticed on the UI thread, when the tick runs there.
    advance(300ms);  // a slow repaint is due: the thread posts a tick
    EXPECT_TRUE(run_until([&] { return !second->running(); }));
    // Ten more seconds would make many ticks due. The short real sleep gives a thread that was
    // still alive the time to post one, and the count must not move.
    const uint64_t posted = second->ticks_posted();
    advance(10s);
    std::this_thread::sleep_for(50ms);
    ui.run_pending();
    EXPECT_EQ(second->ticks_posted(), posted);

    // A stop quits through the next tick.
    auto third = start();
    // `start` has opened the view again, so this is the new fake's stop and not that of the run
    // before.
    runtime->stop_requested.cancel();
    EXPECT_TRUE(run_until([&] { return quits == 1; }));
    EXPECT_TRUE(run_until([&] { return !third->running(); }));

    // The view gone: its thread is joined with it, and nothing runs after.
    start();
    advance(1s);
    // Dropping the view here also ends the thread before `refresh_now`, which its clock refers to,
    // goes out of scope.
    root.reset();
    ui.run_pending();
    // Still the one quit of the third run: the last view's pending tick called nothing.
    EXPECT_EQ(quits, 1);
}

// ---- lip-model conversion

TEST_F(root_view, TheModelGoesIntoModelsBesideTheConfiguration) {
    EXPECT_EQ(default_model_path("/home/u/mirava/mirava.toml"), "/home/u/mirava/models/sranipal_lip.onnx");
    // A bare file name has no directory part, so the result stays relative as well.
    EXPECT_EQ(default_model_path("mirava.toml"), "models/sranipal_lip.onnx");
}

TEST_F(root_view, AFailureShowsItsFirstLineCapitalised) {
    open();
    // The text is cut at the first line break and a carriage return before it goes too. A capital
    // can be longer than its small letter, as the sharp s that becomes SS.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no install found: looked in a", "No install found: looked in a"},
        {"two\nlines", "Two"},
        {"windows\r\nlines", "Windows"},
        {"\u00dfharp", "SSharp"},
    };
    // By case, not a structured binding: clang 14 cannot capture a binding in a lambda.
    for (const auto& c : cases) {
        const std::string& text = c.first;
        // Set as they would be during a run, so that the checks below show the result clearing
        // both.
        r().lip_model.converting = true;
        r().lip_model.sranipal_lookup = SranipalLookup{};
        update([&](Root& view, auto& cx) { on_model_converted(view, {false, text, {}}, {"@adding", "lip", "model"}, cx); });
        EXPECT_EQ(r().lip_model.model_message, c.second);
        EXPECT_FALSE(r().lip_model.converting);
        EXPECT_FALSE(r().lip_model.sranipal_lookup);
    }
}

TEST_F(root_view, AConversionForTheDraftSetsItsPathAndTheStatus) {
    open();
    const auto install = dir / "SRanipal";
    // Writes a small synthetic install, so the whole conversion runs without the real software.
    sranipal_testing::write_install(install, sranipal_testing::make_lip_fixture(3, 8));
    r().selection = Selection::add_kind(SectionKind::Provider, "demo");
    r().add_flow.add_draft = AddDraft{"demo", {}};
    const std::string before = file();

    // A path starting with "@adding" leads to the draft and not to the store; the rest is joined
    // to its setting name, "lip.model". Both starts happen in one update, before the first result
    // can be taken in on the UI thread.
    update([&](Root& view, auto& cx) {
        start_model_conversion(view, {"@adding", "lip", "model"}, install.string(), cx);
        // A second start while the first runs does nothing.
        start_model_conversion(view, {"@adding", "other"}, std::string("/nowhere"), cx);
    });
    EXPECT_TRUE(r().lip_model.converting);
    // The pool does the work and the result arrives as a UI task, so the tasks have to be run for
    // the flag to fall.
    ASSERT_TRUE(run_until([&] { return !r().lip_model.converting; }));

    const auto expected = (dir / "models" / "sranipal_lip.onnx").string();
    ASSERT_EQ(r().add_flow.add_draft->settings.count("lip.model"), 1u);
    EXPECT_EQ(*r().add_flow.add_draft->settings.at("lip.model").as_string(), expected);
    // The refused second start left no trace: no setting under its own path.
    EXPECT_EQ(r().add_flow.add_draft->settings.count("other"), 0u);
    EXPECT_TRUE(std::filesystem::exists(expected));
    ASSERT_TRUE(r().controller.status());
    EXPECT_EQ(r().controller.status()->text, "Converted the SRanipal lip model");
    EXPECT_FALSE(r().controller.status()->error);
    // The draft is not part of the configuration yet, so there is nothing to undo and the file
    // stays as it was.
    EXPECT_FALSE(r().controller.status()->undoable);
    EXPECT_TRUE(r().controller.undo_entries().empty());
    EXPECT_FALSE(r().lip_model.model_message);
    EXPECT_EQ(file(), before);
}

TEST_F(root_view, AnEmptyFolderGivesTheFirstLineOfItsError) {
    open();
    std::filesystem::create_directories(dir / "empty");
    r().lip_model.model_message = "an old message";
    update([&](Root& view, auto& cx) {
        start_model_conversion(view, {"@adding", "lip", "model"}, (dir / "empty").string(), cx);
    });
    // Starting clears the message of the run before, so an old error is not shown beside a running
    // conversion.
    EXPECT_FALSE(r().lip_model.model_message);
    ASSERT_TRUE(run_until([&] { return !r().lip_model.converting; }));
    ASSERT_TRUE(r().lip_model.model_message);
    const std::string& shown = *r().lip_model.model_message;
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    // Capitalising it again changes nothing, so it was already capitalised whatever its wording
    // is.
    EXPECT_EQ(shown, capitalize_first(shown));
    // The message has to name the folder that was searched.
    EXPECT_NE(shown.find("empty"), std::string::npos) << shown;
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "sranipal_lip.onnx"));
}

TEST_F(root_view, AResultForAViewThatIsGoneIsDropped) {
    open();
    std::filesystem::create_directories(dir / "empty");
    update([&](Root& view, auto& cx) {
        start_model_conversion(view, {"@adding", "lip", "model"}, (dir / "empty").string(), cx);
    });
    // The job may be waiting, running or done at this point; in each case the view is gone before
    // its result is taken in.
    root.reset();
    pool.shutdown();  // lets the job end
    // Runs whatever the job posted. The result must find that its view no longer exists and do
    // nothing.
    EXPECT_NO_FATAL_FAILURE(ui.run_pending());
}

}  // namespace
}  // namespace mv_gui::testing
