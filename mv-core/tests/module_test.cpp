// test-labels: unit tsan
#include "mv_core/module.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_core {

using namespace mv_base;
using namespace mv_formats;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Carries a descriptor for the registry tests. Building it gives an error, so a test that came to
// depend on a real provider would fail at once.
class StubProviderKind : public Module {
public:
    explicit StubProviderKind(ModuleDescriptor d) : m_descriptor(std::move(d)) {}
    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }
    CapabilitySet capabilities(const TomlTable&) const override { return CapabilitySet::both(); }
    Result<std::unique_ptr<Provider>> build(const TomlTable&, const TomlTable&) const override {
        return Error::message("not in tests");
    }

private:
    ModuleDescriptor m_descriptor;
};

// The consumer counterpart, needed because the registry keeps consumers under a separate
// interface.
class StubConsumerKind : public ConsumerModule {
public:
    explicit StubConsumerKind(ModuleDescriptor d) : m_descriptor(std::move(d)) {}
    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }
    Result<std::unique_ptr<Consumer>> build(const TomlTable&) const override { return Error::message("not in tests"); }

private:
    ModuleDescriptor m_descriptor;
};

// The id serves as display name too, and the registry tests insert each provider under this same
// id.
std::shared_ptr<const Module> provider_kind(const char* id) {
    return std::make_shared<StubProviderKind>(ModuleDescriptor(SectionKind::Provider, id, id, {}));
}

// The engines go in against alphabetical order, so that the listing test can tell key order from
// insertion order. Each name belongs to one kind, which lets the lookup test ask for a known name
// under the wrong kind.
ModuleRegistry sample_registry() {
    ModuleRegistry r;
    r.add_section(ModuleDescriptor(SectionKind::Section, "fusion", "Fusion", {}));
    r.add_section(ModuleDescriptor(SectionKind::Section, "engines", "Engines", {}));
    r.add_engine(ModuleDescriptor(SectionKind::Engine, "sranipal_net", "SRanipal net", {}));
    r.add_engine(ModuleDescriptor(SectionKind::Engine, "babble", "Babble", {}));
    r.insert_provider("demo", provider_kind("demo"));
    r.insert_consumer("console", std::make_shared<StubConsumerKind>(
                                     ModuleDescriptor(SectionKind::Consumer, "console", "Console", {})));
    return r;
}

TEST(ModuleRegistry, LooksNamesUpByKindAndExactBytes) {
    const ModuleRegistry r = sample_registry();
    struct Case {
        SectionKind kind;
        const char* name;
        bool found;
    };
    // The misses cover a known name under another kind, a different letter case and an empty name.
    const Case cases[] = {
        {SectionKind::Engine, "sranipal_net", true}, {SectionKind::Section, "fusion", true},
        {SectionKind::Provider, "fusion", false},    {SectionKind::Provider, "demo", true},
        {SectionKind::Provider, "Demo", false},      {SectionKind::Consumer, "console", true},
        {SectionKind::Engine, "console", false},     {SectionKind::Section, "", false},
    };
    for (const auto& c : cases) {
        const ModuleDescriptor* d = r.descriptor(c.kind, c.name);
        EXPECT_EQ(d != nullptr, c.found) << section_kind_text(c.kind) << " " << c.name;
        // Half of the rows expect null, so the id is compared just for those that were found.
        if (d) {
            EXPECT_EQ(d->id, c.name);
        }
    }
    // The lookup hands out the kind's own descriptor, not a copy.
    EXPECT_EQ(r.descriptor(SectionKind::Provider, "demo"), &r.providers.at("demo")->describe());
}

TEST(ModuleRegistry, ALaterInsertReplacesAndReleasesTheEarlier) {
    ModuleRegistry r;
    auto first = provider_kind("demo");
    // Observes the first module without keeping it alive. The move below leaves the registry as
    // its sole owner, so the replacement has to destroy it; a copy kept here would stop
    // `expired()` from turning true.
    std::weak_ptr<const Module> watch_first = first;
    r.insert_provider("demo", std::move(first));
    auto second = provider_kind("demo");
    // Noted before the move empties `second`, to identify the stored object afterwards.
    const Module* second_raw = second.get();
    r.insert_provider("demo", std::move(second));
    EXPECT_TRUE(watch_first.expired());
    EXPECT_EQ(r.providers.at("demo").get(), second_raw);

    // Engines are keyed by id: the second "babble" takes the place of the first, leaving one entry
    // with the new display name.
    r.add_engine(ModuleDescriptor(SectionKind::Engine, "babble", "Old", {}));
    r.add_engine(ModuleDescriptor(SectionKind::Engine, "babble", "New", {}));
    EXPECT_EQ(r.engines.size(), 1u);
    EXPECT_EQ(r.descriptor(SectionKind::Engine, "babble")->display_name, "New");
}

TEST(ModuleRegistry, ListsDescriptorsOfOneKindInKeyOrder) {
    const ModuleRegistry r = sample_registry();
    std::vector<std::string> ids;
    for (const auto* d : r.descriptors(SectionKind::Engine)) ids.push_back(d->id.str());
    EXPECT_THAT(ids, ElementsAre("babble", "sranipal_net"));
    EXPECT_EQ(r.descriptors(SectionKind::Provider).size(), 1u);
}

// A provider context wired to a receiver that the test holds, so what a provider sends can be read
// back. Events carry the context's `instance_id`, "box", and not the id the provider gives itself.
struct ContextFixture {
    ContextFixture() {
        auto [tx, rx] = make_channel<ProviderEvent>();
        context.events = std::move(tx);
        receiver = std::move(rx);
        context.instance_id = "box";
    }
    std::vector<ProviderEvent> drain() {
        std::vector<ProviderEvent> out;
        // Takes what is queued without waiting and stops at the first empty result, although the
        // sender is still open. Call it after the sends are done, since later events are not
        // waited for.
        for (auto r = receiver.try_recv(); r.has_value(); r = receiver.try_recv()) out.push_back(std::move(*r.value));
        return out;
    }
    ProviderContext context;
    Receiver<ProviderEvent> receiver;
};

TEST(ProviderContext, SendStatusAllSendsOnePerOwnedCapabilityEyeFirst) {
    struct Case {
        CapabilitySet caps;
        std::vector<TrackingCapability> sent;
    };
    const Case cases[] = {
        {CapabilitySet::lip(), {TrackingCapability::Lip}},
        {CapabilitySet::both(), {TrackingCapability::Eye, TrackingCapability::Lip}},
        {CapabilitySet::none(), {}},
    };
    for (const auto& c : cases) {
        // A new channel for each row keeps events of one case out of the next.
        ContextFixture f;
        f.context.capabilities = c.caps;
        f.context.send_status_all(ModuleStatus::degraded("camera"));
        std::vector<TrackingCapability> sent;
        for (const auto& e : f.drain()) {
            // Null if the event is of another type; the assert then ends the test before the
            // pointer is used.
            const auto* status = std::get_if<ProviderEvent::Status>(&e.value);
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->provider_id, "box");
            EXPECT_EQ(status->status, ModuleStatus::degraded("camera"));
            sent.push_back(status->capability);
        }
        EXPECT_EQ(sent, c.sent) << capability_set_to_string(c.caps);
    }
}

TEST(ProviderContext, SamplesAreStampedWhenSent) {
    ContextFixture f;
    EyeSample eye;
    eye.left.openness = 0.75f;
    LipSample lip;
    lip.expressions[20] = 0.5f;
    // Taken after both samples are filled, so a time noted while they were being built would fall
    // before it. The checks below put the eye event between `before` and the lip event, and the
    // lip event no later than `after`.
    const Instant before = MonotonicClock::now();
    f.context.send_eye_sample(eye);
    f.context.send_lip_sample(lip);
    const Instant after = MonotonicClock::now();
    const auto events = f.drain();
    ASSERT_EQ(events.size(), 2u);
    // `std::get` throws if the event is not of this type, which fails the test; the two therefore
    // also check that events arrive in sending order.
    const auto& e = std::get<ProviderEvent::Eye>(events[0].value);
    EXPECT_EQ(e.provider_id, "box");
    EXPECT_EQ(e.sample, eye);
    EXPECT_TRUE(e.time >= before && e.time <= after);
    const auto& l = std::get<ProviderEvent::Lip>(events[1].value);
    EXPECT_EQ(l.sample, lip);
    EXPECT_TRUE(l.time >= e.time && l.time <= after);
}

TEST(ProviderContext, SendingWithTheReceiverGoneIsQuiet) {
    ContextFixture f;
    // Assigning an empty receiver drops the live one and closes the channel.
    f.receiver = Receiver<ProviderEvent>();
    f.context.capabilities = CapabilitySet::both();
    // Nothing is compared afterwards: the test passes if both calls return without throwing.
    f.context.send_status_all(ModuleStatus::active());
    f.context.send_lip_sample(LipSample{});
}

// Counts its runs in a counter owned by the test, because run_provider() takes over the provider
// and the test cannot ask it afterwards. The counter must outlive the provider. It reports both
// capabilities for itself, while the context it is given may grant fewer.
class CountingProvider : public Provider {
public:
    explicit CountingProvider(std::atomic<int>& runs, bool throws = false) : m_runs(runs), m_throws(throws) {}
    std::string id() const override { return "counting"; }
    CapabilitySet capabilities() const override { return CapabilitySet::both(); }
    Result<void> run(ProviderContext context) override {
        // Counted before the throw, so a failing run counts as well.
        ++m_runs;
        if (m_throws) throw std::runtime_error("device vanished");
        context.send_status_all(ModuleStatus::active());
        return ok();
    }

private:
    std::atomic<int>& m_runs;
    bool m_throws;
};

// `capabilities` stays at its default here, which has to be the empty set for the provider not to
// be started.
TEST(RunProvider, WithoutCapabilitiesItOnlyWaitsForTheCancel) {
    ContextFixture f;
    f.context.stop_token = CancelToken();
    std::atomic<int> runs{0};
    // Copies of a token share one cancel state, so cancelling this one ends the wait on the
    // context's.
    const auto token = f.context.stop_token;
    std::thread canceller([token] {
        // The delay gives run_provider() time to reach its wait first, so that the cancel has to
        // wake it.
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = run_provider(std::make_unique<CountingProvider>(runs), f.context);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(f.drain().empty());
    // The wait wakes on the cancel, not at the end of a 1 s slice.
    EXPECT_LT(elapsed, 900ms);
}

TEST(RunProvider, RunsTheProviderAndTurnsExceptionsIntoErrors) {
    ContextFixture f;
    // The provider claims both capabilities but the context owns just the eye, and
    // send_status_all() goes by the context: hence one event below, not two.
    f.context.capabilities = CapabilitySet::eye();
    std::atomic<int> runs{0};
    EXPECT_TRUE(run_provider(std::make_unique<CountingProvider>(runs), f.context).ok());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(f.drain().size(), 1u);

    // The exception must not escape run_provider(). It comes back as an error that holds the
    // exception's text and the provider's id in quotes, which tells the user what failed and
    // where.
    auto failed = run_provider(std::make_unique<CountingProvider>(runs, true), f.context);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("device vanished"));
    EXPECT_THAT(failed.error().message(), HasSubstr("'counting'"));
}

}  // namespace
}  // namespace mv_core
