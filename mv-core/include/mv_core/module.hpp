#pragma once

// The narrow interfaces through which module kinds plug in: provider kinds
// (Module) and consumer kinds (ConsumerModule) check settings and build the
// running Provider or Consumer, which runs on a thread of its own driven by
// its context. Lip engines (Engine) are built by providers with a camera.
// ModuleRegistry holds every kind and fixed-section descriptor of the build.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_core/image.hpp"
#include "mv_base/result.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_core/tracking.hpp"
#include "mv_base/watch.hpp"

namespace mv_core {

// A kind's own findings beyond the descriptor's checks: (setting key,
// message) pairs; empty when the settings are acceptable.
using SettingIssues = std::vector<std::pair<std::string, std::string>>;

using SettingsWatch = mv_base::Watch<mv_formats::TomlTable>;

// What a provider's run receives; owned by the run.
//
// Members are released in the reverse of their declaration order: the id,
// then the event sender (the last sender to go disconnects the channel and
// wakes its receivers), the stop token (never cancelled by a release), the
// camera-preview watch and last the live-settings watch.
struct ProviderContext {
    SettingsWatch settings;  // version 0: the settings the instance started with
    std::optional<GrayFrameWatch> camera_preview;  // only while someone wants frames
    mv_base::CancelToken stop_token;
    mv_base::Sender<ProviderEvent> events;
    std::string instance_id;     // stamped on every event
    CapabilitySet capabilities;  // what fusion takes from this instance

    // A send whose receiver is gone drops the event and reports nothing; the
    // channel has no bound, so a send never waits.
    void send_status(TrackingCapability capability, ModuleStatus status) const;
    // One status event per capability of `capabilities`, eye first.
    void send_status_all(const ModuleStatus& status) const;
    // Stamped with the monotonic time of the send; staleness counts from it.
    void send_eye_sample(const EyeSample& sample) const;
    void send_lip_sample(const LipSample& sample) const;
    // One reading's two samples in one send: fusion, woken by the eye sample,
    // finds the lip sample already queued and publishes one snapshot for both,
    // so a consumer's rate limit is not spent on half a reading.
    void send_eye_and_lip(const EyeSample& eye, const LipSample& lip) const;
};

// What a consumer's run receives; owned by the run.
struct ConsumerContext {
    std::string instance_id;
    mv_base::Watch<TrackingSnapshot> snapshot;
    mv_base::CancelToken stop_token;
    SettingsWatch settings;
};

// A built input source, used by one thread.
class Provider {
public:
    virtual ~Provider() = default;
    // The kind's id ("livelink", "demo").
    virtual std::string id() const = 0;
    virtual CapabilitySet capabilities() const = 0;
    // Blocks, sends events through the context and returns success once the
    // stop token is cancelled. An error, or success before the cancel, is a
    // failure that the supervisor retries. Called once per built object;
    // start it through run_provider.
    virtual mv_base::Result<void> run(ProviderContext context) = 0;
};

// A built output, used by one thread.
class Consumer {
public:
    virtual ~Consumer() = default;
    // The kind's id ("vrchat", "console").
    virtual std::string name() const = 0;
    // Blocks, reads snapshots and settings from the context and returns
    // success once the stop token is cancelled. Start it through run_consumer.
    virtual mv_base::Result<void> run(ConsumerContext context) = 0;
};

// A lip engine, used by the inference thread of the provider that built it.
class Engine {
public:
    virtual ~Engine() = default;
    // The engine's id ("babble", "sranipal_net").
    virtual std::string_view name() const = 0;
    // `seconds_since_previous` is 0 for the first frame.
    virtual mv_base::Result<LipSample> infer(const GrayFrame& frame, float seconds_since_previous) = 0;
    // The lip status as the engine sees it; sent whenever it changes.
    virtual ModuleStatus status() const = 0;
};

// Where an instance takes UDP datagrams on this PC: an IP address as
// written ("0.0.0.0", "::", "127.0.0.1") and a port.
struct UdpListen {
    std::string address;
    uint16_t port = 0;
};

// A provider kind: its descriptor with behaviour. Shared and never changed.
class Module {
public:
    virtual ~Module() = default;
    // The very descriptor that the registry's lookup returns.
    virtual const ModuleDescriptor& describe() const = 0;
    // `settings` has the defaults merged in; `engines` is the configuration's
    // engines section with its defaults. No side effects.
    virtual SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines) const = 0;
    // What an instance with these settings can feed. Pure.
    virtual CapabilitySet capabilities(const mv_formats::TomlTable& settings) const = 0;
    // Called on the module's thread at every start; an error is a failed attempt.
    virtual mv_base::Result<std::unique_ptr<Provider>> build(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines) const = 0;
    // Where an instance with these (checked) settings listens, for a kind
    // that binds a UDP port of its own; two instances on one such place
    // cannot both run. Pure.
    virtual std::optional<UdpListen> udp_listen(const mv_formats::TomlTable&) const { return std::nullopt; }
};

// A consumer kind. Shared and never changed.
class ConsumerModule {
public:
    virtual ~ConsumerModule() = default;
    virtual const ModuleDescriptor& describe() const = 0;
    virtual SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines) const = 0;
    virtual mv_base::Result<std::unique_ptr<Consumer>> build(const mv_formats::TomlTable& settings) const = 0;
};

// Runs a built provider to its end. A context that asks for no capability
// runs nothing: it waits on the stop token in 1 s slices and returns success
// once cancelled, sending no event. An exception that escapes the run
// becomes an error, so it cannot take the process down.
mv_base::Result<void> run_provider(std::unique_ptr<Provider> provider, ProviderContext context);
// The same for a consumer, without the capability rule.
mv_base::Result<void> run_consumer(std::unique_ptr<Consumer> consumer, ConsumerContext context);

// Every module kind and fixed-section descriptor of the build, keyed by id in
// byte order. Built once at start-up, then shared read-only.
class ModuleRegistry final : public DescriptorLookup {
public:
    std::map<std::string, std::shared_ptr<const Module>, std::less<>> providers;
    std::map<std::string, std::shared_ptr<const ConsumerModule>, std::less<>> consumers;
    std::map<std::string, ModuleDescriptor, std::less<>> engines;
    std::map<std::string, ModuleDescriptor, std::less<>> sections;

    // Each inserts under the descriptor's id (or the given name); an entry
    // already under that key is replaced and released.
    void add_section(ModuleDescriptor descriptor);
    void add_engine(ModuleDescriptor descriptor);
    void insert_provider(std::string name, std::shared_ptr<const Module> kind);
    void insert_consumer(std::string name, std::shared_ptr<const ConsumerModule> kind);

    // The descriptor of `name` in the map of `kind`, compared byte for byte;
    // a name registered under one kind is not found under another.
    const ModuleDescriptor* descriptor(SectionKind kind, std::string_view name) const override;
    // Every descriptor of one kind, in key order.
    std::vector<const ModuleDescriptor*> descriptors(SectionKind kind) const;
};

}  // namespace mv_core
