// test-labels: unit tsan
// The root view's per-frame helpers: settled statuses on a fake clock, the
// session pill's filter, pairing prompts (against a real runtime too), the
// camera preview's conversion and the menu rows and heading in the headless
// driver.
#include "mv_gui/root_helpers.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/appearance.hpp"
#include "mv_gui/lists.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_runtime/registry.hpp"
#include "mirava_testing/support.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_ui/driver.hpp"
#include "root_fixture.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;
using mv_core::ModuleStatus;

// Shorthands that keep each step of the tables below on one line. ScriptedKind sends its status
// through `degraded` as well.
ModuleStatus active() { return ModuleStatus::active(); }
ModuleStatus starting() { return ModuleStatus::starting(); }
ModuleStatus degraded(std::string r) { return ModuleStatus::degraded(std::move(r)); }
ModuleStatus lost(std::string r) { return ModuleStatus::lost(std::move(r)); }

// Each sequence feeds one SettledStatus step by step, so what a step shows depends on the pending
// status left by the steps before it. A better status shows at once; a worse one must stay pending
// for 400 ms.
TEST(root_helpers, SettleSequences) {
    // `reported` goes in at `at_ms`, and `shown` is what must be on display after that call.
    struct Step {
        int at_ms;
        ModuleStatus reported;
        ModuleStatus shown;
    };
    struct Sequence {
        const char* what;
        ModuleStatus start;
        std::vector<Step> steps;
    };
    // A new reason keeps the wait running, but a new kind restarts it: Lost first comes at 300 and
    // shows at 700, although Degraded was reported from 0 and the reason changes at 699. Going
    // back to the shown status forgets the wait, so the Degraded reported again at 450 needs until
    // 850. In the last sequence the report at 500 does not move the first-seen time of 1000, so
    // the status shows at 1400.
    const std::vector<Sequence> sequences = {
        {"worse waits 400 ms, then shows the latest reason", active(),
         {{0, degraded("a"), active()},
          {200, degraded("b"), active()},
          {399, degraded("c"), active()},
          {400, degraded("d"), degraded("d")}}},
        {"the shown status coming back drops the pending one", degraded("a"),
         {{0, degraded("b"), degraded("a")},
          {100, degraded("a"), degraded("a")},
          {450, degraded("b"), degraded("a")},
          {849, degraded("b"), degraded("a")},
          {850, degraded("b"), degraded("b")}}},
        {"better shows at once", lost("gone"), {{0, active(), active()}}},
        {"Starting ranks with Inactive and waits; Active then shows at once", ModuleStatus::inactive(),
         {{0, starting(), ModuleStatus::inactive()},
          {100, active(), active()},
          {600, active(), active()}}},
        {"another kind restarts the wait", active(),
         {{0, degraded("a"), active()},
          {300, lost("b"), active()},
          {600, lost("b"), active()},
          {699, lost("c"), active()},
          {700, lost("c"), lost("c")}}},
        {"a clock that went back counts as no time", active(),
         {{1000, degraded("a"), active()},
          {500, degraded("a"), active()},
          {1399, degraded("a"), active()},
          {1400, degraded("a"), degraded("a")}}},
    };
    const mv_core::Instant t0{std::chrono::seconds(100)};
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.what);
        // A fresh state for each sequence, with nothing pending, so no wait carries over from the
        // one before.
        SettledStatus settled{seq.start, std::nullopt};
        for (const auto& step : seq.steps) {
            // The time is passed in, so 400 ms can be tested to the millisecond without sleeping.
            settle_status(settled, step.reported, t0 + std::chrono::milliseconds(step.at_ms));
            EXPECT_EQ(settled.shown, step.shown) << "at " << step.at_ms << " ms";
        }
    }
    EXPECT_EQ(SettledStatus{}.shown, ModuleStatus::inactive());
}

// Looks into the pending entry itself, which the sequences above check only through what is shown.
// If each new reason also reset the first-seen time, a status whose reason kept changing would
// never reach its 400 ms.
TEST(root_helpers, APendingStatusKeepsItsFirstSeenTimeAndTakesTheNewReason) {
    const mv_core::Instant t0{std::chrono::seconds(5)};
    SettledStatus settled{active(), std::nullopt};
    settle_status(settled, degraded("first"), t0);
    settle_status(settled, degraded("second"), t0 + 100ms);
    ASSERT_TRUE(settled.pending);
    EXPECT_EQ(settled.pending->status, degraded("second"));
    EXPECT_EQ(settled.pending->first_seen, t0);
    // Reporting the status already on display withdraws the pending one.
    settle_status(settled, active(), t0 + 200ms);
    EXPECT_FALSE(settled.pending);
}

TEST(root_helpers, ThePillNeverShowsAPairingCodeOrASecret) {
    // "pair_code" is not in this set and must be held back all the same; the set adds further key
    // names to hide.
    const SecretKeys secrets = {"password"};
    // What counts is the last segment of the dotted key before the first "=", with blanks trimmed.
    // That segment must match as a whole, so pair_code_hint is shown, and so is a path with
    // pair_code in the middle. In the last entry the key is a.b, and the text inside its value
    // does not matter.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"fusion.stale_ms=200", true},
        {"providers.x.pair_code=123456", false},
        {"providers.x.pair_code = 123", false},
        {"  providers.x.pair_code=1", false},
        {"providers.x. pair_code =1", false},
        {"providers.x.password=hunter2", false},
        {"consumers.y.lip.password=x", false},
        {"pair_code=123", true},
        {"password=x", true},
        {"providers.x.pair_code_hint=1", true},
        {"providers.pair_code.port=1", true},
        {"a.b=has .pair_code= inside", false},
    };
    std::vector<std::string> entries;
    std::vector<std::string> expected;
    for (const auto& [entry, shown] : cases) {
        EXPECT_EQ(is_shown_override(entry, secrets), shown) << entry;
        entries.emplace_back(entry);
        if (shown) expected.emplace_back(entry);
    }
    // The list form must agree with the single test on each entry and keep the order of the input.
    EXPECT_EQ(visible_overrides(entries, secrets), expected);
}

// A provider kind whose instances report the reason they are given, as a
// degraded status of every capability they were asked for, and then wait.
struct ScriptedKind {
    class Run final : public mv_core::Provider {
    public:
        explicit Run(std::string reason) : m_reason(std::move(reason)) {}
        std::string id() const override { return "scripted"; }
        mv_core::CapabilitySet capabilities() const override { return mv_core::CapabilitySet::both(); }
        mv_base::Result<void> run(mv_core::ProviderContext context) override {
            // The status goes out before the wait starts, so a running instance has reported
            // without anything else having to happen.
            context.send_status_all(degraded(m_reason));
            // The body is empty because the condition does the waiting. Each hour that passes
            // without a stop request starts another, so `run` returns only when it is told to
            // stop.
            while (!context.stop_token.wait_for(std::chrono::hours(1))) {
            }
            return mv_base::ok();
        }

    private:
        std::string m_reason;
    };
    // "scripted" is the name that a `type` setting uses to pick this kind. "Scripted headset" is
    // the display name, which the pairing prompts below use for their titles.
    static mv_core::ModuleDescriptor describe() {
        mv_formats::TomlTable defaults{{"reason", mv_formats::TomlValue("")}};
        return mv_core::ModuleDescriptor(mv_core::SectionKind::Provider, "scripted", "Scripted headset", defaults)
            .with_fields({mv_core::field_spec("reason", "Reason", "What to report.", mv_core::SettingKind::Text{},
                                              mv_core::Restart::Yes, mv_core::Advanced::No)});
    }
    // Reports no issues whatever the settings are, so a test can use any reason text.
    static mv_core::SettingIssues validate(const mv_formats::TomlTable&, const mv_formats::TomlTable&) { return {}; }
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable&) { return mv_core::CapabilitySet::both(); }
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                     const mv_formats::TomlTable&) {
        auto it = settings.find("reason");
        // A missing reason, or one that is not a string, gives a null pointer here and an empty
        // reason on the next line. The provider gets its own copy of the text and does not depend
        // on the table afterwards.
        const std::string* reason = it == settings.end() ? nullptr : it->second.as_string();
        return std::unique_ptr<mv_core::Provider>(std::make_unique<Run>(reason ? *reason : ""));
    }
};

// Calls the collector with hand-made statuses, so each rule for a prompt can be tried without
// starting a provider.
TEST(root_helpers, PairingPromptsComeFromTheStatusesThatAskForACode) {
    mv_core::ModuleRegistry registry;
    mv_providers::add_provider_kind<ScriptedKind>(registry);
    std::map<std::string, ProviderStatusEntry> table;
    // Stands in for the runtime's status lookup. A name that is not in the table gives no entry,
    // as for a provider that has not reported.
    auto lookup = [&](std::string_view name) -> std::optional<ProviderStatusEntry> {
        auto it = table.find(std::string(name));
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
    std::map<std::string, InstanceConfig> providers;
    // Fills both maps under the same name, because the collector walks `providers` and asks
    // `lookup` for the status of each.
    auto add = [&](std::string name, std::string type, bool enabled, ProviderStatusEntry entry) {
        providers[name] = InstanceConfig{name, std::move(type), {}, {}, enabled, true};
        table[name] = std::move(entry);
    };
    // Both sides ask for a code, yet one provider gives one prompt, with the reason of the eye
    // side.
    add("b_eye", "scripted", true, {degraded("pairing: eye"), degraded("pairing: lip"), {}});
    // Neither being disabled nor being Lost instead of Degraded keeps a prompt away, and the lip
    // side alone is enough.
    add("a_lip", "scripted", false, {active(), lost("pairing: enter the code"), {}});
    add("scripted_2", "scripted", true, {degraded("pairing:"), std::nullopt, {}});
    // This type is not in the registry, so there is no display name to use and the title falls
    // back to the instance name.
    add("other", "nobody-knows", true, {std::nullopt, degraded("pairing: x"), {}});
    // The reason must start with "pairing:" in small letters and with the colon, so neither
    // "Pairing: no" nor "pair" counts.
    add("capital", "scripted", true, {degraded("Pairing: no"), lost("pair"), {}});
    add("kinds", "scripted", true, {starting(), active(), {}});
    // Added by hand rather than through `add`, so it has no entry in the table and must be passed
    // over.
    providers["silent"] = InstanceConfig{"silent", "scripted", {}, {}, true, true};

    const auto prompts = collect_pairing_prompts(providers, lookup, registry);
    std::vector<std::vector<std::string>> got;
    for (const auto& p : prompts) got.push_back({p.name, p.title, p.reason});
    // The prompts come in the order of the provider names. A name made of the type and a number,
    // scripted_2, gets the display name with that number; a name chosen freely, such as a_lip,
    // stays as it is.
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                       {"a_lip", "a_lip", "pairing: enter the code"},
                       {"b_eye", "b_eye", "pairing: eye"},
                       {"other", "other", "pairing: x"},
                       {"scripted_2", "Scripted headset 2", "pairing:"},
                   }));
}

// Takes the same rules through a started runtime, where the statuses come from running providers
// instead of a table.
TEST(root_helpers, ARealRuntimeWhoseProviderWantsACodeGivesOnePrompt) {
    auto registry = std::make_shared<mv_core::ModuleRegistry>(*build_module_registry());
    // The kind has to be in the registry before Config::parse and Runtime::start get it, since the
    // document below uses it as a type.
    mv_providers::add_provider_kind<ScriptedKind>(*registry);
    auto document = mv_formats::parse_toml_document(R"([fusion]
eye = "eyes"
lip = "scripted"

[providers.scripted]
type = "scripted"
reason = "pairing: enter the code shown by the headset"

[providers.eyes]
type = "scripted"
reason = "Pairing: enter the code shown by the headset"
)");
    ASSERT_TRUE(document.ok());
    auto config = Config::parse(*document, *registry);
    // Parsing hands back a config together with its problems, so a bad entry would go unnoticed
    // without this check.
    ASSERT_TRUE(config.problems.empty());
    auto started = Runtime::start(registry, std::move(config), false);
    ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
    Runtime runtime = started.release_value();

    // The providers report on their own time after the start. Waiting for "eyes" as well matters:
    // its capital "Pairing:" must give no prompt, and a count of one would prove nothing if it had
    // not reported yet.
    EXPECT_TRUE(mirava_testing::eventually([&] {
        return runtime.supervisor().provider_statuses("eyes").has_value() &&
               runtime.supervisor().provider_statuses("scripted").has_value();
    }));
    const auto prompts = collect_pairing_prompts(runtime);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].name, "scripted");
    EXPECT_EQ(prompts[0].title, "Scripted headset");
    EXPECT_EQ(prompts[0].reason, "pairing: enter the code shown by the headset");
    // The runtime is given up here and must not be used afterwards.
    std::move(runtime).stop();
}

// Each grey value is written three times and followed by an alpha of 255, so n pixels become 4n
// bytes.
TEST(root_helpers, GreyFramesBecomeRgbaOnlyWhenTheirPixelsAreThere) {
    const uint8_t grey[] = {10, 200};
    EXPECT_EQ(expand_gray_pixels(grey), (std::vector<uint8_t>{10, 10, 10, 255, 200, 200, 200, 255}));
    EXPECT_TRUE(expand_gray_pixels({}).empty());

    // A 3x2 picture needs 6 pixels and this frame has 7. The extra one is ignored, and the result
    // is 6 * 4 = 24 bytes.
    mv_core::GrayFrame frame{{1, 2, 3, 4, 5, 6, 7}, 3, 2};
    auto rgba = camera_frame_rgba(frame);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->size(), 24u);
    // 65536 × 65536 wraps to 0 in 32 bits.
    EXPECT_FALSE(camera_frame_rgba({{1, 2}, 65536, 65536}));
    // Two pixels cannot fill a 3x1 picture, so there is no result rather than a partly filled one.
    EXPECT_FALSE(camera_frame_rgba({{1, 2}, 3, 1}));
}

// Each read gives the value together with the version of the watch, which is 1 after the first
// send. The snapshot is copied into the caller's object, while the preview comes back as a value
// that may be absent.
TEST(root_helpers, ReadsCopyTheValueWithItsVersion) {
    mv_base::Watch<mv_core::TrackingSnapshot> snapshots;
    auto snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
    snapshot.lip_status = degraded("pairing: x");
    snapshots.send(snapshot);
    mv_core::TrackingSnapshot copy;
    EXPECT_EQ(read_tracking_snapshot(snapshots, copy), 1u);
    EXPECT_EQ(copy.lip_status, degraded("pairing: x"));

    mv_core::GrayFrameWatch preview;
    // Nothing has been sent yet, so there is no frame to read.
    EXPECT_FALSE(read_camera_preview(preview).value);
    preview.send(mv_core::GrayFrame{{9}, 1, 1});
    auto read = read_camera_preview(preview);
    EXPECT_EQ(read.version, 1u);
    ASSERT_TRUE(read.value);
    EXPECT_EQ(read.value->pixels, std::vector<uint8_t>{9});
}

// The first sentence ends at a full stop with a blank behind it, so "One.Two" stays in one piece.
// `whole` is set only when there is more than that sentence, and it holds the complete text with
// the outer blanks trimmed. In the "Gaze" text the stop after "x.y" has a blank behind it as well
// and still must not end the sentence.
TEST(root_helpers, HelpTextSplitsAfterItsFirstSentence) {
    const std::vector<std::tuple<const char*, const char*, std::optional<std::string>>> cases = {
        {"Only one sentence.", "Only one sentence.", std::nullopt},
        {"First. Second.", "First.", "First. Second."},
        {"  Port to listen on. Default 9000.  ", "Port to listen on.", "Port to listen on. Default 9000."},
        {"Gaze (x.y. in degrees). Then", "Gaze (x.y. in degrees).", "Gaze (x.y. in degrees). Then"},
        {"One.Two", "One.Two", std::nullopt},
        {"\xE2\x80\x83 ", "", std::nullopt},
    };
    for (const auto& [text, sentence, whole] : cases) {
        const HelpText help = split_help_text(text);
        EXPECT_EQ(help.sentence, sentence) << text;
        EXPECT_EQ(help.whole, whole) << text;
    }
}

// Draws the menu rows in a headless window over the root view of the fixture. A test must call
// open() before build(), which reaches through `root`.
class MenuRows : public testing::RootFixture {
protected:
    void build(const std::vector<MenuChoice>& choices) {
        // The menu is aimed at the rule "smile", so a choice made in it goes into that rule's
        // targets.
        root->open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, choices, "menu:x"};
        // The tree is built from `open_menu` each time this runs, not from `choices`, so once a
        // choice has closed the menu the rows are gone from the next tree.
        driver.set_root([this](mv_ui::FrameContext&) -> mv_ui::Element& {
            mv_ui::Element& menu = mv_ui::div().id("menu").flex_col().w(mv_ui::px(300));
            if (root->open_menu)
                build_menu_items(menu, root->open_menu->items, menu_focus_index(root->open_menu->items), focus, root.weak());
            return mv_ui::div().id("root").child(menu);
        });
        // Without a frame there would be no elements yet for find, focus or click to reach.
        driver.frame();
    }
    std::string shown_text(std::string_view path) const {
        auto found = driver.find(path);
        return found ? std::string(found->element->text()) : "<none>";
    }

    // The driver works on the fixture's `app`. As a member of the derived class it is destroyed
    // before the base class and its `app`.
    mv_ui::HeadlessDriver driver{app, {800, 600}};
    mv_ui::FocusHandle focus;
};

TEST_F(MenuRows, root_helpers_ARowShowsItsHintCheckAndFocusAndAppliesOnce) {
    open();
    build({{"JawOpen", "Jaw open", "jaw OPEN", false},
           {"MouthClosed", "Mouth closed", "MouthClosed", true},
           {"@jaw", "Jaw", "", false}});
    const auto* row0 = driver.find("root/menu/menu-item#0")->element;
    const auto* label0 = row0->first_child();
    EXPECT_EQ(label0->first_child()->text(), "Jaw open");
    EXPECT_EQ(label0->first_child()->next_sibling(), nullptr) << "a hint equal but for case";
    // A row that is not the current choice still has the place for the check mark, but with empty
    // text.
    EXPECT_EQ(row0->first_child()->next_sibling()->first_child()->first_child()->text(), "");
    const auto* row1 = driver.find("root/menu/menu-item#1")->element;
    EXPECT_EQ(row1->first_child()->first_child()->text_style().weight, 500);
    // "MouthClosed" and "Mouth closed" differ by a blank, not just by case, so this hint is shown
    // after the label.
    EXPECT_EQ(row1->first_child()->first_child()->next_sibling()->text(), "MouthClosed");
    const auto* mark = row1->first_child()->next_sibling()->first_child()->first_child();
    EXPECT_EQ(mark->text(), kCheckMarkGlyph);
    EXPECT_EQ(mark->text_style().family, icon_font_family());

    // The handle was given to the row that menu_focus_index picked, which is the current choice in
    // row 1, not the first row.
    driver.dispatcher().focus(focus);
    ASSERT_NE(driver.dispatcher().focused_element(), nullptr);
    EXPECT_EQ(driver.dispatcher().focused_element(), row1);

    // One click is a press and a click: the choice goes in once.
    ASSERT_TRUE(driver.click("root/menu/menu-item#1"));
    EXPECT_FALSE(root->open_menu);
    // One undo entry shows that the press and the click together changed the configuration once.
    ASSERT_EQ(root->controller.undo_entries().size(), 1u);
    const auto* targets = current({"adjustments", "smile", "targets"})->as_array();
    ASSERT_NE(targets, nullptr);
    // The rule starts with "JawOpen" and "@jaw" from kRootConfig; the new target is added behind
    // them.
    ASSERT_EQ(targets->size(), 3u);
    EXPECT_EQ(*targets->back().as_string(), "MouthClosed");

    // With no current choice, the first row takes the focus.
    build({{"a", "A", "", false}, {"b", "B", "", false}});
    driver.dispatcher().focus(focus);
    EXPECT_EQ(driver.dispatcher().focused_element(), driver.find("root/menu/menu-item#0")->element);
}

// Builds its own tree instead of calling build(), so it needs neither an open root view nor a
// menu.
TEST_F(MenuRows, root_helpers_AHeadingIsADisplayTitleAndAMutedSubtitle) {
    driver.set_root([](mv_ui::FrameContext&) -> mv_ui::Element& {
        return mv_ui::div()
            .id("root")
            .flex_col()
            .child(build_section_row_b("Sources and engines", "").id("plain"))
            .child(build_detail_row("VRChat", std::string(200, 'x')).id("with-subtitle"));
    });
    driver.frame();
    const auto* plain = driver.find("root/plain")->element;
    const auto* title = plain->first_child();
    // An empty subtitle adds no element at all, so it takes up no space under the title.
    EXPECT_EQ(title->next_sibling(), nullptr);
    EXPECT_EQ(title->text_style().family, display_font_family());
    EXPECT_EQ(title->text_style().size, 22);
    EXPECT_EQ(title->text_style().line_height, 28);
    EXPECT_EQ(title->text_style().weight, 600);
    const auto* subtitle = driver.find("root/with-subtitle")->element->first_child()->next_sibling();
    ASSERT_NE(subtitle, nullptr);
    // The subtitle is 200 letters without a blank in a window 800 wide, and it must still stay
    // within 600.
    EXPECT_LE(subtitle->bounds().width, 600);
    // The colour is set on the text inside the subtitle, so the check goes one level further down.
    EXPECT_EQ(subtitle->first_child()->text_style().color, mv_ui::rgb(149, 156, 170));
}

}  // namespace
}  // namespace mv_gui
