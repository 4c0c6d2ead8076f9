// test-labels: unit tsan
#include "mv_runtime/runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_runtime/config_store.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_runtime {
namespace {

using mirava_testing::eventually;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


// How often each instance was built, shared by the fake kinds.
struct BuildCounter {
    // Modules are built on threads of their own while the test reads the counts, so both sides
    // take the lock.
    std::mutex lock;
    std::map<std::string, int> builds;

    void count(const TomlTable& settings) {
        std::lock_guard guard(lock);
        // Builds are counted by the `tag` setting and not by the instance name, since the build
        // call is not told the name. The setting must be present and must be a text.
        ++builds[*settings.at("tag").as_string()];
    }
    int of(const std::string& tag) {
        std::lock_guard guard(lock);
        // A tag that has not been counted yet is inserted here with 0, so polling before the first
        // build works.
        return builds[tag];
    }
};

// Makes a minimal field whose label repeats its key. The `restart` flag decides what a changed
// value does: true rebuilds the instance, false publishes the new value to the running one.
FieldSpec field(const char* key, SettingKind kind, bool restart) {
    FieldSpec f;
    f.key = key;
    f.label = key;
    f.kind = std::move(kind);
    f.restart = restart;
    return f;
}

// A provider kind whose capabilities come from its `caps` setting; `level`
// applies live, `port` needs a restart.
class FakeProviderKind final : public Module {
public:
    explicit FakeProviderKind(std::shared_ptr<BuildCounter> counter) : m_counter(std::move(counter)) {
        ModuleDescriptor d(SectionKind::Provider, "fake", "Fake",
                           TomlTable{{"caps", TomlValue("both")},
                                     {"level", TomlValue(1)},
                                     {"port", TomlValue(9000)},
                                     {"pair_code", TomlValue("")},
                                     {"tag", TomlValue("")}});
        // Each default above has a field here. `pair_code` is live so that a code can reach a
        // provider without rebuilding it, and `tag` is live because it serves only the counting.
        m_descriptor = std::move(d).with_fields({
            field("caps", SettingKind::Text{}, true),
            field("level", SettingKind::Integer{}, false),
            field("port", SettingKind::Integer{}, true),
            field("pair_code", SettingKind::Text{}, false),
            field("tag", SettingKind::Text{}, false),
        });
    }
    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }
    CapabilitySet capabilities(const TomlTable& settings) const override {
        // Any text other than "eye" or "lip" means both, which includes the default "both".
        const std::string* caps = settings.at("caps").as_string();
        if (*caps == "eye") return CapabilitySet::eye();
        if (*caps == "lip") return CapabilitySet::lip();
        return CapabilitySet::both();
    }
    Result<std::unique_ptr<Provider>> build(const TomlTable& settings, const TomlTable&) const override {
        // Counted before the provider is returned and so before it runs. A count of 2 therefore
        // means a restart has got as far as building again.
        m_counter->count(settings);
        return std::unique_ptr<Provider>(new Idle);
    }

private:
    class Idle final : public Provider {
    public:
        std::string id() const override { return "fake"; }
        CapabilitySet capabilities() const override { return CapabilitySet::both(); }
        Result<void> run(ProviderContext context) override {
            context.send_status_all(ModuleStatus::active());
            // The loop ends only on a stop request, so an instance that is gone was stopped by the
            // runtime and did not finish by itself.
            while (!context.stop_token.wait_for(1h)) {
            }
            return ok();
        }
    };

    ModuleDescriptor m_descriptor;
    std::shared_ptr<BuildCounter> m_counter;
};

class FakeConsumerKind final : public ConsumerModule {
public:
    explicit FakeConsumerKind(std::shared_ptr<BuildCounter> counter) : m_counter(std::move(counter)) {
        ModuleDescriptor d(SectionKind::Consumer, "sink", "Sink",
                           TomlTable{{"level", TomlValue(1)}, {"port", TomlValue(9000)}, {"tag", TomlValue("")}});
        // The flags follow the provider above: `port` restarts, `level` and `tag` are live.
        m_descriptor = std::move(d).with_fields({
            field("level", SettingKind::Integer{}, false),
            field("port", SettingKind::Integer{}, true),
            field("tag", SettingKind::Text{}, false),
        });
    }
    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }
    // The build call takes no engines table, unlike that of a provider, so a change of engines
    // gives a consumer nothing new to build from.
    Result<std::unique_ptr<Consumer>> build(const TomlTable& settings) const override {
        m_counter->count(settings);
        return std::unique_ptr<Consumer>(new Idle);
    }

private:
    class Idle final : public Consumer {
    public:
        std::string name() const override { return "sink"; }
        Result<void> run(ConsumerContext context) override {
            while (!context.stop_token.wait_for(1h)) {
            }
            return ok();
        }
    };

    ModuleDescriptor m_descriptor;
    std::shared_ptr<BuildCounter> m_counter;
};

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() {
        // Both fakes go into a private copy of the registry, next to the kinds that are already in
        // it.
        auto copy = std::make_shared<ModuleRegistry>(*build_module_registry());
        copy->insert_provider("fake", std::make_shared<FakeProviderKind>(counter));
        copy->insert_consumer("sink", std::make_shared<FakeConsumerKind>(counter));
        registry = copy;
    }

    // Text that is not valid TOML fails the test. Problems with the settings do not: they travel
    // in the returned configuration, so a test can hand a bad one to the runtime on purpose.
    Config parse(std::string_view text) {
        auto doc = parse_toml_document(text);
        EXPECT_TRUE(doc.ok()) << format_error_chain(doc.error());
        return Config::parse(doc.ok() ? doc.value() : TomlTable{}, *registry);
    }

    // Returns once every started module has built its object, so that a
    // later restart counts as a second build.
    void start(std::string_view text) {
        auto started = Runtime::start(registry, parse(text), false);
        ASSERT_TRUE(started.ok()) << format_error_chain(started.error());
        runtime.emplace(std::move(started).value());
        // By entry, not a structured binding: clang 14 cannot capture a binding in a lambda.
        for (const auto& entry : runtime->running()) {
            const auto& key = entry.first;
            // The instance name is looked up as a tag, so the text given to start() must give each
            // running instance a tag equal to its name. Instances that are off are not in
            // running() and are not waited for.
            ASSERT_TRUE(eventually([&] { return counter->of(key.name) == 1; }))
                << key;
        }
    }

    // Replaces the whole configuration, so `text` must repeat everything that should stay. A
    // refusal fails the test and gives an empty report.
    ApplyReport apply(std::string_view text) {
        auto report = runtime->apply(parse(text));
        EXPECT_TRUE(report.ok()) << format_error_chain(report.error());
        return report.ok() ? std::move(report).value() : ApplyReport{};
    }

    std::string state_text(ModuleKeyView key) {
        auto states = runtime->supervisor().module_states();
        auto it = states.find(key);
        // A key with no state gives "(none)", which sets a forgotten instance apart from one that
        // is listed as off.
        return it == states.end() ? std::string("(none)") : to_string(it->second);
    }

    // Declared first because the constructor hands it to both fake kinds. The runtime comes last,
    // so it is destroyed before the counter and the registry.
    std::shared_ptr<BuildCounter> counter = std::make_shared<BuildCounter>();
    std::shared_ptr<const ModuleRegistry> registry;
    std::optional<Runtime> runtime;
};

// One provider owns both the eye and the lip, and one consumer runs beside it. The consumer table
// comes last, so a line added to the end of this text is a setting of `out`. Each tag equals its
// instance name, as start() needs.
constexpr std::string_view kBase = R"(
[fusion]
eye = "face"
lip = "face"

[providers.face]
type = "fake"
tag = "face"

[consumers.out]
type = "sink"
tag = "out"
)";

// The order of the summary is fixed and does not follow the order in which the lists were filled:
// `all` is filled from stop to live and read from live to stop.
TEST(ApplyReportSummary, ListsLiveRestartStartStopInThatOrder) {
    struct Case {
        ApplyReport report;
        std::string want;
    };
    ApplyReport both_stops;
    both_stops.stop = {ModuleKey::consumer("console"), ModuleKey::provider("omnicept")};
    ApplyReport example;
    example.fusion_changed = true;
    example.live = {ModuleKey::consumer("vrchat")};
    example.start = {ModuleKey::provider("demo")};
    ApplyReport fusion_only;
    fusion_only.fusion_changed = true;
    ApplyReport all;
    all.stop = {ModuleKey::provider("d")};
    all.start = {ModuleKey::provider("c")};
    all.restart = {ModuleKey::consumer("b"), ModuleKey::provider("b")};
    all.live = {ModuleKey::consumer("a")};
    // An owner alone is no change to report, so the summary stays "nothing to change".
    ApplyReport owners_only;
    owners_only.eye_owner = "face";
    const Case cases[] = {
        {ApplyReport{}, "nothing to change"},
        {owners_only, "nothing to change"},
        {both_stops, "stop: consumer:console, provider:omnicept"},
        {example, "live: fusion, consumer:vrchat; start: provider:demo"},
        {fusion_only, "live: fusion"},
        {all, "live: consumer:a; restart: consumer:b, provider:b; start: provider:c; stop: provider:d"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.report.summary(), c.want);
}

TEST(FusionParamsFromConfig, ConvertsStaleAndTickToDurations) {
    Config config;
    struct Case {
        uint64_t stale_ms;
        uint32_t tick_hz;
        std::chrono::nanoseconds stale, tick;
    };
    // The tick is one second divided by the rate, cut to whole nanoseconds: at 3 Hz, 1,000,000,000
    // / 3 gives 333,333,333 ns.
    const Case cases[] = {
        {500, 100, 500ms, 10ms},
        {1500, 3, 1500ms, 333'333'333ns},
        {10, 0, 10ms, 1s},  // 0 Hz counts as 1 Hz
        {60000, 1000, 60s, 1ms},
    };
    for (const auto& c : cases) {
        config.fusion.stale_ms = c.stale_ms;
        config.fusion.tick_hz = c.tick_hz;
        // The owners and the generation are passed in by the caller and must arrive unchanged,
        // including a lip without an owner.
        const FusionParams p = fusion_params_from_config(config, FusionOwners{"a", std::nullopt}, 7);
        EXPECT_EQ(p.stale, c.stale) << c.stale_ms;
        EXPECT_EQ(p.tick, c.tick) << c.tick_hz;
        EXPECT_EQ(p.eye_owner, "a");
        EXPECT_EQ(p.lip_owner, std::nullopt);
        EXPECT_EQ(p.generation, 7u);
    }
}

TEST_F(RuntimeTest, StartRunsEveryWantedInstanceWithItsRequestedCapabilities) {
    start(kBase);
    // The number is a set of capability bits, 1 for the eye and 2 for the lip, so a provider
    // owning both has 3 and a consumer has 0. Consumers sort before providers in this map.
    EXPECT_THAT(runtime->running(), ElementsAre(std::pair<const ModuleKey, uint8_t>{ModuleKey::consumer("out"), 0},
                                                std::pair<const ModuleKey, uint8_t>{ModuleKey::provider("face"), 3}));
    EXPECT_EQ(runtime->owners(), (FusionOwners{"face", "face"}));
    // start() has waited for the build only, so the running state and the first status may still
    // be on their way.
    EXPECT_TRUE(eventually([&] { return state_text(ModuleKey::provider("face")) == "running"; }));
    EXPECT_TRUE(eventually([&] { return runtime->supervisor().provider_statuses("face").has_value(); }));
    EXPECT_EQ(runtime->supervisor().fusion_params().current().value.eye_owner, "face");
}

TEST_F(RuntimeTest, ProblemsOfTheWholeConfigurationAreRefusedLineByLine) {
    const Config bad = parse(R"(
bogus = 1
[fusion]
stale_ms = 1
)");
    ASSERT_EQ(bad.problems.size(), 2u);
    // The expected text is put together from the problems themselves, one line for each, so the
    // test fixes the layout and leaves the wording of the problems open.
    const std::string want = fmt::format("{}: {}\n{}: {}", bad.problems[0].where, bad.problems[0].message,
                                         bad.problems[1].where, bad.problems[1].message);
    auto refused = Runtime::start(registry, bad, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), want);
    // The problems are all in the message itself, with nothing left in a chain of causes.
    EXPECT_TRUE(refused.error().causes().empty());

    start(kBase);
    auto applied = runtime->apply(bad);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().message(), want);
    // The refused configuration names no providers or consumers. Had any of it been applied, face
    // and out would have been stopped, so both still running shows the refusal came first.
    EXPECT_EQ(runtime->running().size(), 2u);
    EXPECT_TRUE(runtime->config().providers.count("face"));
    EXPECT_EQ(counter->of("face"), 1);
}

TEST_F(RuntimeTest, ApplyingTheSameConfigurationChangesNothing) {
    start(kBase);
    ASSERT_TRUE(eventually([&] { return counter->of("face") == 1 && counter->of("out") == 1; }));
    // Publishing equal parameters would still raise the version, so comparing versions finds a
    // needless publish that comparing values would miss.
    const uint64_t params_version = runtime->supervisor().fusion_params().version();
    const ApplyReport report = apply(kBase);
    EXPECT_TRUE(report.empty());
    EXPECT_EQ(report.summary(), "nothing to change");
    EXPECT_EQ(runtime->supervisor().fusion_params().version(), params_version);
    // A settings cell starts at version 0 and has had nothing published to it.
    EXPECT_EQ(runtime->supervisor().module_settings(ModuleKey::consumer("out"))->version(), 0u);
    // A restart would happen on another thread, so the test leaves it a moment to show up before
    // it checks the counts.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter->of("face"), 1);
    EXPECT_EQ(counter->of("out"), 1);
}

TEST_F(RuntimeTest, StaleMsAndRulesAreLiveForFusionOnly) {
    start(kBase);
    std::string text(kBase);
    // The new line is put right after the lip owner to stay inside [fusion]; at the end of the
    // text it would belong to the consumer. The 12 is the length of `lip = "face"`.
    text.replace(text.find("lip = \"face\""), 12, "lip = \"face\"\nstale_ms = 1500");
    ApplyReport report = apply(text);
    EXPECT_EQ(report.summary(), "live: fusion");
    // Fusion has no module key, so its change shows only as the flag and in the summary, not in
    // this list.
    EXPECT_THAT(report.live, IsEmpty());
    EXPECT_EQ(runtime->supervisor().fusion_params().current().value.stale, 1500ms);

    // `text` still has the stale_ms line from the step before, so the new rule is the only
    // difference this apply finds.
    text += "\n[adjustments.jaw]\ntargets = [\"JawOpen\"]\nmultiplier = 2.0\n";
    report = apply(text);
    EXPECT_EQ(report.summary(), "live: fusion");
    EXPECT_EQ(runtime->supervisor().fusion_params().current().value.rules.size(), 1u);
    // Two live changes have been applied and the provider is still the one built at the start.
    EXPECT_EQ(counter->of("face"), 1);
}

TEST_F(RuntimeTest, EnginesChangeRestartsProvidersButNoConsumer) {
    start(kBase);
    // No setting of face itself differs. It restarts because a provider is built from the engines
    // table as well as from its own settings.
    const ApplyReport report = apply(std::string(kBase) + "\n[engines]\nthreads = 2\n");
    EXPECT_EQ(report.summary(), "restart: provider:face");
    EXPECT_TRUE(eventually([&] { return counter->of("face") == 2; }));
    EXPECT_EQ(counter->of("out"), 1);
}

TEST_F(RuntimeTest, ConsumerFieldsApplyLiveOrByRestartAsTheirFlagSays) {
    start(kBase);
    // The added line becomes a setting of `out` and moves `level` from its default 1 to 5.
    std::string text = std::string(kBase) + "level = 5\n";
    ApplyReport report = apply(text);
    EXPECT_EQ(report.summary(), "live: consumer:out");
    EXPECT_FALSE(report.fusion_changed);
    const SettingsWatch* cell = runtime->supervisor().module_settings(ModuleKey::consumer("out"));
    ASSERT_NE(cell, nullptr);
    // One live change is one publish, which takes the version from 0 to 1.
    EXPECT_EQ(cell->version(), 1u);
    EXPECT_EQ(*cell->current().value.at("level").as_integer(), 5);

    // `level` is 5 here as well, so only `port` differs, 9001 against the default 9000, and the
    // summary names the restart alone.
    report = apply(text + "port = 9001\n");
    EXPECT_EQ(report.summary(), "restart: consumer:out");
    EXPECT_TRUE(eventually([&] { return counter->of("out") == 2; }));
}

TEST_F(RuntimeTest, AProviderThatOwnsNothingIsOffUntilFusionTakesFromIt) {
    const std::string base = std::string(kBase) + "\n[providers.spare]\ntype = \"fake\"\ntag = \"spare\"\n";
    start(base);
    // The spare provider is enabled and its kind is known, but neither owner names it. It is kept
    // out of running() and still has a state that says why.
    EXPECT_FALSE(runtime->running().count(ModuleKey::provider("spare")));
    EXPECT_EQ(state_text(ModuleKey::provider("spare")), "off: not used (fusion gives it nothing to do)");

    std::string text = base;
    // Only the eye moves to the spare one, and the lip stays with face.
    text.replace(text.find("eye = \"face\""), 12, "eye = \"spare\"");
    const ApplyReport report = apply(text);
    EXPECT_TRUE(report.fusion_changed);
    EXPECT_THAT(report.start, ElementsAre(ModuleKey::provider("spare")));
    // face loses the eye: same settings, new requested bits.
    EXPECT_THAT(report.restart, ElementsAre(ModuleKey::provider("face")));
    // The spare provider now has just the eye bit, 1, and face drops from 3 to the lip bit, 2.
    EXPECT_EQ(runtime->running().at(ModuleKey::provider("spare")), 1);
    EXPECT_EQ(runtime->running().at(ModuleKey::provider("face")), 2);
}

TEST_F(RuntimeTest, DisabledRemovedRenamedAndRetypedInstances) {
    start(kBase);
    std::string text(kBase);
    // The flag goes in right after the tag so that it lands in the consumer table; 11 is the
    // length of `tag = "out"`.
    text.replace(text.find("tag = \"out\""), 11, "tag = \"out\"\nenabled = false");
    ApplyReport report = apply(text);
    EXPECT_EQ(report.summary(), "stop: consumer:out");
    // A disabled instance is still configured, so its state stays in the table with the reason.
    EXPECT_EQ(state_text(ModuleKey::consumer("out")), "off: disabled");

    // Renamed: the old key is stopped and forgotten, the new one started.
    text = kBase;
    text.replace(text.find("[consumers.out]"), 15, "[consumers.sink2]");
    report = apply(text);
    EXPECT_THAT(report.start, ElementsAre(ModuleKey::consumer("sink2")));
    // After the rename the configuration has no `out` any more, so its state is gone instead of
    // being shown as off.
    EXPECT_EQ(state_text(ModuleKey::consumer("out")), "(none)");

    // Same name, kind this build lacks: stopped and shown as off.
    std::string retyped = text;
    // The change starts from the renamed text, so sink2 is running when its kind becomes unknown.
    // That makes it a stop and not a start that fails.
    retyped.replace(retyped.find("type = \"sink\""), 13, "type = \"quantum\"");
    report = apply(retyped);
    EXPECT_EQ(report.summary(), "stop: consumer:sink2");
    EXPECT_EQ(state_text(ModuleKey::consumer("sink2")), "off: no consumer 'quantum' in this build");
}

TEST_F(RuntimeTest, ChangingTheKindKeepsTheKeyAndRestartsIt) {
    // The second kind has to be registered before start(), because both the parsing and the
    // runtime take the registry from the fixture at that point.
    auto copy = std::make_shared<ModuleRegistry>(*registry);
    copy->insert_consumer("sink_b", std::make_shared<FakeConsumerKind>(counter));
    registry = copy;
    start(kBase);
    std::string text(kBase);
    text.replace(text.find("type = \"sink\""), 13, "type = \"sink_b\"");
    // The second kind's descriptor keeps the id "sink": the type text decides.
    const ApplyReport report = apply(text);
    EXPECT_EQ(report.summary(), "restart: consumer:out");
}

TEST_F(RuntimeTest, ProviderOverrideIsAppliedForThisRunAndTakenBackOnFailure) {
    start(kBase);
    ConfigStore store;
    auto doc = parse_toml_document(kBase);
    ASSERT_TRUE(doc.ok());
    // The store is filled by hand and has no file behind it. `applied` is the table the override
    // is laid over, which is why the failing step further down spoils that one.
    store.current = doc.value();
    store.applied = doc.value();

    auto missing = runtime->apply_provider_override(store, "nobody", "pair_code", TomlValue("1234"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "no provider 'nobody' is running");
    auto undeclared = runtime->apply_provider_override(store, "face", "pin", TomlValue("1234"));
    ASSERT_FALSE(undeclared.ok());
    EXPECT_EQ(undeclared.error().message(), "face (fake) has no 'pin' setting");
    // Both refusals, the instance that is not running and the setting its kind does not declare,
    // come before anything is stored.
    EXPECT_THAT(store.overrides.entries, IsEmpty());

    auto report = runtime->apply_provider_override(store, "face", "pair_code", TomlValue("1234"));
    ASSERT_TRUE(report.ok()) << format_error_chain(report.error());
    EXPECT_THAT(report->live, ElementsAre(ModuleKey::provider("face")));
    // The value is stored as TOML with its quotes. Without them 1234 would be read back as an
    // integer and not as the text a pairing code has to be.
    EXPECT_THAT(store.overrides.entries, ElementsAre("providers.face.pair_code=\"1234\""));
    const SettingsWatch* cell = runtime->supervisor().module_settings(ModuleKey::provider("face"));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->version(), 1u);

    // The same code again plans nothing but still reaches the provider.
    report = runtime->apply_provider_override(store, "face", "pair_code", TomlValue("1234"));
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->empty());
    // The report is empty because the configuration is equal, yet the version goes from 1 to 2, so
    // a provider that waits for a new version wakes up and can try the code again.
    EXPECT_EQ(cell->version(), 2u);
    EXPECT_EQ(*cell->current().value.at("pair_code").as_string(), "1234");

    // A rebuild that fails takes the new override back out; the earlier one
    // of the same key, still in force, stays.
    store.applied["bogus"] = TomlValue(1);
    auto refused = runtime->apply_provider_override(store, "face", "pair_code", TomlValue("5678"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("bogus: "));
    // The list has one entry for the key throughout: the second call did not add a duplicate, and
    // the failed third call put the earlier value back.
    EXPECT_THAT(store.overrides.entries, ElementsAre("providers.face.pair_code=\"1234\""));
    EXPECT_EQ(*cell->current().value.at("pair_code").as_string(), "1234");
    // Through the accepted codes and the refused one, the provider was never rebuilt.
    EXPECT_EQ(counter->of("face"), 1);
}

TEST_F(RuntimeTest, ForgettingRangesPublishesANewGeneration) {
    start(kBase);
    runtime->forget_learned_ranges();
    // One call raises the generation to 1, and the parameters that fusion reads must carry the
    // same number.
    EXPECT_EQ(runtime->generation(), 1u);
    EXPECT_EQ(runtime->supervisor().fusion_params().current().value.generation, 1u);
}

TEST_F(RuntimeTest, StopEndsEveryThread) {
    start(kBase);
    // The token is copied out first, because stop() uses up the runtime. The copy shares its state
    // with the original and so still shows the cancel.
    const CancelToken root = runtime->supervisor().stop_token();
    std::move(*runtime).stop();
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_TRUE(runtime->running().empty());
    // A stopped runtime has let go of its registry; the fixture keeps its own pointer to it.
    EXPECT_EQ(runtime->registry(), nullptr);
}

TEST(RuntimeEndToEnd, DemoProviderMovesJawOpenThroughFusion) {
    auto registry = build_module_registry();
    // The text names neither a type nor owners, so this also covers the defaults: both owners must
    // come out as demo.
    auto doc = parse_toml_document("[providers.demo]\n");
    ASSERT_TRUE(doc.ok());
    auto started = Runtime::start(registry, Config::parse(doc.value(), *registry), false);
    ASSERT_TRUE(started.ok()) << format_error_chain(started.error());
    Runtime runtime = std::move(started).value();
    EXPECT_EQ(runtime.owners(), (FusionOwners{"demo", "demo"}));

    const auto& snapshots = runtime.supervisor().snapshot();
    uint64_t version = 0;
    std::optional<float> first;
    bool moved = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each wait lasts at most 100 ms, so the deadline is checked even when no snapshot arrives.
    // Passing the last version seen makes the loop wait for a newer snapshot instead of reading
    // the same one again.
    while (!moved && std::chrono::steady_clock::now() < deadline) {
        auto next = snapshots.wait_newer(version, 100ms);
        if (!next) continue;
        version = next->version;
        // Before the lip is active the expressions need not come from the provider, so such a
        // snapshot must not become the first value.
        if (next->value.lip_status != ModuleStatus::active()) continue;
        const float jaw = next->value.expressions[Expression::JawOpen.index()];
        // The first active snapshot only sets the value to compare with. The loop ends at the
        // first later one whose jaw value differs from it, in either direction.
        if (!first) first = jaw;
        else moved = jaw != *first;
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(to_string(runtime.supervisor().module_states().at(ModuleKey::provider("demo"))), "running");
    std::move(runtime).stop();
}

}  // namespace
}  // namespace mv_runtime
