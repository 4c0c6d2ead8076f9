// test-labels: unit
// The sidebar in the headless driver over a scripted runtime: every module
// state and capability status as dots, details and tracking lines; the
// counts and marks of the page entries; the sections and the byte order of
// the rows; one-line provider texts with their whole text as tooltip; the
// keys and presses that navigate.

#include "mv_gui/sidebar.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::Metric;
using mv_core::MetricValue;
using mv_core::ModuleState;
using mv_core::ModuleStatus;
using mv_core::SectionKind;
using mv_ui::Element;
using mv_ui::Rgba;
using mv_ui::rgb;

// Renders the sidebar from a configuration written to a temporary directory and a scripted
// runtime, then reads the element tree back as dots, texts and colours. A test changes the
// runtime's states, statuses or owners, or the root's selection, and the next frame shows the
// result, so a frame has to lie between a change and a lookup. Some helpers draw that frame
// themselves and others leave it to the caller. The expected colours are spelled out here as
// numbers, so a changed theme colour shows up as a failing test.
constexpr Rgba kIdle = rgb(95, 102, 118);
constexpr Rgba kStarting = rgb(180, 187, 200);
constexpr Rgba kActive = rgb(62, 207, 142);
constexpr Rgba kWarning = rgb(245, 165, 36);
constexpr Rgba kDanger = rgb(240, 86, 91);
constexpr Rgba kDim = rgb(122, 129, 144);
// The title colour of a disabled instance or one of an unknown kind. kDim, a little darker,
// belongs to second lines such as metrics and failure texts.
constexpr Rgba kMuted = rgb(149, 156, 170);
constexpr Rgba kText = rgb(236, 238, 243);

// One provider and one consumer. Their table names become part of the element ids, which is why
// the tests look for nav-provider:demo and nav-consumer:vrchat.
constexpr std::string_view kDemoConfig = R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
)";

// Gives the first n metrics of a fixed list, so n has to lie between 0 and 5. The order matters:
// the rows are expected to show the first three, here fps, rtt and drops.
std::vector<Metric> metrics(int n) {
    const std::vector<Metric> all = {{"fps", MetricValue::of_number(60)},
                                     {"rtt", MetricValue::of_milliseconds(12)},
                                     {"drops", MetricValue::of_number(0)},
                                     {"rate", MetricValue::of_rate(1500)},
                                     {"load", MetricValue::of_percent(5.6)}};
    return {all.begin(), all.begin() + n};
}

// A negative metric_count leaves the metrics unset, while 0 sets a report that has no metrics in
// it. A capability passed as nullopt has no status at all, which is not the same as an inactive
// one.
ProviderStatusEntry reported(std::optional<ModuleStatus> eye, std::optional<ModuleStatus> lip, int metric_count) {
    ProviderStatusEntry entry{std::move(eye), std::move(lip), std::nullopt};
    if (metric_count >= 0) entry.metrics = MetricsReport{{}, metrics(metric_count)};
    return entry;
}

// The texts of `e` and its descendants in tree order, with the last one's colour.
struct Texts {
    std::vector<std::string> texts;
    Rgba last_color{};
};
// Walks depth first, a parent before its children and siblings in order. Every text overwrites
// last_color, so the colour left at the end belongs to the last text. An element without any text
// leaves `out` as it was.
void collect(const Element& e, Texts& out) {
    if (e.kind() == Element::Kind::Text) {
        out.texts.emplace_back(e.text());
        out.last_color = e.text_style().color;
    }
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) collect(*c, out);
}

// The fixture. A test calls open() first, since that creates the root view, the scripted runtime
// behind it and the first frame. From then on the test scripts `runtime` or changes r() and looks
// at what is drawn.
class sidebar : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-sidebar-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // `pattern` holds the real directory name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        set_opaque_window(true);
    }
    void TearDown() override {
        // The view goes before the directory that holds its configuration file. Removal takes an
        // error code, so a directory that can't be deleted doesn't throw out of the teardown.
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Can be called repeatedly in one test: the old view is dropped, the file is overwritten and a
    // new store, runtime and view take their place. References or pointers taken from r() or
    // `runtime` before the call must not be used after it. An ASSERT that fails in here returns
    // from open alone, not from the test that called it.
    void open(std::string_view text = kDemoConfig) {
        root.reset();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load reads the file. Binary mode keeps the line ends as they are written in the
        // test.
        std::ofstream(dir / "mirava.toml", std::ios::binary | std::ios::trunc) << text;
        auto store = ConfigStore::load(dir / "mirava.toml", {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        // The raw pointer is taken before ownership moves into the view on the next line. It lets
        // a test script the runtime that the root now owns.
        runtime = fake.get();
        root = app.new_view<Root>(std::move(fake), store.release_value());
        // The lambda reads `root` anew on each frame, so changes made through r() show up without
        // setting the root again. The id "root" on the outer element is what the lookup paths
        // start with.
        driver.set_root([this](mv_ui::FrameContext&) -> Element& {
            return mv_ui::div()
                .id("root")
                .w_full()
                .h_full()
                .flex_row()
                .child(render_sidebar(root->get(), root->downgrade()));
        });
        driver.frame();
    }

    // Needs an earlier open(), as `root` is empty until then.
    Root& r() { return root->get(); }

    // A row or tracking line: its dot, the texts of its lines, the last
    // line's colour.
    struct Line {
        Rgba dot;
        std::vector<std::string> texts;
        Rgba last_color;
    };
    // Draws a frame first, so a caller can change the runtime and call this directly. A path that
    // isn't there records a failure with a dump of the tree and returns an empty Line, which lets
    // the remaining cases of a table still run.
    Line line(std::string_view path) {
        driver.frame();
        const auto found = driver.find(path);
        if (!found) {
            ADD_FAILURE() << "no " << path << "\n" << driver.dump();
            return {};
        }
        // Relies on the shape of a row: its first child wraps the dot and the next sibling holds
        // the lines of text. A change to that nesting in the sidebar has to be followed here and
        // in the title test.
        const Element* holder = found.value().element->first_child();
        Texts texts;
        collect(*holder->next_sibling(), texts);
        return {holder->first_child()->style().background.color, texts.texts, texts.last_color};
    }
    // Draws no frame, so the caller does that after a change. A missing path gives an empty list
    // and no failure, which then shows up in the comparison with the expected texts.
    std::vector<std::string> texts_of(std::string_view path) {
        const auto found = driver.find(path);
        Texts texts;
        if (found) collect(*found.value().element, texts);
        return texts.texts;
    }
    // Sets the tooltip delay to zero so that no real waiting is needed, and moves the pointer out
    // of the window afterwards so that the next case doesn't start with a tooltip open. nullopt
    // means that no tooltip appeared; an empty string means that one appeared without text.
    std::optional<std::string> tooltip_over(std::string_view path) {
        driver.runner().tooltips().set_delay(std::chrono::nanoseconds(0));
        driver.move_pointer(driver.centre_of(path).value());
        driver.frame();
        driver.frame();
        const auto tip = driver.find("root/tooltip");
        driver.move_pointer({-1, -1});
        driver.frame();
        if (!tip) return std::nullopt;
        Texts texts;
        collect(*tip.value().element, texts);
        return texts.texts.empty() ? std::string() : texts.texts.front();
    }
    // Ids of the list's instance rows, in order.
    std::vector<std::string> row_ids() {
        driver.frame();
        std::vector<std::string> ids;
        const auto list = driver.find("root/sidebar");
        for (const Element* c = list.value().element->first_child(); c; c = c->next_sibling()) {
            const std::string_view id = c->element_id().name;
            // The colon in the prefixes keeps out page entries such as nav-adjust and nav-sources,
            // and the add buttons start with another word. Direct children of the list are looked
            // at, not deeper ones.
            if (id.starts_with("nav-provider:") || id.starts_with("nav-consumer:")) ids.emplace_back(id);
        }
        return ids;
    }

    mv_ui::App app;
    // Holds on to `app`, so it is declared after it and destroyed before it. `root`, declared
    // last, goes first of all.
    mv_ui::HeadlessDriver driver{app, {800, 900}};
    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_ui::View<Root>> root;
};

TEST_F(sidebar, RowsShowEachModuleStateAndProviderStatus) {
    // A degraded status whose text starts with "pairing:" is shown as a wish for a code. Compare
    // the case with the text "noisy", where a degraded capability leaves the dot green and the
    // metrics in place.
    const ModuleStatus pairing = ModuleStatus::degraded("pairing: enter the code shown in the headset");
    struct Case {
        const char* what;
        SectionKind section;
        // nullopt puts no entry into the runtime's states, which is how a module that isn't
        // running looks to the sidebar.
        std::optional<ModuleState> state;
        std::optional<ProviderStatusEntry> statuses;
        Rgba dot;
        std::vector<std::string> texts;  // title, then the detail when there is one
        // Compared with the colour of the row's last text. A row without a detail has the title as
        // its last text, so those cases expect kText here.
        Rgba detail_color;
    };
    // The units come from the kind of metric: milliseconds get " ms", plain numbers get nothing.
    // The case with five metrics expects this same string, so rate and load are left out there.
    const std::string three = "fps 60 \u00b7 rtt 12 ms \u00b7 drops 0";
    // For a running provider one active or degraded capability is enough for a green dot; starting
    // together with lost gives the starting colour. A pairing wish wins over both the metrics and
    // a failed state. A failure shows what follows its last colon with a capital first letter:
    // "sending: network unreachable" becomes "Network unreachable". Control characters turn into
    // blanks one for one, so an escape character before a blank leaves two blanks.
    const Case cases[] = {
        {"not running", SectionKind::Provider, std::nullopt, std::nullopt, kIdle, {"Demo"}, kText},
        {"starting", SectionKind::Provider, ModuleState::starting(), std::nullopt, kStarting, {"Demo"}, kText},
        {"running, nothing reported yet", SectionKind::Provider, ModuleState::running(), std::nullopt, kStarting,
         {"Demo"}, kText},
        {"running, eyes active, three metrics", SectionKind::Provider, ModuleState::running(),
         reported(ModuleStatus::active(), std::nullopt, 3), kActive, {"Demo", three}, kDim},
        {"running, lips degraded, five metrics show three", SectionKind::Provider, ModuleState::running(),
         reported(std::nullopt, ModuleStatus::degraded("noisy"), 5), kActive, {"Demo", three}, kDim},
        {"running, no metrics", SectionKind::Provider, ModuleState::running(),
         reported(ModuleStatus::active(), ModuleStatus::active(), 0), kActive, {"Demo"}, kText},
        {"running, starting and lost, metrics still show", SectionKind::Provider, ModuleState::running(),
         reported(ModuleStatus::starting(), ModuleStatus::lost("gone"), 3), kStarting, {"Demo", three}, kDim},
        {"pairing wanted while running", SectionKind::Provider, ModuleState::running(), reported(pairing, std::nullopt, 3),
         kWarning, {"Demo", "Wants a pairing code"}, kWarning},
        {"pairing wanted whatever the state", SectionKind::Provider, ModuleState::failed("x", {}),
         reported(std::nullopt, pairing, -1), kWarning, {"Demo", "Wants a pairing code"}, kWarning},
        {"failed: the text after the last colon", SectionKind::Provider,
         ModuleState::failed("Varjo system not available: is Varjo Base running with the headset connected?", {}),
         std::nullopt, kDanger, {"Demo", "Is Varjo Base running with the headset connected?"}, kDim},
        {"failed without a colon", SectionKind::Provider, ModuleState::failed("socket closed", {}), std::nullopt,
         kDanger, {"Demo", "Socket closed"}, kDim},
        {"failed with control characters", SectionKind::Provider,
         ModuleState::failed("link: bad\nframe\tfrom\x1b peer", {}), std::nullopt, kDanger,
         {"Demo", "Bad frame from  peer"}, kDim},
        {"stopped", SectionKind::Provider, ModuleState::stopped(), std::nullopt, kIdle, {"Demo"}, kText},
        {"stopping, stuck", SectionKind::Provider, ModuleState::stopping(), std::nullopt, kWarning,
         {"Demo", "Stopping (stuck)"}, kDim},
        {"off, disabled", SectionKind::Provider, ModuleState::off("disabled"), std::nullopt, kIdle, {"Demo"}, kText},
        {"off, not used", SectionKind::Provider, ModuleState::off(std::string(kNotUsedReason)), std::nullopt, kIdle,
         {"Demo", "Not used (fusion gives it nothing to do)"}, kDim},
        {"consumer running", SectionKind::Consumer, ModuleState::running(), std::nullopt, kActive, {"VRChat (OSC)"}, kText},
        {"consumer failed", SectionKind::Consumer, ModuleState::failed("sending: network unreachable", {}),
         std::nullopt, kDanger, {"VRChat (OSC)", "Network unreachable"}, kDim},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool provider = c.section == SectionKind::Provider;
        const ModuleKey key = provider ? ModuleKey::provider("demo") : ModuleKey::consumer("vrchat");
        // All cases share one open root, so both maps are emptied to keep the previous case from
        // showing through.
        runtime->states.clear();
        runtime->statuses.clear();
        if (c.state) runtime->states[key] = *c.state;
        // Statuses are keyed by the plain instance name, states by a ModuleKey that also carries
        // the section.
        if (c.statuses) runtime->statuses["demo"] = *c.statuses;
        const Line row = line("root/sidebar/nav-" + key.text());
        EXPECT_EQ(row.dot, c.dot);
        EXPECT_EQ(row.texts, c.texts);
        EXPECT_EQ(row.last_color, c.detail_color);
    }
}

// The title's colour tells the configuration's condition, independent of the dot: red for the
// consumer whose port is 0, muted for a disabled provider and for a kind that doesn't exist.
TEST_F(sidebar, TitlesTellProblemsDisabledAndUnknownKinds) {
    open(R"([providers.demo]
type = "demo"

[providers.off]
type = "demo"
enabled = false

[providers.gone]
type = "nosuchkind"

[consumers.vrchat]
type = "vrchat"
port = 0
)");
    struct Case {
        const char* path;
        Rgba title;
    };
    const Case cases[] = {{"root/sidebar/nav-provider:demo", kText},
                          {"root/sidebar/nav-provider:off", kMuted},
                          {"root/sidebar/nav-provider:gone", kMuted},
                          {"root/sidebar/nav-consumer:vrchat", kDanger}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        driver.frame();
        const auto found = driver.find(c.path);
        ASSERT_TRUE(found);
        // Steps past the dot's holder to the text column and takes its first line. Collecting the
        // whole column would give the colour of a detail line wherever a row has one.
        const Element* title = found.value().element->first_child()->next_sibling()->first_child();
        Texts texts;
        collect(*title, texts);
        EXPECT_EQ(texts.last_color, c.title);
    }
    // Sets the selection directly, without a click. The selected row is told by the weight of its
    // title, read from the text element inside the title line.
    r().selection = Selection::instance(SectionKind::Provider, "demo");
    driver.frame();
    const Element* title =
        driver.find("root/sidebar/nav-provider:demo").value().element->first_child()->next_sibling()->first_child();
    EXPECT_EQ(title->first_child()->text_style().weight, 500);
}

TEST_F(sidebar, TrackingLinesShowTheSettledStatusAndTheOwnersFailure) {
    struct Case {
        const char* what;
        ModuleStatus shown;
        // The instance name of the provider that fusion has picked for the eyes. "elsewhere" names
        // one that isn't in the configuration, and the line then reads as if there were no owner.
        std::optional<std::string> owner;
        std::optional<ModuleState> owner_state;
        Rgba dot;
        std::vector<std::string> texts;
        Rgba second_color;
        std::optional<std::string> tooltip;
    };
    // Two colons, to show that the tooltip gives the failure in full while the line itself says
    // just "Can't start".
    const ModuleState failed = ModuleState::failed("demo: device gone: unplugged", {});
    // The owner's failure replaces a lost or inactive status, but an active one stays as it is:
    // tracking that works counts for more than the failed state. Starting, degraded and lost lines
    // repeat their text as a tooltip; off and tracking have none unless the owner failed. A line
    // break in a reason becomes a blank in the line and stays a break in the tooltip.
    const Case cases[] = {
        {"no owner", ModuleStatus::inactive(), std::nullopt, std::nullopt, kIdle, {"Eyes", "No source", "Off"}, kDim,
         std::nullopt},
        {"owner not configured", ModuleStatus::inactive(), "elsewhere", std::nullopt, kIdle,
         {"Eyes", "No source", "Off"}, kDim, std::nullopt},
        {"starting", ModuleStatus::starting(), "demo", ModuleState::running(), kStarting,
         {"Eyes", "Demo", "Starting"}, kStarting, "Starting"},
        {"active", ModuleStatus::active(), "demo", ModuleState::running(), kActive, {"Eyes", "Demo", "Tracking"}, kDim,
         std::nullopt},
        {"degraded", ModuleStatus::degraded("low light"), "demo", ModuleState::running(), kWarning,
         {"Eyes", "Demo", "Degraded: low light"}, kWarning, "Degraded: low light"},
        {"lost", ModuleStatus::lost("no frames"), "demo", ModuleState::running(), kDanger,
         {"Eyes", "Demo", "Lost: no frames"}, kDanger, "Lost: no frames"},
        {"owner failed, lost", ModuleStatus::lost("no frames"), "demo", failed, kDanger,
         {"Eyes", "Demo", "Can't start"}, kDanger, "demo: device gone: unplugged"},
        {"owner failed, off", ModuleStatus::inactive(), "demo", failed, kDanger, {"Eyes", "Demo", "Can't start"},
         kDanger, "demo: device gone: unplugged"},
        {"owner failed but active again", ModuleStatus::active(), "demo", failed, kActive,
         {"Eyes", "Demo", "Tracking"}, kDim, std::nullopt},
        {"a reason on many lines", ModuleStatus::degraded("line one\nline two"), "demo", ModuleState::running(),
         kWarning, {"Eyes", "Demo", "Degraded: line one line two"}, kWarning, "Degraded: line one\nline two"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Index 0 is the eyes, drawn as tracking#0, and index 1 the lips. The settled status is
        // written straight into the root, so the cases don't depend on how long a status takes to
        // settle.
        r().shown_status[0].shown = c.shown;
        runtime->fixed_owners = FusionOwners{c.owner, std::nullopt};
        runtime->states.clear();
        // A case with an owner_state must name an owner too, since the owner's name makes the key.
        if (c.owner_state) runtime->states[ModuleKey::provider(*c.owner)] = *c.owner_state;
        const Line eyes = line("root/tracking#0");
        EXPECT_EQ(eyes.dot, c.dot);
        EXPECT_EQ(eyes.texts, c.texts);
        EXPECT_EQ(eyes.last_color, c.second_color);
        EXPECT_EQ(tooltip_over("root/tracking#0"), c.tooltip);
    }

    // A click goes to the owner's page, or to the Sources page without one.
    runtime->fixed_owners = FusionOwners{std::nullopt, std::string("demo")};
    driver.frame();
    // The lips' status was never set, so the line has an owner and still says "Off".
    EXPECT_EQ(line("root/tracking#1").texts, (std::vector<std::string>{"Lips", "Demo", "Off"}));
    ASSERT_TRUE(driver.click("root/tracking#1"));
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "demo"));
    ASSERT_TRUE(driver.click("root/tracking#0"));
    // The page that the sidebar calls Sources goes by the id "fusion" in a selection.
    EXPECT_EQ(r().selection, Selection::section_page("fusion"));
}

TEST_F(sidebar, EntriesCountRulesAndMarkProblems) {
    struct Case {
        const char* what;
        std::string config;
        bool edit_breaks = false;  // an edit after which the values no longer build
        // The texts expected in the two entries: the label, then a count or the mark "!" when
        // there is one.
        std::vector<std::string> adjust, sources;
    };
    // Ends with a line break, so a case can append a further table directly.
    const std::string rules = R"([adjustments.a]
targets = ["JawOpen"]
[adjustments.b]
targets = ["JawOpen"]
)";
    // Zero rules show no number, and a problem in a rule takes the place of the count. Problems
    // under fusion or engines mark Sources; the match is on the whole name, so fusionx doesn't
    // count. A problem in a provider marks neither entry, as it belongs to that provider's row.
    const Case cases[] = {
        {"no rule", "", false, {"Adjustments"}, {"Sources"}},
        {"two rules", rules, false, {"Adjustments", "2"}, {"Sources"}},
        {"a rule with a problem", rules + "[adjustments.c]\ntargets = [\"Nope\"]\n", false,
         {"Adjustments", "!"}, {"Sources"}},
        {"a fusion problem", rules + "[fusion]\ntick_hz = 0\n", false, {"Adjustments", "2"},
         {"Sources", "!"}},
        {"an engines problem", "engines = 3\n", false, {"Adjustments"}, {"Sources", "!"}},
        {"a section that only begins like fusion", "fusionx = 1\n", false, {"Adjustments"}, {"Sources"}},
        {"a provider problem", "[providers.demo]\ntype = \"demo\"\nrate_hz = \"fast\"\n", false,
         {"Adjustments"}, {"Sources"}},
        {"edited values that do not build: the running rules, no marks",
         rules + "[adjustments.c]\ntargets = [\"Nope\"]\n[fusion]\ntick_hz = 0\n", true, {"Adjustments", "3"},
         {"Sources"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.config);
        // The override sets a key inside fusion, and the edit then turns fusion into a string, so
        // the override has no table to go into. The loaded rules still count as 3, and the bad
        // target and tick_hz go unmarked.
        if (c.edit_breaks) {
            r().controller.store().overrides.entries.push_back("fusion.tick_hz=50");
            r().controller.store().set({"fusion"}, mv_formats::TomlValue(std::string("not a table")));
        }
        driver.frame();
        EXPECT_EQ(texts_of("root/sidebar/nav-adjust"), c.adjust);
        EXPECT_EQ(texts_of("root/sidebar/nav-sources"), c.sources);
    }
}

TEST_F(sidebar, SectionsListInstancesInByteOrderOrSayNoneYet) {
    // With no instances both sections still appear, each with its own sentence in place of rows.
    open("");
    EXPECT_EQ(row_ids(), std::vector<std::string>{});
    const auto list = texts_of("root/sidebar");
    EXPECT_NE(std::find(list.begin(), list.end(), std::string(kNoProvidersYet)), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), std::string(kNoConsumersYet)), list.end());
    EXPECT_EQ(texts_of("root/brand"), std::vector<std::string>{"mirava"});

    open(R"([providers.demo_2]
type = "demo"
[providers.demo]
type = "demo"
[providers.demo_10]
type = "demo"
[consumers.vrchat]
type = "vrchat"
)");
    // The file lists demo_2 first. Comparing bytes puts demo before its longer namesakes, and
    // demo_10 before demo_2 because '1' sorts below '2'; there is no sorting by number. Consumers
    // follow the providers.
    EXPECT_EQ(row_ids(), (std::vector<std::string>{"nav-provider:demo", "nav-provider:demo_10",
                                                   "nav-provider:demo_2", "nav-consumer:vrchat"}));
    // The title is made from the instance name here, with the underscore as a blank and a capital
    // first letter.
    EXPECT_EQ(line("root/sidebar/nav-provider:demo_10").texts, std::vector<std::string>{"Demo 10"});
}

TEST_F(sidebar, AProvidersLongTextIsOneLineAndTheTooltipHoldsAllOfIt) {
    open();
    std::string reason = "unreachable: ";
    // Forty rounds of 17 characters after a prefix of 13 make 693, far more than a row can hold.
    // The text's one colon is in the prefix, so the row starts with the first "peer said".
    for (int i = 0; i < 40; ++i) reason += "peer said\r\nhello ";
    runtime->states[ModuleKey::provider("demo")] = ModuleState::failed(reason, {});
    const Line row = line("root/sidebar/nav-provider:demo");
    // An ASSERT, since the checks below index the second text.
    ASSERT_EQ(row.texts.size(), 2u);
    // The carriage return and the line feed each become a blank, hence two blanks before "hello".
    EXPECT_TRUE(row.texts[1].starts_with("Peer said  hello peer said"));
    EXPECT_TRUE(row.texts[1].ends_with("\u2026"));
    EXPECT_EQ(row.texts[1].find('\n'), std::string::npos);
    // The tooltip keeps the prefix and the line breaks that the row leaves out.
    EXPECT_EQ(tooltip_over("root/sidebar/nav-provider:demo"), reason);
}

// A provider's text is shown as it came, but none of its characters may
// steer the rest of the line: control characters and the bidirectional
// embeddings, overrides and isolates become blanks.
TEST(one_line_text, BlanksControlAndBidirectionalFormattingCharacters) {
    // A character is replaced by one blank, not removed, whatever its length in bytes: the
    // override takes three bytes in UTF-8 and gives a single blank, which with the one before it
    // makes two. Four embedding characters and a blank make five.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain text", "plain text"},
        {"a\tb\nc", "a b c"},
        {"name \u202Etxt.exe", "name  txt.exe"},                   // right-to-left override
        {"\u202A\u202B\u202C\u202D x", "     x"},               // embeddings, pop
        {"\u2066a\u2067b\u2068c\u2069", " a b c "},             // isolates
        {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},  // right-to-left letters themselves stay
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(one_line(text), shown) << text;
}

TEST_F(sidebar, PressesKeysAndAddButtonsNavigate) {
    open();
    ASSERT_TRUE(driver.click("root/sidebar/nav-provider:demo"));
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "demo"));

    // A right press does nothing; a left press navigates before the release.
    const auto consumer = driver.centre_of("root/sidebar/nav-consumer:vrchat").value();
    driver.inject(mv_ui::MouseDown{consumer, mv_ui::MouseButton::Right, 1, {}});
    driver.inject(mv_ui::MouseUp{consumer, mv_ui::MouseButton::Right, 1, {}});
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "demo"));
    // The selection is checked between press and release, which a plain click couldn't tell apart.
    driver.inject(mv_ui::MouseDown{consumer, mv_ui::MouseButton::Left, 1, {}});
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Consumer, "vrchat"));
    driver.inject(mv_ui::MouseUp{consumer, mv_ui::MouseButton::Left, 1, {}});

    // Inside the list Down and Up walk the focus stops; Enter opens the
    // focused row's page.
    ASSERT_TRUE(driver.click("root/sidebar/nav-live"));
    // The click has put the focus on nav-live, where the walk starts.
    driver.frame();
    std::vector<std::string> walked;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(driver.press_key("down"));
        driver.frame();
        // The name is copied into a string at once, because the next round draws a new frame. The
        // frame before it lets the lookup see where the key moved the focus.
        walked.emplace_back(driver.dispatcher().focused_element()->element_id().name);
    }
    // An add button comes before the rows of its section, so the fifth step lands on add-Consumers
    // and not yet on the vrchat row.
    EXPECT_EQ(walked, (std::vector<std::string>{"nav-adjust", "nav-sources", "add-Providers", "nav-provider:demo",
                                                "add-Consumers"}));
    ASSERT_TRUE(driver.press_key("up"));
    driver.frame();
    EXPECT_EQ(driver.dispatcher().focused_element()->element_id().name, "nav-provider:demo");
    // Walking moves the focus and leaves the selection alone: the live page is still selected
    // until Enter is pressed.
    EXPECT_EQ(r().selection, Selection::live());
    ASSERT_TRUE(driver.press_key("enter"));
    EXPECT_EQ(r().selection, Selection::instance(SectionKind::Provider, "demo"));

    // The add buttons go to the kinds and show it, each for its own section.
    ASSERT_TRUE(driver.click("root/sidebar/add-Consumers"));
    EXPECT_EQ(r().selection, Selection::add_pick(SectionKind::Consumer));
    // A kind already picked marks the add button of its section as well, not just the page where
    // kinds are picked.
    r().selection = Selection::add_kind(SectionKind::Provider, "demo");
    driver.run_animations(std::chrono::milliseconds(16));
    EXPECT_EQ(driver.find("root/sidebar/add-Providers").value().style->background.color, white_alpha(23));
    // The other section's button must not carry the highlight, so its alpha has to differ from 23
    // of 255.
    EXPECT_NE(driver.find("root/sidebar/add-Consumers").value().style->background.color.a, 23.0f / 255.0f);
}

TEST_F(sidebar, IsEmptyWithoutARuntime) {
    open();
    // The runtime is moved out, not destroyed, so it lives until the end of the test while the
    // root has none. The sidebar then draws neither the brand nor the list.
    auto quitting = std::move(r().runtime);
    driver.frame();
    EXPECT_FALSE(driver.find("root/brand"));
    EXPECT_FALSE(driver.find("root/sidebar"));
}

}  // namespace
}  // namespace mv_gui::testing
