/*
 * Runs providers and consumers so that an exception ends as an Error instead of leaving the call,
 * and gives providers the methods that stamp their events with the instance id and send them.
 * ModuleRegistry maps names to module kinds and descriptors, kept in a separate map for each
 * SectionKind, so the same name can exist in several kinds. Adding under a name already in use
 * replaces the earlier entry.
 */
#include "mv_core/module.hpp"

#include <chrono>
#include <exception>

namespace mv_core {

using namespace mv_base;
using namespace mv_formats;

namespace {

// A Result returned by the body passes through unchanged; only exceptions are converted here. The
// name has to outlive the body, since the message is built after the throw.
template <class F>
Result<void> run_guarded(std::string_view what, const std::string& name, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Error::format("{} '{}' threw an exception: {}", what, name, e.what());
    } catch (...) {
        return Error::format("{} '{}' threw an exception", what, name);
    }
}

}  // namespace

// The outcome of the send is discarded, here and in the other send methods, so a provider gets no
// sign of whether its event was taken.
void ProviderContext::send_status(TrackingCapability capability, ModuleStatus status) const {
    (void)events.send(ProviderEvent::Status{std::move(status), instance_id, capability});
}

void ProviderContext::send_status_all(const ModuleStatus& status) const {
    for (const auto capability : kAllCapabilities)
        if (capabilities.contains(capability)) send_status(capability, status);
}

// The time stamped is that of the send, and fusion measures the sample's age from it.
void ProviderContext::send_eye_sample(const EyeSample& sample) const {
    (void)events.send(ProviderEvent::Eye{instance_id, sample, MonotonicClock::now()});
}

void ProviderContext::send_lip_sample(const LipSample& sample) const {
    (void)events.send(ProviderEvent::Lip{instance_id, MonotonicClock::now(), sample});
}

void ProviderContext::send_eye_and_lip(const EyeSample& eye, const LipSample& lip) const {
    // One clock reading serves both events, so the eye and lip samples age in step.
    const Instant now = MonotonicClock::now();
    (void)events.send_together(ProviderEvent::Eye{instance_id, eye, now}, ProviderEvent::Lip{instance_id, now, lip});
}

Result<void> run_provider(std::unique_ptr<Provider> provider, ProviderContext context) {
    // With nothing to provide, run is not called, but the call still lasts until cancellation, so
    // it does not look like a provider that finished early.
    if (context.capabilities.empty()) {
        mv_base::idle_until_cancelled(context.stop_token);
        return ok();
    }
    // Copied up front, because the provider may have thrown by the time the message needs it.
    const std::string id = provider->id();
    return run_guarded("provider", id, [&] { return provider->run(std::move(context)); });
}

Result<void> run_consumer(std::unique_ptr<Consumer> consumer, ConsumerContext context) {
    const std::string name = consumer->name();
    return run_guarded("consumer", name, [&] { return consumer->run(std::move(context)); });
}

void ModuleRegistry::add_section(ModuleDescriptor descriptor) {
    // The key is copied out in its own statement, because the descriptor is moved from in the call
    // that follows.
    std::string key = descriptor.id.str();
    sections.insert_or_assign(std::move(key), std::move(descriptor));
}

void ModuleRegistry::add_engine(ModuleDescriptor descriptor) {
    std::string key = descriptor.id.str();
    engines.insert_or_assign(std::move(key), std::move(descriptor));
}

void ModuleRegistry::insert_provider(std::string name, std::shared_ptr<const Module> kind) {
    providers.insert_or_assign(std::move(name), std::move(kind));
}

void ModuleRegistry::insert_consumer(std::string name, std::shared_ptr<const ConsumerModule> kind) {
    consumers.insert_or_assign(std::move(name), std::move(kind));
}

// The pointer refers to the registry's entry or to what the module itself describes, so it must
// not outlive them. An entry holding a null module is treated like an unknown name.
const ModuleDescriptor* ModuleRegistry::descriptor(SectionKind kind, std::string_view name) const {
    switch (kind) {
    case SectionKind::Provider: {
        const auto it = providers.find(name);
        return it == providers.end() || !it->second ? nullptr : &it->second->describe();
    }
    case SectionKind::Consumer: {
        const auto it = consumers.find(name);
        return it == consumers.end() || !it->second ? nullptr : &it->second->describe();
    }
    case SectionKind::Engine: {
        const auto it = engines.find(name);
        return it == engines.end() ? nullptr : &it->second;
    }
    case SectionKind::Section: {
        const auto it = sections.find(name);
        return it == sections.end() ? nullptr : &it->second;
    }
    }
    return nullptr;
}

// Null modules are skipped, in agreement with descriptor, and the pointers have the same lifetime
// as the ones it returns.
std::vector<const ModuleDescriptor*> ModuleRegistry::descriptors(SectionKind kind) const {
    std::vector<const ModuleDescriptor*> out;
    switch (kind) {
    case SectionKind::Provider:
        for (const auto& [name, module] : providers)
            if (module) out.push_back(&module->describe());
        break;
    case SectionKind::Consumer:
        for (const auto& [name, module] : consumers)
            if (module) out.push_back(&module->describe());
        break;
    case SectionKind::Engine:
        for (const auto& [name, d] : engines) out.push_back(&d);
        break;
    case SectionKind::Section:
        for (const auto& [name, d] : sections) out.push_back(&d);
        break;
    }
    return out;
}

}  // namespace mv_core
