// test-labels: unit
// The pages the root render builds itself, headless: Adjustments with and
// without rules, the Sources and engines pages, the device choice with its
// "For testing" panel, and the add-confirm bar's states.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_gui/shell_pages.hpp"
#include "../../window/tests/root_render_fixture.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::SectionKind;
using mv_formats::TomlValue;

// The file lists b before a, so cards that come out as a, b can only have been put in name order.
// There is no consumer, and one rule targets a single value while the other targets a group.
constexpr std::string_view kRulesConfig = R"([providers.demo]
type = "demo"

[adjustments.b]
targets = ["JawOpen"]

[adjustments.a]
targets = ["@mouth"]
multiplier = 1.5
)";

// The ids that start with `prefix`, in tree order.
void collect_ids(const mv_ui::Element& e, std::string_view prefix, std::vector<std::string>& out) {
    // A parent is taken before its children and siblings in their order, so the last id found is
    // the one drawn last. Ids that occur twice are kept twice.
    if (e.element_id().name.starts_with(prefix)) out.emplace_back(e.element_id().name);
    for (const mv_ui::Element* c = e.first_child(); c; c = c->next_sibling()) collect_ids(*c, prefix, out);
}

// Tests move to a page with `show` and then look elements up by id in the last drawn tree. An
// element pointer belongs to that tree: `show`, `click` and `is_primary` all draw frames, so look
// the element up again after calling them.
class shellpages : public RenderFixture {
protected:
    void show(Selection selection) {
        update([&](Root& root, mv_ui::Context<Root>& cx) { navigate(root, std::move(selection), cx); });
        // Navigation alone changes only the root's state; the lookups below read the drawn tree,
        // so they would still see the old page without this frame.
        driver.frame();
    }
    // The element whose own id is `id` (ids may hold "/"), anywhere.
    const mv_ui::Element* element(std::string_view id) {
        return driver.root() ? mv_ui::testing::find_id(*driver.root(), id) : nullptr;
    }
    std::string texts(std::string_view id) {
        const mv_ui::Element* e = element(id);
        if (!e) return "<none>";
        std::string out;
        mv_ui::testing::collect_texts(*e, out);
        return out;
    }
    std::vector<std::string> ids(std::string_view under, std::string_view prefix) {
        std::vector<std::string> out;
        if (const mv_ui::Element* e = element(under)) collect_ids(*e, prefix, out);
        return out;
    }
    // The rules whose cards are drawn, in order, by each card's switch.
    std::vector<std::string> cards() {
        std::vector<std::string> out;
        // The prefix is 8 characters long, so "rule-on-a" becomes "a". The switch's knob has an id
        // with the same start and would list its rule a second time, so it is skipped; names of
        // test rules must therefore not end in "-knob".
        for (const std::string& id : ids("adjustments", "rule-on-"))
            if (!id.ends_with("-knob")) out.push_back(id.substr(8));
        return out;
    }
    // Counts direct children only. A missing element also gives 0, which is why the tests assert
    // that the page's element exists before they expect it to be empty.
    size_t children(std::string_view id) {
        size_t n = 0;
        if (const mv_ui::Element* e = element(id))
            for (const mv_ui::Element* c = e->first_child(); c; c = c->next_sibling()) ++n;
        return n;
    }
    // Primary buttons are filled with the light accent, the others are not
    // (looked at unhovered, once colour changes have run).
    bool is_primary(std::string_view id) {
        driver.move_pointer({-1, -1});
        driver.frame();
        driver.run_animations(std::chrono::milliseconds(20));
        const mv_ui::Element* e = element(id);
        // A missing element and a fill that is not solid both count as not primary; the colour is
        // compared only once the fill is known to be solid.
        return e && e->style().background.kind == mv_ui::Fill::Kind::Solid &&
               e->style().background.color == kLightAccent;
    }
    // A left click at the middle of the element, then the frame it asks for.
    bool click(std::string_view id) {
        const mv_ui::Element* e = element(id);
        if (!e) return false;
        // The point comes from the bounds of the last frame and is copied before any event goes
        // in, so a redraw cannot move it. An element at x 100 that is 40 wide is clicked at x 120.
        // True means only that the element was there, not that something handled the click.
        const mv_ui::Point centre{e->bounds().x + e->bounds().width / 2, e->bounds().y + e->bounds().height / 2};
        driver.inject(mv_ui::MouseMove{centre, false, {}});
        driver.inject(mv_ui::MouseDown{centre, mv_ui::MouseButton::Left, 1, {}});
        driver.inject(mv_ui::MouseUp{centre, mv_ui::MouseButton::Left, 1, {}});
        driver.frame();
        return true;
    }
    std::string file() {
        std::ifstream in(dir / "mirava.toml");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};


TEST_F(shellpages, gui_shellpages_adjustments_page_states) {
    struct Case {
        const char* name;
        std::string_view config;
        bool runtime;
        const char* texts;  // of the page, "" for an empty page
        const char* button;  // "primary", "secondary" or "" for none
    };
    // The case with two rules has to stay last: the checks after the loop look at the page it
    // leaves behind.
    const Case cases[] = {
        {"no runtime", kRulesConfig, false, "", ""},
        {"no rule", kRenderConfig, true,
         "Adjustments|Make an expression stronger or weaker|Rules scale or offset a value before consumers get "
         "it.|New adjustment|You can also click any value on|Live",
         "primary"},
        {"two rules", kRulesConfig, true,
         "Adjustments|Make an expression stronger, weaker, start earlier or never fully close. Rules apply in name "
         "order; click any value on Live to tune it there.|\xEE\x9D\xAC|What a rule can target",
         "secondary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and root. The test framework has already run SetUp once
        // and will run TearDown once at the end, so this pair keeps the calls balanced.
        TearDown();
        SetUp();
        open(c.config);
        if (!c.runtime) r().runtime.reset();
        show(Selection::adjustments());
        ASSERT_TRUE(element("adjustments"));
        const std::string all = texts("adjustments");
        EXPECT_TRUE(all.starts_with(c.texts)) << all;
        // Every text starts with an empty one, so the comparison above proves nothing for this
        // case; the count of children is what shows that the page is empty.
        if (std::string_view(c.texts).empty()) {
            EXPECT_EQ(children("adjustments"), 0u);
        }
        if (std::string_view(c.button).empty()) {
            EXPECT_FALSE(element("new-rule"));
        } else {
            ASSERT_TRUE(element("new-rule"));
            EXPECT_EQ(is_primary("new-rule"), std::string_view(c.button) == "primary");
        }
    }
    // The cards come in name order whatever the file's order, between the
    // help toggle and the button.
    EXPECT_EQ(cards(), (std::vector<std::string>{"a", "b"}));
    // The link to Live belongs to the page without rules, so it must be gone once there are cards.
    EXPECT_FALSE(element("to-live"));
}

TEST_F(shellpages, gui_shellpages_adjustments_without_a_configuration_is_empty) {
    open(kRulesConfig, RunOverrides{{"consumers.vrchat.port=9001"}, false});
    // A value the override cannot be written into: the effective
    // configuration cannot be built.
    r().controller.store().set({"consumers"}, TomlValue(int64_t{1}));
    // Both pages keep their outer element and leave out what is inside it, so a lookup of the
    // container still succeeds when no effective configuration can be built.
    show(Selection::adjustments());
    ASSERT_TRUE(element("adjustments"));
    EXPECT_EQ(children("adjustments"), 0u);
    show(Selection::section_page("fusion"));
    EXPECT_TRUE(element("section"));
    EXPECT_FALSE(element("section-sources"));
}

TEST_F(shellpages, gui_shellpages_help_opens_above_the_cards_and_stays_open_across_pages) {
    open(kRulesConfig);
    show(Selection::adjustments());
    // The glyph before the label tells the state of the toggle: the closed one here differs from
    // the open one expected after the click.
    EXPECT_EQ(texts("target-help"), "\xEE\x9D\xAC|What a rule can target");
    EXPECT_EQ(cards().size(), 2u);
    ASSERT_TRUE(click("target-help"));
    EXPECT_TRUE(r().help_open);
    EXPECT_EQ(texts("target-help"), "\xEE\x9C\x8D|What a rule can target");
    const std::string all = texts("adjustments");
    const size_t toggle = all.find("What a rule can target");
    const size_t intro = all.find("Separate several with commas. Names are not case-sensitive.");
    const size_t last_row = all.find("EyeGazeX*, EyeGazeY*|gaze direction");
    // The bars make this match a whole text "a", the first card's name, and not the letter inside
    // some word of the help.
    const size_t first_card = all.find("|a|");
    EXPECT_LT(toggle, intro);
    EXPECT_LT(intro, last_row);
    EXPECT_LT(last_row, first_card) << all;

    // The open state is kept on the root and not on the page, so leaving for Live and coming back
    // must find the help as it was.
    show(Selection::live());
    show(Selection::adjustments());
    EXPECT_TRUE(r().help_open);
    EXPECT_NE(texts("adjustments").find("Separate several with commas."), std::string::npos);
    ASSERT_TRUE(click("target-help"));
    EXPECT_EQ(texts("adjustments").find("Separate several with commas."), std::string::npos);
}

TEST_F(shellpages, gui_shellpages_new_rule_writes_the_file_and_the_link_goes_to_live) {
    open(kRenderConfig);
    show(Selection::adjustments());
    ASSERT_TRUE(click("new-rule"));
    EXPECT_NE(file().find("[adjustments.adjustment]"), std::string::npos) << file();
    driver.frame();
    EXPECT_EQ(cards(), std::vector<std::string>{"adjustment"});
    // With one rule present the button turns secondary. This check also moves the pointer away and
    // draws frames, so the next click looks the button up afresh.
    EXPECT_FALSE(is_primary("new-rule"));
    ASSERT_TRUE(click("new-rule"));
    driver.frame();
    // The name "adjustment" is taken by the first rule, so the second gets a numbered one instead
    // of overwriting it.
    EXPECT_EQ(cards(), (std::vector<std::string>{"adjustment", "adjustment_2"}));

    // Each click above made one undo step, so two undos bring back the page without rules, the one
    // that offers the link. The frame after them is needed before the link can be found and
    // clicked.
    r().controller.undo(*runtime);
    r().controller.undo(*runtime);
    driver.frame();
    ASSERT_TRUE(click("to-live"));
    EXPECT_EQ(r().selection, Selection::live());
}

TEST_F(shellpages, gui_shellpages_section_pages) {
    open();
    show(Selection::section_page("fusion"));
    ASSERT_TRUE(element("section-sources"));
    const std::string sources = texts("section-sources");
    EXPECT_TRUE(sources.starts_with("Sources|Which provider the eyes and the lips come from.")) << sources;
    const size_t lip = sources.find("Lip models|Where lip models run. A provider's lip engine can choose differently.");
    EXPECT_NE(lip, std::string::npos) << sources;

    show(Selection::section_page("engines"));
    ASSERT_TRUE(element("section-engines"));
    EXPECT_TRUE(texts("section-engines").starts_with("Engines")) << texts("section-engines");

    // An unknown section and a missing runtime end the same way, with the container drawn and
    // nothing in it. The runtime check uses "fusion", which had content a moment ago, so only the
    // missing runtime can explain the empty page.
    show(Selection::section_page("nothing"));
    EXPECT_TRUE(element("section"));
    EXPECT_EQ(children("section"), 0u);

    r().runtime.reset();
    show(Selection::section_page("fusion"));
    EXPECT_TRUE(element("section"));
    EXPECT_EQ(children("section"), 0u);
}

TEST_F(shellpages, gui_shellpages_device_choice) {
    open();
    show(Selection::add_pick(SectionKind::Consumer));
    ASSERT_TRUE(element("add-consumer"));
    const std::string consumers = texts("add-consumer");
    EXPECT_TRUE(consumers.starts_with("Add a consumer|Where tracking is sent. Pick where it should go.|VRChat|"))
        << consumers;
    // VRChat is configured; Console is for testing only.
    EXPECT_NE(texts("device-VRChat").find("Added"), std::string::npos) << texts("device-VRChat");
    EXPECT_EQ(texts("device-Console").find("Added"), std::string::npos);
    // The two comparisons place the "For testing" heading between VRChat and Console. The bars
    // around the names keep a mention inside a longer text from counting.
    EXPECT_LT(consumers.find("|VRChat|"), consumers.find("For testing"));
    EXPECT_LT(consumers.find("For testing"), consumers.find("|Console|"));

    show(Selection::add_pick(SectionKind::Provider));
    ASSERT_TRUE(element("add-provider"));
    const std::string providers = texts("add-provider");
    EXPECT_TRUE(providers.starts_with("Add a provider|Where eye and face tracking comes from. Pick what you have."));
    const std::vector<std::string> rows = ids("add-provider", "device-");
    ASSERT_FALSE(rows.empty());
    // `ids` returns rows in tree order, so the last entry is the lowest row on the page.
    EXPECT_EQ(rows.back(), "device-Demo") << "the demo provider comes last, for testing";
    EXPECT_NE(std::find(rows.begin(), rows.end(), "device-iPhone / iPad (Live Link Face)"), rows.end());
    EXPECT_NE(texts("device-Demo").find("Added"), std::string::npos);
    EXPECT_NE(texts("device-Steam Frame").find("Eyes and lips"), std::string::npos) << texts("device-Steam Frame");
    EXPECT_NE(texts("device-VIVE Facial Tracker").find("|Lips"), std::string::npos);

    // "Added" still opens the add flow.
    ASSERT_TRUE(click("device-Demo"));
    EXPECT_EQ(r().selection, Selection::add_kind(SectionKind::Provider, "Demo"));
    // The click before this left the device choice, so the page has to be shown again before
    // another row can be clicked.
    show(Selection::add_pick(SectionKind::Provider));
    ASSERT_TRUE(click("device-iPhone / iPad (Live Link Face)"));
    // The device's label goes into the page key unchanged, slash included. Such ids are also why
    // `element` searches by an element's own id and not by a path.
    EXPECT_EQ(page_key(r().selection), "add:provider:iPhone / iPad (Live Link Face)");

    r().runtime.reset();
    show(Selection::add_pick(SectionKind::Provider));
    ASSERT_TRUE(element("add"));
    EXPECT_EQ(children("add"), 0u);
}

TEST(gui_shellpages_groups, only_groups_made_of_demo_or_console_are_for_testing) {
    auto group = [](std::vector<const char*> ids) {
        ModuleChoiceGroup g;
        // Console goes in under the provider section as well, so in these cases the ids alone
        // decide the answer.
        for (const char* id : ids) g.kinds.emplace_back(SectionKind::Provider, id, id, mv_formats::TomlTable{});
        return g;
    };
    EXPECT_TRUE(is_testing_group(group({"demo"})));
    EXPECT_TRUE(is_testing_group(group({"console"})));
    EXPECT_TRUE(is_testing_group(group({"demo", "console"})));
    // One kind that is not for testing is enough to make the whole group an ordinary one.
    EXPECT_FALSE(is_testing_group(group({"demo", "livelink"})));
    EXPECT_FALSE(is_testing_group(group({"vrchat"})));
    // An empty group needs its own case: a plain "all kinds are for testing" check would hold for
    // it, yet the answer must be false.
    EXPECT_FALSE(is_testing_group(group({})));
}

TEST_F(shellpages, gui_shellpages_add_confirm_bar_states) {
    struct Case {
        const char* name;
        SectionKind section;
        const char* label;
        std::optional<AddDraft> draft;
        const char* hint;  // "" for no bar
        // The add flow keeps a draft that fits the device and starts one
        // that does not.
        bool primary;
        float opacity;
    };
    using Settings = std::map<std::string, TomlValue>;
    const char* kMissing = "Fill in what is needed above first.";
    // The button has three looks. With no fitting kind picked it is faded to 0.45; with a required
    // setting missing it has full opacity but is not primary; when ready it is primary. An empty
    // text and a number both count as missing for "lip.model".
    const Case cases[] = {
        {"no such device", SectionKind::Provider, "Nothing", AddDraft{"livelink", {}}, "", false, 1},
        {"no way picked", SectionKind::Provider, "Steam Frame", AddDraft{"", {}},
         "Pick the one that matches your setup.", false, 0.45f},
        {"a kind of another device", SectionKind::Provider, "Steam Frame", AddDraft{"livelink", {}},
         "Pick the one that matches your setup.", false, 0.45f},
        {"nothing required", SectionKind::Provider, "iPhone / iPad (Live Link Face)", AddDraft{"livelink", {}},
         "It starts right away. Everything here can be changed later.", true, 1},
        {"already have one", SectionKind::Consumer, "VRChat", AddDraft{"vrchat", {}},
         "You already have one. This adds another.", true, 1},
        {"required, not typed", SectionKind::Provider, "VIVE Facial Tracker", AddDraft{"sranipal", {}}, kMissing,
         false, 1},
        {"required, emptied", SectionKind::Provider, "VIVE Facial Tracker",
         AddDraft{"sranipal", Settings{{"lip.model", TomlValue("")}}}, kMissing, false, 1},
        {"required, not a text", SectionKind::Provider, "VIVE Facial Tracker",
         AddDraft{"sranipal", Settings{{"lip.model", TomlValue(int64_t{3})}}}, kMissing, false, 1},
        {"required, typed", SectionKind::Provider, "VIVE Facial Tracker",
         AddDraft{"sranipal", Settings{{"lip.model", TomlValue("lip.onnx")}}},
         "It starts right away. Everything here can be changed later.", true, 1},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(Selection::add_kind(c.section, c.label));
        // The draft is set after `show`, because opening the page may start a draft of its own,
        // and before the frame that draws the bar from it.
        r().add_flow.add_draft = c.draft;
        driver.frame();
        const mv_ui::Element* button = element("add-confirm");
        if (std::string_view(c.hint).empty()) {
            EXPECT_FALSE(button);
            continue;
        }
        ASSERT_TRUE(button);
        EXPECT_EQ(texts("add-confirm"), std::string("Add ") + c.label);
        // The hint is drawn outside the button, so it is looked for in the texts of the whole
        // window.
        EXPECT_NE(texts("root").find(c.hint), std::string::npos);
        EXPECT_EQ(is_primary("add-confirm"), c.primary);
        // `is_primary` has drawn new frames since `button` was looked up, so the element is
        // fetched again here.
        EXPECT_EQ(element("add-confirm")->style().opacity, c.opacity);
        EXPECT_EQ(element("add-confirm")->style().cursor,
                  c.opacity < 1 ? mv_ui::Cursor::Default : mv_ui::Cursor::Pointer);
    }
}

TEST_F(shellpages, gui_shellpages_the_bar_and_the_add_step_agree_on_what_is_missing) {
    open();
    show(Selection::add_kind(SectionKind::Provider, "VIVE Facial Tracker"));
    // Opening the device's page is enough to start a draft with its kind filled in; the test picks
    // nothing itself.
    ASSERT_TRUE(r().add_flow.add_draft);
    EXPECT_EQ(r().add_flow.add_draft->kind, "sranipal");
    ASSERT_TRUE(element("add-confirm"));
    EXPECT_NE(texts("root").find("Fill in what is needed above first."), std::string::npos);

    // Still clickable: the add step refuses and names the field.
    ASSERT_TRUE(click("add-confirm"));
    // The refused click must leave no trace in the file, and the refusal is filed under "@adding."
    // plus the setting's path so that the right field can show it.
    EXPECT_EQ(file().find("sranipal"), std::string::npos) << file();
    ASSERT_TRUE(r().pending_text);
    EXPECT_EQ(r().pending_text->key, "@adding.lip.model");

    // The setting goes straight into the draft, past the text field, so a frame has to be drawn
    // before the bar can turn primary.
    r().add_flow.add_draft->settings["lip.model"] = TomlValue("lip.onnx");
    driver.frame();
    EXPECT_TRUE(is_primary("add-confirm"));
    ASSERT_TRUE(click("add-confirm"));
    EXPECT_NE(file().find("[providers.sranipal]"), std::string::npos) << file();
    // A successful add also moves the selection from the add page to the new instance.
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "sranipal"));
}

}  // namespace
}  // namespace mv_gui::testing
