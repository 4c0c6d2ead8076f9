// The instance page's tables without drawing: the status line's first
// match, the capability rows with their usage notes, the setup card, the
// age of link metrics, the description, the problems listed and the raw
// settings of a kind this build lacks.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/instance_status.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

using mv_core::ModuleState;
using mv_core::ModuleStatus;
using namespace std::chrono_literals;

// Each test feeds a hand-made live state into build_instance_view and compares the plain strings,
// colours and enums that come back, so no window is needed. SetUp parses kConfig into config
// against a registry, view() picks one instance from it, and with_state() supplies the module
// state and the status record. The live state is independent of the config, so a test can pair a
// disabled or unknown section with any runtime state. Tests that need other input change config or
// the live state and then call view() again, since a view is built from what they hold at that
// moment.
constexpr std::string_view kConfig = R"(
[providers.baballonia]
type = "baballonia"

[providers.face]
type = "baballonia"
port = 8890

[providers.off]
type = "baballonia"
enabled = false

[providers.demo]
type = "demo"

[providers.mystery]
type = "gadget"
host = "10.0.0.2"
pair_code = "123456"
token = "abc"
nested = { pair_code = "654321", keep = 1 }

[consumers.vrchat]
type = "vrchat"
)";

class gui_instance_status : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an empty
    // config. The registry member is initialised before SetUp is called, so it can be dereferenced
    // here.
    void SetUp() override {
        auto table = mv_formats::parse_toml_document(kConfig);
        ASSERT_TRUE(table.ok());
        config = Config::parse(*table, *registry);
    }

    // Only the name "vrchat" is looked up among the consumers; every other name goes to the
    // providers. A name missing from the config throws from at() and fails the test.
    InstanceView view(std::string_view name, const InstanceLiveState& live, bool open = false) {
        const auto& instances = name == "vrchat" ? config.consumers : config.providers;
        return build_instance_view(config, instances.at(std::string(name)), *registry, live, open);
    }

    std::shared_ptr<const mv_core::ModuleRegistry> registry = testing::registry_with_pairing();
    Config config;
};

// Owners and the clock keep their defaults. A test that checks usage notes or the age of metrics
// has to set live.owners or live.now itself.
InstanceLiveState with_state(std::optional<ModuleState> state, std::optional<ProviderStatusEntry> record = {}) {
    InstanceLiveState live;
    live.state = std::move(state);
    live.statuses = std::move(record);
    return live;
}

// The three slots are the eye status, the lip status and the metrics report, in that order. Lips
// are left empty, and one active capability is enough for the line "Running".
ProviderStatusEntry eyes_active() { return {ModuleStatus::active(), std::nullopt, std::nullopt}; }

TEST_F(gui_instance_status, StatusLineTakesTheFirstMatchAndColoursOnlyFailuresAndStuckStops) {
    struct Case {
        const char* name;
        std::optional<ModuleState> state;
        std::optional<ProviderStatusEntry> record;
        std::string line;
        mv_ui::Rgba color;
    };
    // The first row gives a disabled section a running state and active eyes, yet expects "Off":
    // the config outranks the runtime. The kind's display name is added for "face" and "off",
    // whose keys differ from their type, but not for "baballonia". The demo row expects the
    // state's own text with a capital first letter instead of "Can't start yet".
    const Case cases[] = {
        {"off", ModuleState::running(), eyes_active(), "Off \xC2\xB7 Project Babble (Baballonia)", kMutedColor},
        {"baballonia", std::nullopt, std::nullopt, "Not running", kMutedColor},
        {"baballonia", ModuleState::off("disabled"), std::nullopt, "Off", kMutedColor},
        {"baballonia", ModuleState::off("no lip model"), std::nullopt, "Off: no lip model", kMutedColor},
        {"baballonia", ModuleState::starting(), std::nullopt, "Starting", kMutedColor},
        {"baballonia", ModuleState::running(), std::nullopt, "Waiting for data", kMutedColor},
        {"baballonia", ModuleState::running(), ProviderStatusEntry{ModuleStatus::starting(), {}, {}},
         "Waiting for data", kMutedColor},
        {"baballonia", ModuleState::running(), eyes_active(), "Running", kMutedColor},
        {"baballonia", ModuleState::failed("bind 0.0.0.0:8888: Address in use.", 2s), std::nullopt,
         "Can't start yet", kDangerColor},
        {"baballonia", ModuleState::stopping(), std::nullopt, "Stopping (stuck)", kAmberColor},
        {"face", ModuleState::running(), eyes_active(), "Running \xC2\xB7 Project Babble (Baballonia)", kMutedColor},
        {"vrchat", ModuleState::running(), std::nullopt, "Running", kMutedColor},
        {"vrchat", ModuleState::failed("send: refused", 4s), std::nullopt, "Can't start yet", kDangerColor},
        {"demo", ModuleState::failed("boom", 4s), std::nullopt,
         "F" + mv_core::to_string(ModuleState::failed("boom", 4s)).substr(1), kDangerColor},
        {"mystery", std::nullopt, std::nullopt, "Not running \xC2\xB7 gadget: not in this build", kMutedColor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.line);
        const InstanceView shown = view(c.name, with_state(c.state, c.record));
        EXPECT_EQ(shown.status_line, c.line);
        EXPECT_EQ(shown.status_color, c.color);
    }
}

TEST_F(gui_instance_status, CapabilityRowsReadTheRecordAndNameWhoFeedsEachCapability) {
    InstanceLiveState live = with_state(ModuleState::running(),
                                        ProviderStatusEntry{ModuleStatus::degraded("pairing: code needed"),
                                                            ModuleStatus::lost("no packets\nfor 2 s"), std::nullopt});
    // Owners use the same index as the capabilities: 0 for eyes, 1 for lips. Here this instance
    // feeds the eyes and "face" feeds the lips.
    live.owners = {"baballonia", "face"};
    const InstanceView shown = view("baballonia", live);
    ASSERT_EQ(shown.capabilities.size(), 2u);
    // A degraded capability still counts as receiving, even while it waits for a code; the lost
    // one below does not.
    EXPECT_EQ(shown.capabilities[0].status, "Waiting for the pairing code");
    EXPECT_EQ(shown.capabilities[0].dot, kAmberColor);
    EXPECT_EQ(shown.capabilities[0].usage, "In use");
    EXPECT_TRUE(shown.capabilities[0].receiving);
    // The line break in the reason becomes a space, which keeps the status on one line.
    EXPECT_EQ(shown.capabilities[1].status, "Lost: no packets for 2 s");
    EXPECT_EQ(shown.capabilities[1].dot, kDangerColor);
    EXPECT_EQ(shown.capabilities[1].usage, "Not used. Lips come from face");
    EXPECT_FALSE(shown.capabilities[1].receiving);
    // Receiving through the eyes: no card, the steps behind the disclosure.
    EXPECT_EQ(shown.steps, SetupSteps::Disclosure);

    // Without an owner the note stops at "Not used". An owner whose key equals its type is called
    // by its display name, so "demo" reads "Demo", while "face" above kept its key.
    live.owners = {std::nullopt, "demo"};
    const InstanceView other = view("baballonia", live);
    EXPECT_EQ(other.capabilities[0].usage, "Not used");
    EXPECT_EQ(other.capabilities[1].usage, "Not used. Lips come from Demo");

    // A disabled provider has no band at all.
    EXPECT_TRUE(view("off", live).capabilities.empty());
    // Nor has a consumer.
    EXPECT_TRUE(view("vrchat", with_state(ModuleState::running())).capabilities.empty());
}

TEST_F(gui_instance_status, SetupCardWhileNothingArrivesAndTheCauseOfAFailure) {
    // Running without any record means nothing has arrived, so the steps stand open as a card and
    // the capability rows are still built, with a pale dot.
    const InstanceView waiting = view("baballonia", with_state(ModuleState::running()));
    EXPECT_EQ(waiting.steps, SetupSteps::Card);
    ASSERT_FALSE(waiting.capabilities.empty());
    EXPECT_EQ(waiting.capabilities[0].status, "Waiting for data");
    EXPECT_EQ(waiting.capabilities[0].dot, kPaleColor);

    const InstanceView failed =
        view("baballonia", with_state(ModuleState::failed("baballonia: bind udp 0.0.0.0:8888: address in use.", 2s)));
    EXPECT_EQ(failed.steps, SetupSteps::FailedCard);
    // Only the last piece of the error is kept, with its full stop dropped and its first letter
    // raised; the sentence about retrying follows it.
    EXPECT_EQ(failed.failure, "Address in use. It tries again every few seconds.");

    // Switched off: the steps wait behind the disclosure.
    EXPECT_EQ(view("off", with_state(std::nullopt)).steps, SetupSteps::Disclosure);
    // No steps for a kind without any, nor for one this build lacks.
    EXPECT_EQ(view("mystery", with_state(std::nullopt)).steps, SetupSteps::None);
}

TEST(gui_instance_text, FailureCauseIsTheLastPieceWithoutItsFullStops) {
    EXPECT_EQ(failure_cause("a: b: port taken..."), "Port taken");
    EXPECT_EQ(failure_cause("no colon here."), "No colon here");
    // A text that ends in a separator gives an empty cause rather than falling back to an earlier
    // piece.
    EXPECT_EQ(failure_cause("ends with: "), "");
    // The first letter can be several bytes long in UTF-8, so raising only the first byte would
    // not pass here.
    EXPECT_EQ(failure_cause("über: ärger"), "Ärger");
}

TEST_F(gui_instance_status, MetricsGoDimOnlyAfterThreeSecondsEvenWhenSwitchedOff) {
    const mv_core::Instant stamped{std::chrono::seconds(100)};
    ProviderStatusEntry record{std::nullopt, std::nullopt,
                               MetricsReport{stamped, {{"packets", mv_core::MetricValue::of_rate(1500)},
                                                       {"latency", mv_core::MetricValue::of_milliseconds(43)}}}};
    // Being switched off removes the capability rows but not the metrics, so both instances must
    // give the same result.
    for (const char* name : {"baballonia", "off"}) {
        SCOPED_TRACE(name);
        InstanceLiveState live = with_state(ModuleState::running(), record);
        // The limit is inclusive: at an age of exactly 3 s the value is fresh, and at 3001 ms it
        // is stale.
        live.now = stamped + 3s;
        const InstanceView fresh = view(name, live);
        ASSERT_EQ(fresh.metrics.size(), 2u);
        EXPECT_EQ(fresh.metrics[0].name, "packets");
        EXPECT_EQ(fresh.metrics[0].value, "1.5k/s");
        EXPECT_FALSE(fresh.metrics[0].stale);
        live.now = stamped + 3s + 1ms;
        EXPECT_TRUE(view(name, live).metrics[1].stale);
    }
}

TEST(gui_instance_text, DescriptionIsTheSummaryWithStepsElseTheFirstSentenceWithMore) {
    mv_core::ModuleDescriptor kind(mv_core::SectionKind::Provider, "gadget", "Gadget", {});
    // With neither a description nor a summary there is no value at all, rather than an empty
    // text.
    EXPECT_FALSE(instance_description(kind, false));

    kind.description = "Reads the gadget. Needs its app (v2.1) running.";
    auto closed = instance_description(kind, false);
    auto open = instance_description(kind, true);
    ASSERT_TRUE(closed && open);
    EXPECT_EQ(closed->text, "Reads the gadget.");
    EXPECT_TRUE(closed->has_more);
    EXPECT_EQ(open->text, "Reads the gadget. Needs its app (v2.1) running.");
    // has_more stays true when the text is open: it tells that a longer text exists, not that some
    // of it is hidden now.
    EXPECT_TRUE(open->has_more);

    kind.description = "One sentence only.";
    EXPECT_FALSE(instance_description(kind, false)->has_more);

    kind.summary = "The gadget's eyes.";
    EXPECT_EQ(instance_description(kind, true)->text, "One sentence only.");  // no steps: the summary is not used
    // Setup steps bring the summary into use. It then replaces the description and offers nothing
    // more to open.
    kind.setup_steps = {"Plug it in."};
    closed = instance_description(kind, false);
    EXPECT_EQ(closed->text, "The gadget's eyes.");
    EXPECT_FALSE(closed->has_more);
}

TEST_F(gui_instance_status, OnlyTheInstancesOwnProblemsAreListed) {
    auto& instance = config.providers.at("baballonia");
    // Only a path equal to the instance's own is listed. The second entry lies below it and the
    // third merely begins with the same characters, so a plain prefix test would wrongly let both
    // in.
    instance.problems = {{"providers.baballonia", "two instances listen on port 8888"},
                         {"providers.baballonia.port", "out of range"},
                         {"providers.baballonia2", "not this one"}};
    const InstanceView shown = view("baballonia", with_state(std::nullopt));
    ASSERT_EQ(shown.problems.size(), 1u);
    EXPECT_EQ(shown.problems[0], "two instances listen on port 8888");
}

TEST_F(gui_instance_status, UnknownKindShowsItsSettingsWithSecretsMasked) {
    const InstanceView shown = view("mystery", with_state(std::nullopt));
    EXPECT_EQ(shown.settings, SettingsArea::RawToml);
    EXPECT_NE(shown.raw_toml.find("host = \"10.0.0.2\""), std::string::npos) << shown.raw_toml;
    // The code must be absent from the whole text, also inside the nested table, while the key
    // itself stays with a mask in place of its value. The full text is printed on failure.
    EXPECT_EQ(shown.raw_toml.find("123456"), std::string::npos) << shown.raw_toml;
    EXPECT_EQ(shown.raw_toml.find("654321"), std::string::npos) << shown.raw_toml;
    EXPECT_NE(shown.raw_toml.find("pair_code = \"********\""), std::string::npos) << shown.raw_toml;
    EXPECT_NE(shown.raw_toml.find("keep = 1"), std::string::npos) << shown.raw_toml;
    EXPECT_NE(shown.raw_toml.find("token = \"abc\""), std::string::npos) << shown.raw_toml;

    // A kind the registry knows gets the form instead of raw text.
    EXPECT_EQ(view("baballonia", with_state(std::nullopt)).settings, SettingsArea::Form);
}

}  // namespace
}  // namespace mv_gui
